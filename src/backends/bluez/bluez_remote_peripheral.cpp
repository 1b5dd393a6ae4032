#include "backends/bluez/bluez_remote_peripheral.hpp"

#include "backends/bluez/bluez_central_manager.hpp"

namespace nearby::bluez {
namespace {

// What a write without response carries on the ATT default MTU.
constexpr std::size_t defaultWriteLength = 23 - 3;

}  // namespace

BluezRemoteCharacteristic::BluezRemoteCharacteristic(std::string path, Uuid uuid, std::uint8_t properties,
                                                     std::weak_ptr<BluezRemoteService> service)
    : path_(std::move(path)), uuid_(uuid), properties_(properties), service_(std::move(service)) {}

std::shared_ptr<ble::Service> BluezRemoteCharacteristic::service() const { return service_.lock(); }

BluezRemotePeripheral::BluezRemotePeripheral(WeakRef<BluezCentralManager> central, std::string devicePath,
                                             Uuid identifier)
    : central_(std::move(central)), devicePath_(std::move(devicePath)), identifier_(identifier) {}

void BluezRemotePeripheral::discoverServices(const std::vector<Uuid>& services) {
  if (auto* central = central_.get()) central->discoverServices(*this, services);
}

void BluezRemotePeripheral::discoverCharacteristics(const std::vector<Uuid>& characteristics,
                                                    const std::shared_ptr<ble::Service>& service) {
  if (auto* central = central_.get()) central->discoverCharacteristics(*this, characteristics, service);
}

void BluezRemotePeripheral::setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& characteristic) {
  if (auto* central = central_.get()) central->setNotifyValue(*this, enabled, characteristic);
}

std::size_t BluezRemotePeripheral::maximumWriteValueLength(ble::WriteType type) const {
  auto* central = central_.get();
  return central ? central->maximumWriteValueLength(*this, type) : defaultWriteLength;
}

void BluezRemotePeripheral::writeValue(const Bytes& value, const std::shared_ptr<ble::Characteristic>& characteristic,
                                       ble::WriteType type) {
  if (auto* central = central_.get()) central->writeValue(*this, value, characteristic, type);
}

void BluezRemotePeripheral::resetConnection() {
  servicesWanted_.reset();
  services_.reset();
  servicesByPath_.clear();
  characteristicsByPath_.forEach(
      [](const std::string&, const std::shared_ptr<BluezRemoteCharacteristic>& characteristic) {
        characteristic->writes_.clear();
        characteristic->writeInFlight_ = false;
        characteristic->notificationsWanted_ = false;
      });
  characteristicsByPath_.clear();
}

}  // namespace nearby::bluez
