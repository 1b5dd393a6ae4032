#include "backends/simulated/sim_peripheral_manager.hpp"

#include <algorithm>

#include "backends/shared/delegate_delivery.hpp"

namespace nearby::sim {
namespace {

// What a GATT server answers, on its own, to a write for a handle it does not have.
constexpr std::uint8_t attInvalidHandle = 0x01;

bool matches(const std::vector<Uuid>& filter, const Uuid& uuid) {
  return filter.empty() || std::find(filter.begin(), filter.end(), uuid) != filter.end();
}

}  // namespace

SimPeripheralManager::SimPeripheralManager(MainLoop& loop, WeakRef<SimHostContext> host,
                                           std::weak_ptr<ble::PeripheralManagerDelegate> delegate)
    : loop_(loop), host_(std::move(host)), delegate_(std::move(delegate)) {
  loop_.post([self = anchor_.ref()] {
    if (auto* manager = self.get()) manager->reportInitialState();
  });
}

SimPeripheralManager::~SimPeripheralManager() {
  anchor_.release();
  tearDown(true, false);
  if (auto* host = host_.get()) host->managerGone(*this);
}

void SimPeripheralManager::reportInitialState() {
  stateReported_ = true;
  if (auto* host = host_.get()) state_ = host->peripheralState();
  if (auto delegate = delegate_.lock()) delegate->didUpdateState(*this);
}

void SimPeripheralManager::deliver(Callback callback) {
  backend::postToDelegate(
      loop_, [self = anchor_.ref()] { return self.get(); },
      [](const SimPeripheralManager& manager) { return manager.delegate_; },
      [callback = std::move(callback)](ble::PeripheralManagerDelegate& delegate, SimPeripheralManager* manager) {
        callback(delegate, *manager);
      });
}

void SimPeripheralManager::powerChanged() {
  auto* host = host_.get();
  // Until the first report the manager is still `unknown`; that report carries the latest state.
  if (!host || !stateReported_ || host->peripheralState() == state_) return;
  bool leavingPower = state_ == ble::ManagerState::poweredOn;
  state_ = host->peripheralState();
  deliver([](ble::PeripheralManagerDelegate& delegate, ble::PeripheralManager& manager) {
    delegate.didUpdateState(manager);
  });
  if (leavingPower) tearDown(true, true);
}

void SimPeripheralManager::detach(bool tellPeers) {
  tearDown(tellPeers, false);
  host_ = {};
}

void SimPeripheralManager::tearDown(bool tellPeers, bool withCallbacks) {
  auto* host = host_.get();
  if (advertising_) {
    advertising_ = false;
    if (tellPeers && host) host->medium().advertise(host->address(), std::nullopt);
  }
  std::vector<ConnectionId> ids;
  for (const auto& [id, link] : links_) ids.push_back(id);
  for (auto id : ids) {
    if (withCallbacks) {
      closeLink(id, tellPeers);
    } else if (tellPeers && host) {
      host->medium().disconnect(id);
    }
  }
  links_.clear();
  services_.clear();
  batches_.clear();
  collecting_.clear();
  refusedUpdate_ = false;
}

std::shared_ptr<ble::Central> SimPeripheralManager::centralFor(const HostAddress& remote) const {
  for (const auto& [id, link] : links_) {
    if (link.address == remote) return link.central;
  }
  return nullptr;
}

const SimPeripheralManager::PublishedService* SimPeripheralManager::findService(AttributeHandle handle) const {
  for (const auto& service : services_) {
    if (service.handle == handle) return &service;
  }
  return nullptr;
}

const SimPeripheralManager::PublishedCharacteristic* SimPeripheralManager::findCharacteristic(
    AttributeHandle handle) const {
  for (const auto& service : services_) {
    for (const auto& characteristic : service.characteristics) {
      if (characteristic.handle == handle) return &characteristic;
    }
  }
  return nullptr;
}

std::optional<AttributeHandle> SimPeripheralManager::handleOf(
    const std::shared_ptr<ble::MutableCharacteristic>& characteristic) const {
  for (const auto& service : services_) {
    for (const auto& published : service.characteristics) {
      if (published.characteristic == characteristic) return published.handle;
    }
  }
  return std::nullopt;
}

void SimPeripheralManager::addService(const std::shared_ptr<ble::MutableService>& service) {
  auto* host = host_.get();
  if (!host || !service) return;
  ++host->usageCounters().servicesAdded;
  auto confirm = [this, service](ble::OptionalError error) {
    deliver(
        [service, error = std::move(error)](ble::PeripheralManagerDelegate& delegate, ble::PeripheralManager& manager) {
          delegate.didAddService(manager, service, error);
        });
  };
  switch (host->takeFault(SimOperation::addService)) {
    case SimFault::stall: return;
    case SimFault::failNext:
    case SimFault::failAlways: return confirm(ble::Error{"service could not be added"});
    case SimFault::none: break;
  }
  if (state_ != ble::ManagerState::poweredOn) return confirm(ble::Error{"not powered on"});
  if (std::any_of(services_.begin(), services_.end(),
                  [&](const auto& published) { return published.service == service; })) {
    return confirm(ble::Error{"service already published"});
  }
  // The database holds the characteristics the service had when it was added.
  PublishedService published{nextHandle_++, service, {}};
  for (const auto& characteristic : service->characteristics()) {
    if (characteristic) published.characteristics.push_back({nextHandle_++, characteristic});
  }
  services_.push_back(std::move(published));
  confirm(std::nullopt);
}

void SimPeripheralManager::removeAllServices() {
  if (auto* host = host_.get()) ++host->usageCounters().serviceRemovals;
  if (services_.empty()) return;
  std::vector<AttributeHandle> handles;
  for (const auto& service : services_) handles.push_back(service.handle);
  services_.clear();
  for (auto& [id, link] : links_) {
    link.subscriptions.clear();
    reply(id, ServicesInvalidated{handles});
  }
}

void SimPeripheralManager::startAdvertising(const ble::AdvertisementData& advertisement) {
  auto* host = host_.get();
  if (!host) return;
  ++host->usageCounters().advertisingStarts;
  if (state_ != ble::ManagerState::poweredOn) return;
  advertising_ = true;
  host->medium().advertise(host->address(), advertisement);
}

void SimPeripheralManager::stopAdvertising() {
  auto* host = host_.get();
  if (!host) return;
  ++host->usageCounters().advertisingStops;
  if (!advertising_) return;
  advertising_ = false;
  host->medium().advertise(host->address(), std::nullopt);
}

void SimPeripheralManager::respond(const std::shared_ptr<ble::AttRequest>& request, ble::AttResult result) {
  if (auto* host = host_.get()) ++host->usageCounters().responses;
  // Only the first request of a batch answers it; any other request, or a second answer, does nothing.
  auto batch = std::find_if(batches_.begin(), batches_.end(),
                            [&](const PendingBatch& pending) { return pending.first == request; });
  if (!request || batch == batches_.end()) return;
  auto writes = std::move(batch->writes);
  batches_.erase(batch);
  for (const auto& write : writes) {
    if (links_.contains(write.connection)) {
      reply(write.connection, WriteReply{write.id, static_cast<std::uint8_t>(result)});
    }
  }
}

bool SimPeripheralManager::updateValue(const Bytes& value,
                                       const std::shared_ptr<ble::MutableCharacteristic>& characteristic,
                                       const std::vector<std::shared_ptr<ble::Central>>& centrals) {
  auto* host = host_.get();
  if (!host) return true;
  ++host->usageCounters().updates;
  auto handle = handleOf(characteristic);
  if (!handle) return true;
  // No centrals named: every subscriber of the characteristic.
  auto named = [&](const SimCentral& central) {
    return centrals.empty() || std::any_of(centrals.begin(), centrals.end(), [&](const auto& candidate) {
             return candidate && candidate->identifier() == central.identifier();
           });
  };
  std::vector<std::pair<ConnectionId, ConnectedCentral*>> targets;
  for (auto& [id, link] : links_) {
    if (link.subscriptions.contains(*handle) && named(*link.central)) targets.emplace_back(id, &link);
  }
  // All or nothing: a refused value reaches none of the centrals.
  std::size_t capacity = host->transmitQueueCapacity();
  for (const auto& [id, link] : targets) {
    if (link->transmitQueue.size() >= capacity) {
      refusedUpdate_ = true;
      return false;
    }
  }
  for (const auto& [id, link] : targets) {
    // Like a real stack, a value longer than the central takes is cut to what fits.
    auto length = std::min(value.size(), link->central->maximumUpdateValueLength());
    link->transmitQueue.push_back(
        Notification{*handle, Bytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(length))});
    scheduleDrain(id, *link);
  }
  return true;
}

void SimPeripheralManager::scheduleDrain(ConnectionId id, ConnectedCentral& link) {
  auto* host = host_.get();
  if (!host || link.drainTimer || link.transmitQueue.empty()) return;
  link.drainTimer = loop_.startTimer(host->medium().latency(), false, [this, id] { drain(id); });
}

void SimPeripheralManager::drain(ConnectionId id) {
  auto found = links_.find(id);
  if (found == links_.end()) return;
  auto& link = found->second;
  link.drainTimer.reset();
  if (link.transmitQueue.empty()) return;
  auto notification = std::move(link.transmitQueue.front());
  link.transmitQueue.pop_front();
  // A central that unsubscribed while the value waited does not get it.
  if (link.subscriptions.contains(notification.characteristic)) reply(id, std::move(notification));
  scheduleDrain(id, link);
  roomAvailable();
}

void SimPeripheralManager::roomAvailable() {
  if (!refusedUpdate_) return;
  refusedUpdate_ = false;
  deliver([](ble::PeripheralManagerDelegate& delegate, ble::PeripheralManager& manager) {
    delegate.isReadyToUpdateSubscribers(manager);
  });
}

std::optional<ConnectAccept> SimPeripheralManager::acceptConnection(ConnectionId id, const HostAddress& central,
                                                                    const ConnectRequest& request) {
  auto* host = host_.get();
  if (!host || state_ != ble::ManagerState::poweredOn || !advertising_) return std::nullopt;
  // No link left in the controller: it has stopped connectable advertising, so nobody gets in.
  if (host->atConnectionLimit()) return std::nullopt;
  auto object = std::make_shared<SimCentral>(host->peerIdentifier(central), request.maximumUpdateLength);
  links_.emplace(id, ConnectedCentral{central, std::move(object), {}, {}, nullptr});
  return ConnectAccept{host->maximumWriteLength()};
}

void SimPeripheralManager::connectionClosed(ConnectionId id) { closeLink(id, false); }

void SimPeripheralManager::closeLink(ConnectionId id, bool tellPeer) {
  auto found = links_.find(id);
  if (found == links_.end()) return;
  auto link = std::move(found->second);
  links_.erase(found);
  if (auto* host = host_.get(); host && tellPeer) host->medium().disconnect(id);
  for (auto handle : link.subscriptions) {
    const auto* published = findCharacteristic(handle);
    if (!published) continue;
    deliver([central = link.central, characteristic = published->characteristic](
                ble::PeripheralManagerDelegate& delegate, ble::PeripheralManager& manager) {
      delegate.didUnsubscribe(manager, central, characteristic);
    });
  }
  // Its full queue may have been what refused the last update.
  roomAvailable();
}

void SimPeripheralManager::receive(ConnectionId id, const CentralMessage& message) {
  auto found = links_.find(id);
  if (found == links_.end()) return;
  std::visit([&](const auto& content) { received(id, found->second, content); }, message);
}

void SimPeripheralManager::reply(ConnectionId id, PeripheralMessage message) {
  if (auto* host = host_.get()) host->medium().send(id, std::move(message));
}

void SimPeripheralManager::received(ConnectionId id, ConnectedCentral&, const DiscoverServicesRequest& request) {
  ServicesReply answer;
  for (const auto& published : services_) {
    if (matches(request.filter, published.service->uuid())) {
      answer.services.push_back({published.handle, published.service->uuid()});
    }
  }
  reply(id, std::move(answer));
}

void SimPeripheralManager::received(ConnectionId id, ConnectedCentral&, const DiscoverCharacteristicsRequest& request) {
  CharacteristicsReply answer{request.service, std::nullopt};
  if (const auto* service = findService(request.service)) {
    answer.characteristics.emplace();
    for (const auto& published : service->characteristics) {
      const auto& characteristic = *published.characteristic;
      if (matches(request.filter, characteristic.uuid())) {
        answer.characteristics->push_back({published.handle, characteristic.uuid(), characteristic.properties()});
      }
    }
  }
  reply(id, std::move(answer));
}

void SimPeripheralManager::received(ConnectionId id, ConnectedCentral& link, const NotificationStateRequest& request) {
  const auto* published = findCharacteristic(request.characteristic);
  bool accepted = published &&
                  (published->characteristic->properties() & (ble::property::notify | ble::property::indicate)) != 0;
  if (accepted) {
    bool changed = request.enabled ? link.subscriptions.insert(request.characteristic).second
                                   : link.subscriptions.erase(request.characteristic) > 0;
    if (changed) {
      deliver([enabled = request.enabled, central = link.central, characteristic = published->characteristic](
                  ble::PeripheralManagerDelegate& delegate, ble::PeripheralManager& manager) {
        if (enabled) {
          delegate.didSubscribe(manager, central, characteristic);
        } else {
          delegate.didUnsubscribe(manager, central, characteristic);
        }
      });
    }
  }
  reply(id, NotificationStateReply{request.characteristic, request.enabled, accepted});
}

void SimPeripheralManager::received(ConnectionId id, ConnectedCentral& link, const WriteRequest& request) {
  const auto* published = findCharacteristic(request.characteristic);
  if (!published) {
    if (request.withResponse) reply(id, WriteReply{request.id, attInvalidHandle});
    return;
  }
  auto attRequest = std::make_shared<ble::AttRequest>(
      ble::AttRequest{link.central, published->characteristic, request.offset, request.value});
  auto deliverBatch = [this](std::vector<std::shared_ptr<ble::AttRequest>> requests) {
    deliver(
        [requests = std::move(requests)](ble::PeripheralManagerDelegate& delegate, ble::PeripheralManager& manager) {
          delegate.didReceiveWriteRequests(manager, requests);
        });
  };
  // A write without response expects no answer and is never batched.
  if (!request.withResponse) return deliverBatch({attRequest});
  if (collecting_.empty()) {
    auto* host = host_.get();
    collectTarget_ = host ? std::max<std::size_t>(1, host->takeWriteBatchSize()) : 1;
  }
  collecting_.emplace_back(attRequest, PendingWrite{id, request.id});
  if (collecting_.size() < collectTarget_) return;
  PendingBatch batch{collecting_.front().first, {}};
  std::vector<std::shared_ptr<ble::AttRequest>> requests;
  for (auto& [held, write] : collecting_) {
    requests.push_back(held);
    batch.writes.push_back(write);
  }
  collecting_.clear();
  batches_.push_back(std::move(batch));
  deliverBatch(std::move(requests));
}

}  // namespace nearby::sim
