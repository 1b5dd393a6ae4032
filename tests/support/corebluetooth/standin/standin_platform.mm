#include "../standin_platform.hpp"

#include "backends/corebluetooth/cb_platform.hpp"
#include "standin_host.hpp"

namespace nearby::cbstandin {
StandInPlatform::StandInPlatform(MainLoop& loop, ble::Platform& model, MainQueue mainQueue)
    : loop_(loop), model_(model), mainQueue_(mainQueue), backend_(makeCoreBluetoothPlatform(loop)) {}

StandInPlatform::~StandInPlatform() = default;

std::unique_ptr<ble::CentralManager> StandInPlatform::makeCentralManager(
    std::weak_ptr<ble::CentralManagerDelegate> delegate, ble::ManagerOptions options) {
  HostScope scope(Host{loop_, model_, misuses_, mainQueue_});
  return backend_->makeCentralManager(std::move(delegate), options);
}

std::unique_ptr<ble::PeripheralManager> StandInPlatform::makePeripheralManager(
    std::weak_ptr<ble::PeripheralManagerDelegate> delegate, ble::ManagerOptions options) {
  HostScope scope(Host{loop_, model_, misuses_, mainQueue_});
  return backend_->makePeripheralManager(std::move(delegate), options);
}

}  // namespace nearby::cbstandin
