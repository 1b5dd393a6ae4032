#include "backends/corebluetooth/cb_platform.hpp"

#include "backends/corebluetooth/cb_central_manager.hpp"
#include "backends/corebluetooth/cb_peripheral_manager.hpp"

namespace nearby {
namespace {

class CoreBluetoothPlatform final : public ble::Platform {
 public:
  explicit CoreBluetoothPlatform(MainLoop& loop) : loop_(loop) {}

  std::unique_ptr<ble::CentralManager> makeCentralManager(std::weak_ptr<ble::CentralManagerDelegate> delegate,
                                                          ble::ManagerOptions options) override {
    return corebluetooth::makeCentralManager(loop_, std::move(delegate), options);
  }
  std::unique_ptr<ble::PeripheralManager> makePeripheralManager(std::weak_ptr<ble::PeripheralManagerDelegate> delegate,
                                                                ble::ManagerOptions options) override {
    return corebluetooth::makePeripheralManager(loop_, std::move(delegate), options);
  }

 private:
  MainLoop& loop_;
};

}  // namespace

std::unique_ptr<ble::Platform> makeCoreBluetoothPlatform(MainLoop& loop) {
  return std::make_unique<CoreBluetoothPlatform>(loop);
}

}  // namespace nearby
