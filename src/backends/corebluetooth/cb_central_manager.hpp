#pragma once

// Our central role on CoreBluetooth.

#include <memory>

#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::corebluetooth {

std::unique_ptr<ble::CentralManager> makeCentralManager(MainLoop& loop,
                                                        std::weak_ptr<ble::CentralManagerDelegate> delegate,
                                                        ble::ManagerOptions options);

}  // namespace nearby::corebluetooth
