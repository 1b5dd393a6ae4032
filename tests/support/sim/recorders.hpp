#pragma once

// Delegates that write down every callback they get, for tests driving a simulated host through
// the ble interface.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ble.hpp"

namespace nearby::sim {

// One central-side callback; only the fields of that callback are set. `name` is the delegate
// method ("didConnect", "didWriteValue", ...).
struct CentralEvent {
  std::string name{};
  ble::ManagerState state = ble::ManagerState::unknown;
  std::shared_ptr<ble::Peripheral> peripheral{};
  std::shared_ptr<ble::Service> service{};
  std::shared_ptr<ble::Characteristic> characteristic{};
  std::vector<std::shared_ptr<ble::Service>> invalidated{};
  ble::OptionalError error{};
  // didUpdateValue: the characteristic's value when the callback ran.
  std::optional<Bytes> value{};
};

class CentralRecorder final : public ble::CentralManagerDelegate, public ble::PeripheralDelegate {
 public:
  std::vector<CentralEvent> events;
  // Runs after each callback was written down.
  std::function<void(const CentralEvent&)> react;

  std::size_t count(std::string_view name) const;
  // The latest callback of that name, or null.
  const CentralEvent* last(std::string_view name) const;
  std::vector<std::string> names() const;

  void didUpdateState(ble::CentralManager& manager) override;
  void didDiscover(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral,
                   const ble::AdvertisementData& advertisement, int rssi) override;
  void didConnect(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral) override;
  void didFailToConnect(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral,
                        const ble::OptionalError& error) override;
  void didDisconnect(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral,
                     const ble::OptionalError& error) override;

  void didDiscoverServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                           const ble::OptionalError& error) override;
  void didDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>& peripheral,
                                  const std::shared_ptr<ble::Service>& service,
                                  const ble::OptionalError& error) override;
  void didUpdateNotificationState(const std::shared_ptr<ble::Peripheral>& peripheral,
                                  const std::shared_ptr<ble::Characteristic>& characteristic,
                                  const ble::OptionalError& error) override;
  void didWriteValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                     const std::shared_ptr<ble::Characteristic>& characteristic,
                     const ble::OptionalError& error) override;
  void didUpdateValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                      const std::shared_ptr<ble::Characteristic>& characteristic,
                      const ble::OptionalError& error) override;
  void didModifyServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                         const std::vector<std::shared_ptr<ble::Service>>& invalidated) override;

 private:
  void record(CentralEvent event);
};

// One peripheral-side callback; only the fields of that callback are set.
struct PeripheralEvent {
  std::string name{};
  ble::ManagerState state = ble::ManagerState::unknown;
  std::shared_ptr<ble::MutableService> service{};
  std::shared_ptr<ble::Central> central{};
  std::shared_ptr<ble::MutableCharacteristic> characteristic{};
  std::vector<std::shared_ptr<ble::AttRequest>> requests{};
  ble::OptionalError error{};
};

class PeripheralRecorder final : public ble::PeripheralManagerDelegate {
 public:
  std::vector<PeripheralEvent> events;
  std::function<void(ble::PeripheralManager&, const PeripheralEvent&)> react;

  std::size_t count(std::string_view name) const;
  const PeripheralEvent* last(std::string_view name) const;
  std::vector<std::string> names() const;

  void didUpdateState(ble::PeripheralManager& manager) override;
  void didAddService(ble::PeripheralManager& manager, const std::shared_ptr<ble::MutableService>& service,
                     const ble::OptionalError& error) override;
  void didSubscribe(ble::PeripheralManager& manager, const std::shared_ptr<ble::Central>& central,
                    const std::shared_ptr<ble::MutableCharacteristic>& characteristic) override;
  void didUnsubscribe(ble::PeripheralManager& manager, const std::shared_ptr<ble::Central>& central,
                      const std::shared_ptr<ble::MutableCharacteristic>& characteristic) override;
  void didReceiveWriteRequests(ble::PeripheralManager& manager,
                               const std::vector<std::shared_ptr<ble::AttRequest>>& requests) override;
  void isReadyToUpdateSubscribers(ble::PeripheralManager& manager) override;

 private:
  void record(ble::PeripheralManager& manager, PeripheralEvent event);
};

}  // namespace nearby::sim
