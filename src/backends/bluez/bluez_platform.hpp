#pragma once

// The Bluetooth LE platform on Linux: BlueZ's bluetoothd over the system D-Bus.

#include <memory>

#include "backends/bluez/bluez_options.hpp"
#include "loop/asio_loop.hpp"
#include "platform/ble.hpp"

namespace nearby {

// Needs no bus, no bluetoothd and no adapter to be made: the managers report `unknown`,
// `unsupported` or `poweredOff` until they appear, and follow them from then on.
std::unique_ptr<ble::Platform> makeBluezPlatform(AsioLoop& loop, BluezOptions options);

}  // namespace nearby
