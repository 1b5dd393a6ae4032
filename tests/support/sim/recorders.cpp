#include "support/sim/recorders.hpp"

#include <algorithm>

namespace nearby::sim {
namespace {

template <class Event>
std::size_t countOf(const std::vector<Event>& events, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const Event& event) { return event.name == name; }));
}

template <class Event>
const Event* lastOf(const std::vector<Event>& events, std::string_view name) {
  auto found = std::find_if(events.rbegin(), events.rend(), [&](const Event& event) { return event.name == name; });
  return found == events.rend() ? nullptr : &*found;
}

template <class Event>
std::vector<std::string> namesOf(const std::vector<Event>& events) {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event.name);
  return names;
}

}  // namespace

std::size_t CentralRecorder::count(std::string_view name) const { return countOf(events, name); }
const CentralEvent* CentralRecorder::last(std::string_view name) const { return lastOf(events, name); }
std::vector<std::string> CentralRecorder::names() const { return namesOf(events); }

void CentralRecorder::record(CentralEvent event) {
  events.push_back(std::move(event));
  if (react) react(events.back());
}

void CentralRecorder::didUpdateState(ble::CentralManager& manager) {
  record({.name = "didUpdateState", .state = manager.state()});
}

void CentralRecorder::didDiscover(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral,
                                  const ble::AdvertisementData&, int) {
  record({.name = "didDiscover", .peripheral = peripheral});
}

void CentralRecorder::didConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral) {
  record({.name = "didConnect", .peripheral = peripheral});
}

void CentralRecorder::didFailToConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral,
                                       const ble::OptionalError& error) {
  record({.name = "didFailToConnect", .peripheral = peripheral, .error = error});
}

void CentralRecorder::didDisconnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral,
                                    const ble::OptionalError& error) {
  record({.name = "didDisconnect", .peripheral = peripheral, .error = error});
}

void CentralRecorder::didDiscoverServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                                          const ble::OptionalError& error) {
  record({.name = "didDiscoverServices", .peripheral = peripheral, .error = error});
}

void CentralRecorder::didDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>& peripheral,
                                                 const std::shared_ptr<ble::Service>& service,
                                                 const ble::OptionalError& error) {
  record({.name = "didDiscoverCharacteristics", .peripheral = peripheral, .service = service, .error = error});
}

void CentralRecorder::didUpdateNotificationState(const std::shared_ptr<ble::Peripheral>& peripheral,
                                                 const std::shared_ptr<ble::Characteristic>& characteristic,
                                                 const ble::OptionalError& error) {
  record({.name = "didUpdateNotificationState",
          .peripheral = peripheral,
          .characteristic = characteristic,
          .error = error});
}

void CentralRecorder::didWriteValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                                    const std::shared_ptr<ble::Characteristic>& characteristic,
                                    const ble::OptionalError& error) {
  record({.name = "didWriteValue", .peripheral = peripheral, .characteristic = characteristic, .error = error});
}

void CentralRecorder::didUpdateValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                                     const std::shared_ptr<ble::Characteristic>& characteristic,
                                     const ble::OptionalError& error) {
  record({.name = "didUpdateValue",
          .peripheral = peripheral,
          .characteristic = characteristic,
          .error = error,
          .value = characteristic ? characteristic->value() : std::nullopt});
}

void CentralRecorder::didModifyServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                                        const std::vector<std::shared_ptr<ble::Service>>& invalidated) {
  record({.name = "didModifyServices", .peripheral = peripheral, .invalidated = invalidated});
}

std::size_t PeripheralRecorder::count(std::string_view name) const { return countOf(events, name); }
const PeripheralEvent* PeripheralRecorder::last(std::string_view name) const { return lastOf(events, name); }
std::vector<std::string> PeripheralRecorder::names() const { return namesOf(events); }

void PeripheralRecorder::record(ble::PeripheralManager& manager, PeripheralEvent event) {
  events.push_back(std::move(event));
  if (react) react(manager, events.back());
}

void PeripheralRecorder::didUpdateState(ble::PeripheralManager& manager) {
  record(manager, {.name = "didUpdateState", .state = manager.state()});
}

void PeripheralRecorder::didAddService(ble::PeripheralManager& manager,
                                       const std::shared_ptr<ble::MutableService>& service,
                                       const ble::OptionalError& error) {
  record(manager, {.name = "didAddService", .service = service, .error = error});
}

void PeripheralRecorder::didSubscribe(ble::PeripheralManager& manager, const std::shared_ptr<ble::Central>& central,
                                      const std::shared_ptr<ble::MutableCharacteristic>& characteristic) {
  record(manager, {.name = "didSubscribe", .central = central, .characteristic = characteristic});
}

void PeripheralRecorder::didUnsubscribe(ble::PeripheralManager& manager, const std::shared_ptr<ble::Central>& central,
                                        const std::shared_ptr<ble::MutableCharacteristic>& characteristic) {
  record(manager, {.name = "didUnsubscribe", .central = central, .characteristic = characteristic});
}

void PeripheralRecorder::didReceiveWriteRequests(ble::PeripheralManager& manager,
                                                 const std::vector<std::shared_ptr<ble::AttRequest>>& requests) {
  record(manager, {.name = "didReceiveWriteRequests", .requests = requests});
}

void PeripheralRecorder::isReadyToUpdateSubscribers(ble::PeripheralManager& manager) {
  record(manager, {.name = "isReadyToUpdateSubscribers"});
}

}  // namespace nearby::sim
