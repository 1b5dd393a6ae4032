#pragma once

// The main loop of the helper process. On the main dispatch queue where the helper runs on
// CoreBluetooth (Apple platforms, and the CoreBluetooth test build); on Asio elsewhere, where the
// BlueZ backend's bus and the socket air are Asio's own.

#ifdef NEARBY_DISPATCH_MAIN
#include "loop/dispatch_loop.hpp"
namespace nearby {
using HelperLoop = DispatchLoop;
}
#else
#include "loop/asio_loop.hpp"
namespace nearby {
using HelperLoop = AsioLoop;
}
#endif
