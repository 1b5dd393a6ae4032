#include "radio/nearby_radio_server.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "common/hex.hpp"

namespace nearby {
namespace {

constexpr double challengeInterval = 2.0;  // between accepted challenges of one central
constexpr double requestTimeRetention = 60.0;
constexpr std::size_t maximumSubscribers = 16;
constexpr std::size_t maximumRequestTimes = 64;

}  // namespace

void NearbyRadioServer::publish(ble::PeripheralManager& manager) {
  request_ = std::make_shared<ble::MutableCharacteristic>(identityRequestId, ble::property::write,
                                                          ble::permission::writeable);
  response_ = std::make_shared<ble::MutableCharacteristic>(identityResponseId, ble::property::notify,
                                                           ble::permission::readable);
  service_ = std::make_shared<ble::MutableService>(identityServiceId, true);
  service_->setCharacteristics({request_, response_});
  // A service withdrawn while the manager was off is still in its database: one identity service.
  if (std::exchange(servicesLeftPublished_, false)) manager.removeAllServices();
  // Advertising starts only once the platform confirms the service.
  manager.addService(service_);
}

void NearbyRadioServer::withdraw() {
  ble::PeripheralManager* manager = radio_.peripheralManager();
  if (manager && manager->isAdvertising()) manager->stopAdvertising();
  if (service_ && manager) {
    // CoreBluetooth keeps its service database while powered off and ignores calls made then:
    // the withdrawal waits until the manager can take it, before the next addition.
    if (manager->state() == ble::ManagerState::poweredOn) {
      manager->removeAllServices();
    } else {
      servicesLeftPublished_ = true;
    }
  }
  service_.reset();
  request_.reset();
  response_.reset();
  requests_.clear();
  subscribers_.clear();
  requestTimes_.clear();
}

void NearbyRadioServer::didAddService(ble::PeripheralManager& manager,
                                      const std::shared_ptr<ble::MutableService>& service,
                                      const ble::OptionalError& error) {
  if (!radio_.serving()) return;
  // A confirmation of a service withdrawn in the meantime refers to another object.
  if (!service_ || service.get() != service_.get()) return;
  if (error) {
    withdraw();
    return;
  }
  manager.startAdvertising(ble::AdvertisementData{.serviceUuids = {identityServiceId}});
}

void NearbyRadioServer::didSubscribe(const std::shared_ptr<ble::Central>& central,
                                     const std::shared_ptr<ble::MutableCharacteristic>& characteristic) {
  if (!radio_.serving() || !response_ || characteristic.get() != response_.get()) return;
  const Uuid key = central->identifier();
  if (subscribers_.contains(key) || subscribers_.size() >= maximumSubscribers) return;
  subscribers_.emplace(key, std::make_shared<Subscriber>(central));
}

void NearbyRadioServer::didUnsubscribe(const std::shared_ptr<ble::Central>& central,
                                       const std::shared_ptr<ble::MutableCharacteristic>& characteristic) {
  if (!response_ || characteristic.get() != response_.get()) return;
  auto entry = subscribers_.find(central->identifier());
  if (entry == subscribers_.end()) return;
  auto subscriber = std::move(entry->second);
  subscribers_.erase(entry);
  reset(*subscriber);
}

void NearbyRadioServer::reset(Subscriber& subscriber) {
  if (subscriber.requestId) requests_.erase(*subscriber.requestId);
  subscriber.requestId.reset();
  subscriber.writer.reset();
  subscriber.reader.reset();
  subscriber.deadline = 0;
}

void NearbyRadioServer::didReceiveWriteRequests(ble::PeripheralManager& manager,
                                                const std::vector<std::shared_ptr<ble::AttRequest>>& requests) {
  if (requests.empty()) return;
  if (!radio_.serving()) {
    manager.respond(requests.front(), ble::AttResult::writeNotPermitted);
    return;
  }

  const double time = radio_.now();
  Completed completed;
  const bool accepted = std::all_of(requests.begin(), requests.end(),
                                    [&](const auto& request) { return acceptWrite(*request, time, completed); });

  if (!accepted) {
    // Challenges completed earlier in the batch are dropped; their request times stay.
    for (const auto& request : requests) {
      if (!request->central) continue;
      auto entry = subscribers_.find(request->central->identifier());
      if (entry != subscribers_.end()) reset(*entry->second);
    }
    manager.respond(requests.front(), ble::AttResult::invalidAttributeValueLength);
    return;
  }

  manager.respond(requests.front(), ble::AttResult::success);
  for (auto& [subscriber, challenge] : completed) {
    std::string id = Uuid::random(radio_.random()).text();
    subscriber->requestId = id;
    subscriber->deadline = time + exchangeLifetime;
    std::string challengeText = hex(challenge);
    requests_.insert_or_assign(
        id, IdentityRequest{subscriber->central->identifier(), std::move(challenge), time + exchangeLifetime});
    radio_.event("onNearbyIdentityRequest", {{"id", id}, {"challenge", std::move(challengeText)}});
    if (radio_.closed()) return;  // closed from inside the event: the tables are gone
  }
}

// One write of a batch; false fails the whole batch.
bool NearbyRadioServer::acceptWrite(const ble::AttRequest& request, double time, Completed& completed) {
  if (!request_ || request.characteristic.get() != request_.get()) return false;
  if (request.offset != 0 || !request.value || !request.central) return false;

  const Uuid key = request.central->identifier();
  auto entry = subscribers_.find(key);
  if (entry == subscribers_.end()) return false;
  const std::shared_ptr<Subscriber>& subscriber = entry->second;
  if (subscriber->requestId || subscriber->writer) return false;

  auto last = requestTimes_.find(key);
  const double lastTime = last == requestTimes_.end() ? -std::numeric_limits<double>::infinity() : last->second;
  if (!(time - lastTime >= challengeInterval)) return false;
  if (last == requestTimes_.end() && requestTimes_.size() >= maximumRequestTimes) return false;

  if (subscriber->deadline == 0) subscriber->deadline = time + exchangeLifetime;
  auto result = subscriber->reader.receive(*request.value);
  if (std::holds_alternative<NearbyPacket::Failure>(result)) return false;
  if (std::holds_alternative<std::monostate>(result)) return true;

  Bytes& message = std::get<Bytes>(result);
  if (message.size() != NearbyPacket::challengeBytes) return false;
  completed.emplace_back(subscriber, std::move(message));
  requestTimes_[key] = time;
  return true;
}

bool NearbyRadioServer::respond(const std::string& requestId, const std::optional<std::string>& payload) {
  if (!radio_.serving()) return false;
  auto entry = requests_.find(requestId);
  if (entry == requests_.end()) return false;
  IdentityRequest request = std::move(entry->second);
  requests_.erase(entry);

  const double time = radio_.now();
  if (!(request.deadline > time)) return false;
  auto found = subscribers_.find(request.centralId);
  if (found == subscribers_.end()) return false;
  Subscriber& subscriber = *found->second;
  if (subscriber.requestId != requestId) return false;
  subscriber.requestId.reset();

  if (!payload) {
    reset(subscriber);
    return false;
  }
  auto message = NearbyPacket::response(request.challenge, *payload);
  if (!message) {
    reset(subscriber);
    return false;
  }
  auto writer = NearbyPacket::Writer::make(std::move(*message), subscriber.central->maximumUpdateValueLength());
  if (!writer) {
    reset(subscriber);
    return false;
  }
  subscriber.writer = std::move(writer);
  subscriber.deadline = time + exchangeLifetime;
  drainNotifications();
  return true;
}

void NearbyRadioServer::drainNotifications() {
  ble::PeripheralManager* manager = radio_.peripheralManager();
  if (!radio_.serving() || !response_ || !manager) return;
  for (auto& [key, subscriber] : subscribers_) {
    while (subscriber->writer) {
      auto frame = subscriber->writer->frame();
      if (!frame) {
        subscriber->writer.reset();
        subscriber->deadline = 0;
        break;
      }
      // A refused frame stays current and is offered first when the platform is ready again.
      if (!manager->updateValue(*frame, response_, {subscriber->central})) return;
      subscriber->writer->accepted();
    }
  }
}

void NearbyRadioServer::sweep(double time) {
  for (auto& [key, subscriber] : subscribers_) {
    if (subscriber->deadline > 0 && subscriber->deadline <= time) reset(*subscriber);
  }

  std::vector<std::string> expired;
  for (const auto& [id, request] : requests_) {
    if (time >= request.deadline) expired.push_back(id);
  }
  for (const auto& id : expired) {
    auto entry = requests_.find(id);
    const Uuid centralId = entry->second.centralId;
    requests_.erase(entry);
    auto subscriber = subscribers_.find(centralId);
    if (subscriber != subscribers_.end() && subscriber->second->requestId == id) reset(*subscriber->second);
  }

  std::erase_if(requestTimes_, [&](const auto& entry) { return time - entry.second > requestTimeRetention; });
}

}  // namespace nearby
