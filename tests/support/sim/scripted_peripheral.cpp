#include "support/sim/scripted_peripheral.hpp"

#include <algorithm>

#include "support/sim/frames.hpp"

namespace nearby::sim {
namespace {

bool notifies(const ble::MutableCharacteristic& characteristic) {
  return (characteristic.properties() & (ble::property::notify | ble::property::indicate)) != 0;
}

}  // namespace

ScriptedPeripheral::ScriptedPeripheral(ManualLoop& loop, SimulatedHost& host) : loop_(loop) {
  recorder_->react = [this](ble::PeripheralManager& manager, const PeripheralEvent& event) {
    if (event.name == "didReceiveWriteRequests") {
      received(manager, event.requests);
    } else if (event.name == "didSubscribe") {
      subscribers_.push_back(event.central);
    } else if (event.name == "didUnsubscribe") {
      std::erase_if(subscribers_,
                    [&](const auto& central) { return central->identifier() == event.central->identifier(); });
    } else if (event.name == "isReadyToUpdateSubscribers") {
      pump();
    }
  };
  manager_ = host.makePeripheralManager(recorder_, {});
}

std::shared_ptr<ble::MutableService> ScriptedPeripheral::identityService(const IdentityUuids& ids,
                                                                         std::uint8_t requestProperties,
                                                                         std::uint8_t responseProperties) {
  auto service = std::make_shared<ble::MutableService>(ids.service, true);
  std::vector<std::shared_ptr<ble::MutableCharacteristic>> characteristics;
  if (requestProperties != 0) {
    characteristics.push_back(
        std::make_shared<ble::MutableCharacteristic>(ids.request, requestProperties, ble::permission::writeable));
  }
  if (responseProperties != 0) {
    characteristics.push_back(
        std::make_shared<ble::MutableCharacteristic>(ids.response, responseProperties, ble::permission::readable));
  }
  service->setCharacteristics(std::move(characteristics));
  return service;
}

bool ScriptedPeripheral::publish(const std::vector<std::shared_ptr<ble::MutableService>>& services,
                                 const std::vector<Uuid>& advertised) {
  if (!runUntil(loop_, [&] { return manager_->state() == ble::ManagerState::poweredOn; })) return false;
  for (const auto& service : services) {
    auto before = recorder_->count("didAddService");
    manager_->addService(service);
    if (!runUntil(loop_, [&] { return recorder_->count("didAddService") > before; })) return false;
    if (recorder_->last("didAddService")->error) return false;
    services_.push_back(service);
  }
  manager_->startAdvertising({advertised});
  return true;
}

void ScriptedPeripheral::received(ble::PeripheralManager& manager,
                                  const std::vector<std::shared_ptr<ble::AttRequest>>& requests) {
  if (requests.empty()) return;
  writes_.insert(writes_.end(), requests.begin(), requests.end());
  if (answer_) manager.respond(requests.front(), *answer_);
  for (const auto& request : requests) collect(*request);
}

void ScriptedPeripheral::collect(const ble::AttRequest& request) {
  if (!responder_ || !request.value || !request.central) return;
  auto& frames = partial_[{request.central->identifier(), request.characteristic.get()}];
  frames.push_back(*request.value);
  auto message = messageOf(frames);
  if (!message) return;
  frames.clear();
  for (auto& value : responder_(*message, *request.central)) {
    outgoing_.push_back({std::move(value), notifyingCharacteristic(request.characteristic), request.central});
  }
  pump();
}

std::shared_ptr<ble::MutableCharacteristic> ScriptedPeripheral::notifyingCharacteristic(
    const std::shared_ptr<ble::MutableCharacteristic>& sibling) const {
  for (const auto& service : services_) {
    const auto& characteristics = service->characteristics();
    bool inService = !sibling ||
                     std::find(characteristics.begin(), characteristics.end(), sibling) != characteristics.end();
    if (!inService) continue;
    for (const auto& characteristic : characteristics) {
      if (notifies(*characteristic)) return characteristic;
    }
  }
  return nullptr;
}

std::shared_ptr<ble::MutableCharacteristic> ScriptedPeripheral::characteristic(const Uuid& uuid) const {
  for (const auto& service : services_) {
    for (const auto& characteristic : service->characteristics()) {
      if (characteristic->uuid() == uuid) return characteristic;
    }
  }
  return nullptr;
}

void ScriptedPeripheral::notify(std::vector<Bytes> values, std::shared_ptr<ble::Central> central,
                                std::shared_ptr<ble::MutableCharacteristic> characteristic) {
  if (!characteristic) characteristic = notifyingCharacteristic(nullptr);
  for (auto& value : values) outgoing_.push_back({std::move(value), characteristic, central});
  pump();
}

void ScriptedPeripheral::pump() {
  while (!outgoing_.empty()) {
    auto& next = outgoing_.front();
    std::vector<std::shared_ptr<ble::Central>> centrals;
    if (next.central) centrals.push_back(next.central);
    if (!manager_->updateValue(next.value, next.characteristic, centrals)) return;
    outgoing_.pop_front();
  }
}

bool ScriptedPeripheral::waitUntilSent() {
  return runUntil(loop_, [&] { return outgoing_.empty(); });
}

}  // namespace nearby::sim
