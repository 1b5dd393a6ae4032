#pragma once

// Our peripheral role on CoreBluetooth.

#include <memory>

#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::corebluetooth {

std::unique_ptr<ble::PeripheralManager> makePeripheralManager(MainLoop& loop,
                                                              std::weak_ptr<ble::PeripheralManagerDelegate> delegate,
                                                              ble::ManagerOptions options);

}  // namespace nearby::corebluetooth
