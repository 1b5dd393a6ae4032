#pragma once

#include <memory>

#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby {

// The platform of a system without a usable Bluetooth LE stack: each manager reports
// `unsupported` once, shortly after it is made, and nothing ever happens after that. It never
// blocks and writes nothing anywhere.
class UnsupportedPlatform final : public ble::Platform {
 public:
  // The loop must outlive the platform and every manager it makes.
  explicit UnsupportedPlatform(MainLoop& loop) : loop_(loop) {}

  std::unique_ptr<ble::CentralManager> makeCentralManager(std::weak_ptr<ble::CentralManagerDelegate> delegate,
                                                          ble::ManagerOptions options) override;
  std::unique_ptr<ble::PeripheralManager> makePeripheralManager(std::weak_ptr<ble::PeripheralManagerDelegate> delegate,
                                                                ble::ManagerOptions options) override;

 private:
  MainLoop& loop_;
};

}  // namespace nearby
