#pragma once

// The Bluetooth LE platform on Apple's CoreBluetooth.
//
// Threads: the managers are created on the main dispatch queue, so CoreBluetooth calls their
// delegates there, and the helper's main loop is that queue (DispatchLoop; in tests on virtual
// time, the tests' loop drains it). Every CoreBluetooth object is therefore only touched on the
// queue CoreBluetooth expects, with no lock and no hand-over between threads, and each delegate
// call is converted at once (values copied, objects mapped to their `ble::` wrappers, inside an
// autorelease pool of its own) and posted to the loop as the platform interface requires. A
// private serial queue would need every call of the radio to hop onto it and every callback
// back, with the wrappers shared between two threads.

#include <memory>

#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby {

std::unique_ptr<ble::Platform> makeCoreBluetoothPlatform(MainLoop& loop);

}  // namespace nearby
