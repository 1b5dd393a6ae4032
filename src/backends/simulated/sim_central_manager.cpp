/*
 * Runs the central side of the simulated stack: scans, connection attempts and GATT requests go
 * out through the host's Medium, and what comes back turns into delegate callbacks. A request on a
 * SimPeripheral is checked locally, may be diverted by a scripted fault, then leaves under its
 * connection id; the reply enters at SimCentralManager::receive, which looks the peripheral up in
 * connections_ and hands it the message. Attempts wait in queuedAttempts_ and run one at a time,
 * initiating_ naming the one in flight. Apart from the first state report, callbacks are posted to
 * the loop, so state changes before the delegate hears of it.
 */
#include "backends/simulated/sim_central_manager.hpp"

#include <algorithm>

#include "backends/shared/delegate_delivery.hpp"
#include "backends/simulated/att_error.hpp"

namespace nearby::sim {
namespace {

// Reported with each discovery alike; nothing here models distance or signal loss.
constexpr int simulatedRssi = -50;

// Linear search by ==. For shared pointers that compares identity, so two objects describing the
// same handle still count as different.
template <class T>
bool contains(const std::vector<T>& values, const T& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

// ---- Service and characteristic objects -------------------------------------------------------

std::shared_ptr<ble::Service> SimCharacteristic::service() const { return service_.lock(); }

// None means that no discovery has been answered yet, while an empty list means one was answered
// and found nothing. The caller gets a copy, so a later discovery does not change a list it
// already holds.
std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> SimService::characteristics() const {
  if (!characteristics_) return std::nullopt;
  return std::vector<std::shared_ptr<ble::Characteristic>>(characteristics_->begin(), characteristics_->end());
}

// Merges instead of replacing, so discoveries with different filters add up: a reply with A, then
// one with A and B, leaves A, B. An empty reply still creates the list, which moves
// characteristics() from none to empty.
void SimService::addCharacteristics(const std::vector<std::shared_ptr<SimCharacteristic>>& characteristics) {
  if (!characteristics_) characteristics_.emplace();
  for (const auto& characteristic : characteristics) {
    if (!contains(*characteristics_, characteristic)) characteristics_->push_back(characteristic);
  }
}

// ---- SimPeripheral ----------------------------------------------------------------------------

void SimPeripheral::deliver(Callback callback) {
  auto* manager = manager_.get();
  if (!manager) return;
  // The peripheral is held weakly while the callback waits, so a queued callback does not keep it
  // alive. The delegate lookup gives an empty pointer once the manager is gone, which silences
  // callbacks that were queued before its destruction.
  backend::postToDelegate(
      *manager, backend::whileAlive(weak_from_this()),
      [](const SimPeripheral& self) {
        return self.manager_.get() ? self.delegate_ : std::weak_ptr<ble::PeripheralDelegate>();
      },
      [callback = std::move(callback)](ble::PeripheralDelegate& delegate, const std::shared_ptr<SimPeripheral>& self) {
        callback(delegate, self);
      });
}

// Like the other error helpers below, this goes through deliver, so a request that fails at once
// still reports later and never calls the delegate from inside the caller's own call.
void SimPeripheral::deliverServicesError(const char* message) {
  deliver([error = ble::Error{message}](ble::PeripheralDelegate& delegate, const auto& self) {
    delegate.didDiscoverServices(self, error);
  });
}

void SimPeripheral::deliverCharacteristicsError(const std::shared_ptr<ble::Service>& service, const char* message) {
  deliver([service, error = ble::Error{message}](ble::PeripheralDelegate& delegate, const auto& self) {
    delegate.didDiscoverCharacteristics(self, service, error);
  });
}

void SimPeripheral::deliverNotificationError(const std::shared_ptr<ble::Characteristic>& characteristic,
                                             const char* message) {
  deliver([characteristic, error = ble::Error{message}](ble::PeripheralDelegate& delegate, const auto& self) {
    delegate.didUpdateNotificationState(self, characteristic, error);
  });
}

void SimPeripheral::deliverWriteError(const std::shared_ptr<ble::Characteristic>& characteristic, ble::Error error) {
  deliver([characteristic, error = std::move(error)](ble::PeripheralDelegate& delegate, const auto& self) {
    delegate.didWriteValue(self, characteristic, error);
  });
}

// Null for a service of another implementation, and for one that is no longer the object
// registered under its handle. Because opened() empties the table, a service kept from an earlier
// connection is refused even if the new connection uses the same handle number.
std::shared_ptr<SimService> SimPeripheral::own(const std::shared_ptr<ble::Service>& service) const {
  auto simulated = std::dynamic_pointer_cast<SimService>(service);
  if (!simulated) return nullptr;
  return serviceObjects_.holds(simulated->handle(), simulated) ? simulated : nullptr;
}

std::shared_ptr<SimCharacteristic> SimPeripheral::own(
    const std::shared_ptr<ble::Characteristic>& characteristic) const {
  auto simulated = std::dynamic_pointer_cast<SimCharacteristic>(characteristic);
  if (!simulated) return nullptr;
  return characteristicObjects_.holds(simulated->handle(), simulated) ? simulated : nullptr;
}

// Usage is counted before any check, so refused calls count too. The fault is asked for only after
// the connection check, so a call refused as not connected leaves the scripted faults untouched. A
// stall sends nothing and reports nothing: to the caller it looks like a peer that does not
// answer.
void SimPeripheral::discoverServices(const std::vector<Uuid>& services) {
  auto* manager = manager_.get();
  if (!manager) return;
  if (auto* usage = manager->usage()) ++usage->serviceDiscoveries;
  if (!connected()) return deliverServicesError("not connected");
  switch (manager->takeFault(SimOperation::discoverServices)) {
    case SimFault::stall: return;
    case SimFault::failNext:
    case SimFault::failAlways: return deliverServicesError("service discovery failed");
    case SimFault::none: break;
  }
  manager->send(*connection_, DiscoverServicesRequest{services});
}

// None until the first reply on this connection, and again after the next one opens, because
// opened() resets the list. Closing keeps it readable.
std::optional<std::vector<std::shared_ptr<ble::Service>>> SimPeripheral::services() const {
  if (!services_) return std::nullopt;
  return std::vector<std::shared_ptr<ble::Service>>(services_->begin(), services_->end());
}

// Ownership is tested before the handle is used, as a handle only has meaning within the current
// connection. Errors carry the caller's own service object, even when it is unknown here, so the
// delegate can match the failure to its request.
void SimPeripheral::discoverCharacteristics(const std::vector<Uuid>& characteristics,
                                            const std::shared_ptr<ble::Service>& service) {
  auto* manager = manager_.get();
  if (!manager) return;
  if (auto* usage = manager->usage()) ++usage->characteristicDiscoveries;
  if (!connected()) return deliverCharacteristicsError(service, "not connected");
  auto target = own(service);
  if (!target) return deliverCharacteristicsError(service, "unknown service");
  switch (manager->takeFault(SimOperation::discoverCharacteristics)) {
    case SimFault::stall: return;
    case SimFault::failNext:
    case SimFault::failAlways: return deliverCharacteristicsError(service, "characteristic discovery failed");
    case SimFault::none: break;
  }
  manager->send(*connection_, DiscoverCharacteristicsRequest{target->handle(), characteristics});
}

void SimPeripheral::setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& characteristic) {
  auto* manager = manager_.get();
  if (!manager) return;
  if (auto* usage = manager->usage()) ++usage->notifyChanges;
  if (!connected()) return deliverNotificationError(characteristic, "not connected");
  auto target = own(characteristic);
  if (!target) return deliverNotificationError(characteristic, "unknown characteristic");
  // Either property is enough, since the request does not say which of the two is wanted. This is
  // settled locally, without a round trip to the peer.
  if ((target->properties() & (ble::property::notify | ble::property::indicate)) == 0) {
    return deliverNotificationError(characteristic, "characteristic does not notify");
  }
  switch (manager->takeFault(SimOperation::setNotifyValue)) {
    case SimFault::stall: return;
    case SimFault::failNext:
    case SimFault::failAlways: return deliverNotificationError(characteristic, "notification state not changed");
    case SimFault::none: break;
  }
  manager->send(*connection_, NotificationStateRequest{target->handle(), enabled});
}

// One limit serves both write types. It is the value the peripheral gave when it accepted the
// latest connection.
std::size_t SimPeripheral::maximumWriteValueLength(ble::WriteType) const { return maximumWriteLength_; }

void SimPeripheral::writeValue(const Bytes& value, const std::shared_ptr<ble::Characteristic>& characteristic,
                               ble::WriteType type) {
  auto* manager = manager_.get();
  if (!manager) return;
  if (auto* usage = manager->usage()) ++usage->writes;
  // The hook may alter characteristic, offset, value and type, so everything below reads from
  // write and not from the parameters. The checks therefore apply to what would really be sent: a
  // value the hook lengthens past the limit fails as too long.
  RawWrite write{characteristic, 0, value, type};
  manager->applyRawWriteHook(write);
  bool withResponse = write.type == ble::WriteType::withResponse;
  // A write without response is never answered, whatever becomes of it.
  auto fail = [&](const char* message) {
    if (withResponse) deliverWriteError(characteristic, ble::Error{message});
  };
  if (!connected()) return fail("not connected");
  auto target = own(write.characteristic);
  if (!target) return fail("unknown characteristic");
  if (write.value.size() > maximumWriteLength_) return fail("value too long");
  switch (manager->takeFault(SimOperation::writeValue)) {
    case SimFault::stall: return;
    case SimFault::failNext:
    case SimFault::failAlways: return fail("write failed");
    case SimFault::none: break;
  }
  WriteId id = manager->nextWriteId();
  // Stored before sending, so the reply finds its entry. The caller's characteristic is kept and
  // not the one the hook may have substituted, so the callback names the object the caller passed
  // in.
  if (withResponse) pendingWrites_[id] = characteristic;
  manager->send(*connection_, WriteRequest{id, target->handle(), write.offset, std::move(write.value), withResponse});
}

// Without an id the attempt is queued or stalled; with one the medium is working on it.
// Cancellation depends on this difference to decide whether there is anything to disconnect.
void SimPeripheral::connecting(std::optional<ConnectionId> id) {
  state_ = ble::PeripheralState::connecting;
  connection_ = id;
}

// Attribute handles and objects belong to one connection, so all of them are dropped here and the
// delegate has to discover again. Clearing on open and not on close is what keeps the old objects
// usable between two connections.
void SimPeripheral::opened(const ConnectAccept& accept) {
  state_ = ble::PeripheralState::connected;
  maximumWriteLength_ = accept.maximumWriteLength;
  services_.reset();
  serviceObjects_.clear();
  characteristicObjects_.clear();
  pendingWrites_.clear();
}

// Ends an attempt as well as an established link. Writes still waiting for a reply get no callback
// of their own, and a late reply finds no entry. Callers that need the previous state or the
// connection id must read them first.
void SimPeripheral::closed() {
  state_ = ble::PeripheralState::disconnected;
  connection_.reset();
  pendingWrites_.clear();
  // The objects stay readable for callbacks still queued; they simply no longer notify.
  characteristicObjects_.forEach([](auto, const auto& characteristic) { characteristic->setNotifying(false); });
}

void SimPeripheral::receive(const PeripheralMessage& message) {
  std::visit([this](const auto& content) { received(content); }, message);
}

// A handle seen before on this connection yields the same object, so pointers held by the delegate
// stay valid across discoveries. The visible list is replaced, though: after a reply with handles
// 1 and 2, a filtered one with only 2 leaves services() with 2, while 1 stays in the table and is
// still accepted by own().
void SimPeripheral::received(const ServicesReply& reply) {
  std::vector<std::shared_ptr<SimService>> services;
  for (const auto& record : reply.services) {
    services.push_back(serviceObjects_.findOrMake(record.handle, [&] { return std::make_shared<SimService>(record); }));
  }
  services_ = std::move(services);
  deliver(
      [](ble::PeripheralDelegate& delegate, const auto& self) { delegate.didDiscoverServices(self, std::nullopt); });
}

// A reply for a service not in the table is dropped without a callback. An absent list means the
// peer no longer publishes the service and becomes an error; an empty list is a successful
// discovery.
void SimPeripheral::received(const CharacteristicsReply& reply) {
  auto found = serviceObjects_.find(reply.service);
  if (!found) return;
  std::shared_ptr<ble::Service> service = found;
  if (!reply.characteristics) return deliverCharacteristicsError(service, "service no longer available");
  std::vector<std::shared_ptr<SimCharacteristic>> characteristics;
  for (const auto& record : *reply.characteristics) {
    // Reusing the object keeps its value and notifying flag when the same characteristic is
    // discovered again.
    characteristics.push_back(characteristicObjects_.findOrMake(
        record.handle, [&] { return std::make_shared<SimCharacteristic>(record, found); }));
  }
  found->addCharacteristics(characteristics);
  deliver([service](ble::PeripheralDelegate& delegate, const auto& self) {
    delegate.didDiscoverCharacteristics(self, service, std::nullopt);
  });
}

// The flag changes as the reply arrives, not when the callback runs, so a notification right
// behind the reply already passes the check in received(Notification). A refusal leaves the flag
// as it was.
void SimPeripheral::received(const NotificationStateReply& reply) {
  auto found = characteristicObjects_.find(reply.characteristic);
  if (!found) return;
  std::shared_ptr<ble::Characteristic> characteristic = found;
  if (!reply.accepted) return deliverNotificationError(characteristic, "notification state not changed");
  found->setNotifying(reply.enabled);
  deliver([characteristic](ble::PeripheralDelegate& delegate, const auto& self) {
    delegate.didUpdateNotificationState(self, characteristic, std::nullopt);
  });
}

// Each id is answered once: its entry is removed here, so a repeated reply is ignored, as is one
// for a write without response, which was never entered.
void SimPeripheral::received(const WriteReply& reply) {
  auto pending = pendingWrites_.find(reply.id);
  if (pending == pendingWrites_.end()) return;
  auto characteristic = std::move(pending->second);
  pendingWrites_.erase(pending);
  if (reply.attResult != 0) return deliverWriteError(characteristic, attError(reply.attResult));
  deliver([characteristic](ble::PeripheralDelegate& delegate, const auto& self) {
    delegate.didWriteValue(self, characteristic, std::nullopt);
  });
}

// Whether to notify is decided on arrival. A notification already queued is still delivered if
// notifications are switched off or the link closes before its callback runs.
void SimPeripheral::received(const Notification& notification) {
  auto found = characteristicObjects_.find(notification.characteristic);
  if (!found || !found->isNotifying()) return;
  // The value is set as the callback runs, so each callback reads its own value even when
  // several notifications are queued.
  deliver([characteristic = found, value = notification.value](ble::PeripheralDelegate& delegate, const auto& self) {
    characteristic->setValue(value);
    delegate.didUpdateValue(self, characteristic, std::nullopt);
  });
}

// Nothing to do before services have been discovered, as the delegate knows none that could
// vanish. Removed services leave the visible list but stay in serviceObjects_, so a later
// characteristic discovery on one still goes to the peer and can come back as no longer available.
void SimPeripheral::received(const ServicesInvalidated& invalidated) {
  if (!services_) return;
  std::vector<std::shared_ptr<ble::Service>> gone;
  std::erase_if(*services_, [&](const std::shared_ptr<SimService>& service) {
    bool removed = contains(invalidated.services, service->handle());
    if (removed) gone.push_back(service);
    return removed;
  });
  if (gone.empty()) return;
  // Without this, characteristics of a removed service would still count as notifying and let late
  // notifications through.
  characteristicObjects_.forEach([&](auto, const auto& characteristic) {
    if (contains(gone, characteristic->service())) characteristic->setNotifying(false);
  });
  deliver([gone](ble::PeripheralDelegate& delegate, const auto& self) { delegate.didModifyServices(self, gone); });
}

// ---- SimCentralManager ------------------------------------------------------------------------

SimCentralManager::SimCentralManager(MainLoop& loop, WeakRef<SimHostContext> host,
                                     std::weak_ptr<ble::CentralManagerDelegate> delegate)
    : loop_(loop), host_(std::move(host)), delegate_(std::move(delegate)) {
  // Posted so that the delegate is not called before the constructor has returned. The weak
  // reference covers a manager destroyed before the loop gets to this.
  loop_.post([self = anchor_.ref()] {
    if (auto* manager = self.get()) manager->reportInitialState();
  });
}

// The anchor is released first, so posted work and surviving peripherals find no manager from here
// on. Peers are still told, which needs the host, but no callbacks are made.
SimCentralManager::~SimCentralManager() {
  anchor_.release();
  endConnections(true, false);
  if (auto* host = host_.get()) host->managerGone(*this);
}

// Runs from the loop, so it may call the delegate directly. If the host has already gone, the
// delegate is told the initial state.
void SimCentralManager::reportInitialState() {
  stateReported_ = true;
  if (auto* host = host_.get()) state_ = host->centralState();
  if (auto delegate = delegate_.lock()) delegate->didUpdateState(*this);
}

void SimCentralManager::powerChanged() {
  auto* host = host_.get();
  // Until the first report the manager is still `unknown`; that report carries the latest state.
  if (!host || !stateReported_ || host->centralState() == state_) return;
  // Must be read before state_ is overwritten. Only a change away from poweredOn ends the scan and
  // the connections; moving between two other states is just reported.
  bool leavingPower = state_ == ble::ManagerState::poweredOn;
  state_ = host->centralState();
  deliver(
      [](ble::CentralManagerDelegate& delegate, ble::CentralManager& manager) { delegate.didUpdateState(manager); });
  if (!leavingPower) return;
  scanning_ = false;
  // Comes after the state callback was posted, so the delegate hears of the power change before
  // the failures and disconnects it causes.
  endConnections(true, true);
}

// The host reference is dropped last, because telling the peers goes through its medium.
// Afterwards scans are ignored and connects fail, while the peripheral objects remain.
void SimCentralManager::detach(bool tellPeers) {
  endConnections(tellPeers, false);
  scanning_ = false;
  host_ = {};
}

void SimCentralManager::endConnections(bool tellPeers, bool withCallbacks) {
  auto* host = host_.get();
  peripherals_.forEach([&](const HostAddress&, const std::shared_ptr<SimPeripheral>& peripheral) {
    // State and connection id are taken before closed() wipes them: the state picks between a
    // failure and a disconnect callback, and the id tells the medium which link to drop. Queued
    // and stalled attempts have no id, so no peer is told about them.
    auto before = peripheral->state();
    if (before == ble::PeripheralState::disconnected) return;
    if (tellPeers && host && peripheral->connection()) host->medium().disconnect(*peripheral->connection());
    peripheral->closed();
    if (!withCallbacks) return;
    if (before == ble::PeripheralState::connecting) {
      deliverFailure(peripheral, "powered off");
    } else {
      deliverDisconnect(peripheral, before == ble::PeripheralState::disconnecting
                                        ? ble::OptionalError{}
                                        : ble::OptionalError{ble::Error{"powered off"}});
    }
  });
  // With the ids forgotten, the medium's own connectionClosed for these links finds no entry, so
  // no second callback follows.
  connections_.clear();
  queuedAttempts_.clear();
  initiating_.reset();
}

std::shared_ptr<ble::Peripheral> SimCentralManager::peripheralFor(const HostAddress& remote) const {
  return peripherals_.find(remote);
}

SimUsage* SimCentralManager::usage() {
  auto* host = host_.get();
  return host ? &host->usageCounters() : nullptr;
}

// Without a host there are no scripted faults, and send() below then drops the message silently.
SimFault SimCentralManager::takeFault(SimOperation operation) {
  auto* host = host_.get();
  return host ? host->takeFault(operation) : SimFault::none;
}

void SimCentralManager::applyRawWriteHook(RawWrite& write) {
  if (auto* host = host_.get()) host->applyRawWriteHook(write);
}

void SimCentralManager::send(ConnectionId id, CentralMessage message) {
  if (auto* host = host_.get()) host->medium().send(id, std::move(message));
}

void SimCentralManager::deliver(Callback callback) {
  // Manager and delegate are passed as lookups, not as pointers, so a queued callback does not
  // depend on either still being there.
  backend::postToDelegate(
      loop_, [self = anchor_.ref()] { return self.get(); },
      [](const SimCentralManager& manager) { return manager.delegate_; },
      [callback = std::move(callback)](ble::CentralManagerDelegate& delegate, SimCentralManager* manager) {
        callback(delegate, *manager);
      });
}

void SimCentralManager::deliverFailure(const std::shared_ptr<ble::Peripheral>& peripheral, const char* message) {
  deliver(
      [peripheral, error = ble::Error{message}](ble::CentralManagerDelegate& delegate, ble::CentralManager& manager) {
        delegate.didFailToConnect(manager, peripheral, error);
      });
}

// An empty error marks a disconnect this side asked for; anything else is a link lost or powered
// off.
void SimCentralManager::deliverDisconnect(const std::shared_ptr<ble::Peripheral>& peripheral,
                                          ble::OptionalError error) {
  deliver([peripheral, error = std::move(error)](ble::CentralManagerDelegate& delegate, ble::CentralManager& manager) {
    delegate.didDisconnect(manager, peripheral, error);
  });
}

// Accepts only the very object this manager holds for that address. A peripheral from another
// manager is refused even if it stands for the same host.
std::shared_ptr<SimPeripheral> SimCentralManager::own(const std::shared_ptr<ble::Peripheral>& peripheral) const {
  auto simulated = std::dynamic_pointer_cast<SimPeripheral>(peripheral);
  if (!simulated) return nullptr;
  return peripherals_.holds(simulated->remote(), simulated) ? simulated : nullptr;
}

// One object per address, kept across scans and connections, so the delegate can compare pointers
// to recognise a peer. The remote address stands in as identifier when no host is there to supply
// one.
std::shared_ptr<SimPeripheral> SimCentralManager::peripheralObject(const HostAddress& remote) {
  return peripherals_.findOrMake(remote, [&] {
    auto* host = host_.get();
    return std::make_shared<SimPeripheral>(anchor_.ref(), remote, host ? host->peerIdentifier(remote) : remote);
  });
}

// A call that is ignored for lack of power leaves the previous settings alone. Calling it during a
// scan restarts it: the new filter replaces the old one, and hosts already reported are reported
// once more.
void SimCentralManager::scanForPeripherals(const std::vector<Uuid>& services, ble::ScanOptions options) {
  if (auto* counters = usage()) ++counters->scans;
  if (state_ != ble::ManagerState::poweredOn || !host_.get()) return;
  scanning_ = true;
  scanFilter_ = services;
  allowDuplicates_ = options.allowDuplicates;
  reportedThisScan_.clear();
}

// Discoveries already posted are still delivered.
void SimCentralManager::stopScan() {
  if (auto* counters = usage()) ++counters->scanStops;
  scanning_ = false;
}

void SimCentralManager::connect(const std::shared_ptr<ble::Peripheral>& peripheral) {
  if (auto* counters = usage()) ++counters->connects;
  auto target = own(peripheral);
  if (!target) return deliverFailure(peripheral, "unknown peripheral");
  // Asking again while an attempt or a connection exists changes nothing.
  if (target->state() != ble::PeripheralState::disconnected) return;
  auto* host = host_.get();
  if (!host || state_ != ble::ManagerState::poweredOn) return deliverFailure(peripheral, "not powered on");
  switch (host->takeFault(SimOperation::connect)) {
    // A stalled attempt is marked connecting but never queued, so it does not hold up others. It
    // stays that way until it is cancelled or the connections are ended.
    case SimFault::stall: return target->connecting(std::nullopt);
    case SimFault::failNext:
    case SimFault::failAlways: return deliverFailure(peripheral, "connection failed");
    case SimFault::none: break;
  }
  target->connecting(std::nullopt);
  queuedAttempts_.push_back(target);
  initiateNext();
}

// Starts at most one attempt, since setting initiating_ ends the loop. Entries that were cancelled
// or that hit the connection limit do not take the slot, so the loop moves on to the next one.
void SimCentralManager::initiateNext() {
  auto* host = host_.get();
  while (host && !initiating_ && !queuedAttempts_.empty()) {
    auto target = std::move(queuedAttempts_.front());
    queuedAttempts_.pop_front();
    // Cancelled while it waited.
    if (target->state() != ble::PeripheralState::connecting || target->connection()) continue;
    if (host->atConnectionLimit()) {
      // Back to disconnected, so that the delegate may call connect again from the failure
      // callback.
      target->closed();
      deliverFailure(target, "connection limit exceeded");
      continue;
    }
    ConnectionId id = host->medium().connect(host->address(), target->remote(),
                                             ConnectRequest{host->maximumUpdateLength()});
    // The medium may have answered at once; its answer is posted, so the attempt is still ours.
    connections_[id] = target;
    target->connecting(id);
    initiating_ = id;
  }
}

// Only the attempt in flight frees the slot. If link 4 closes while attempt 7 is under way, 4
// differs from initiating_ and nothing happens. A connect() made before the posted task runs may
// start the next attempt itself; the task then finds the slot taken and does nothing.
void SimCentralManager::initiatorDone(ConnectionId id) {
  if (initiating_ != id) return;
  initiating_.reset();
  // Posted, so that the callback that ended the attempt comes first.
  loop_.post([self = anchor_.ref()] {
    if (auto* manager = self.get()) manager->initiateNext();
  });
}

void SimCentralManager::cancelPeripheralConnection(const std::shared_ptr<ble::Peripheral>& peripheral) {
  if (auto* counters = usage()) ++counters->cancels;
  auto target = own(peripheral);
  // An unknown peripheral counts as disconnected, so it takes the last branch and target is not
  // dereferenced.
  auto state = target ? target->state() : ble::PeripheralState::disconnected;
  auto* host = host_.get();
  switch (state) {
    case ble::PeripheralState::connecting:
      if (auto id = target->connection()) {
        // The entry goes first, so an open, failure or close the medium still delivers for this id
        // is ignored and the delegate hears only of the cancellation.
        connections_.erase(*id);
        if (host) host->medium().disconnect(*id);
        initiatorDone(*id);
      } else {
        std::erase(queuedAttempts_, target);
      }
      target->closed();
      return deliverFailure(peripheral, "connection cancelled");
    case ble::PeripheralState::connected:
      if (host) {
        // The disconnect callback follows once the link is down.
        target->closing();
        host->medium().disconnect(*target->connection());
        return;
      }
      // With no host there is no medium to confirm the close, so the link is ended here. In the
      // branch above the entry stays in connections_, because connectionClosed needs it to find
      // the peripheral.
      connections_.erase(*target->connection());
      target->closed();
      return deliverDisconnect(peripheral, std::nullopt);
    case ble::PeripheralState::disconnecting:
    case ble::PeripheralState::disconnected:
      // Every cancellation is answered, also when no link exists.
      return deliverDisconnect(peripheral, std::nullopt);
  }
}

void SimCentralManager::advertisementReceived(const HostAddress& from, const ble::AdvertisementData& data) {
  if (!scanning_ || state_ != ble::ManagerState::poweredOn) return;
  // One match between advertised and wanted UUIDs is enough, and an empty filter accepts
  // everything. The filter is tested before the host is marked as reported, so an advertisement
  // that does not match leaves a later matching one from the same host free to be reported.
  if (!scanFilter_.empty() && std::none_of(data.serviceUuids.begin(), data.serviceUuids.end(),
                                           [this](const Uuid& uuid) { return contains(scanFilter_, uuid); })) {
    return;
  }
  if (!allowDuplicates_ && !reportedThisScan_.insert(from).second) return;
  auto peripheral = peripheralObject(from);
  deliver([peripheral, data](ble::CentralManagerDelegate& delegate, ble::CentralManager& manager) {
    delegate.didDiscover(manager, peripheral, data, simulatedRssi);
  });
}

// The entry stays for the life of the link. An id that was cancelled meanwhile has none, so a late
// acceptance cannot revive it.
void SimCentralManager::connectionOpened(ConnectionId id, const ConnectAccept& accept) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  auto peripheral = found->second;
  // The next attempt starts in a later turn of the loop, so a limit failure it posts lands behind
  // the didConnect posted below.
  initiatorDone(id);
  peripheral->opened(accept);
  deliver([peripheral](ble::CentralManagerDelegate& delegate, ble::CentralManager& manager) {
    delegate.didConnect(manager, peripheral);
  });
}

void SimCentralManager::connectionFailed(ConnectionId id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  // Copied out before the erase, which invalidates found and drops the map's reference.
  auto peripheral = found->second;
  connections_.erase(found);
  initiatorDone(id);
  peripheral->closed();
  deliverFailure(peripheral, "peer not reachable");
}

// Also serves an attempt whose link went down before it opened, which is reported as a failed
// connection because the delegate never saw didConnect.
void SimCentralManager::connectionClosed(ConnectionId id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  auto peripheral = found->second;
  connections_.erase(found);
  initiatorDone(id);
  auto before = peripheral->state();
  peripheral->closed();
  if (before == ble::PeripheralState::connecting) return deliverFailure(peripheral, "connection lost");
  // A close this side asked for is the answer to the cancellation, not an error.
  deliverDisconnect(peripheral, before == ble::PeripheralState::disconnecting
                                    ? ble::OptionalError{}
                                    : ble::OptionalError{ble::Error{"connection lost"}});
}

// Messages for ids already forgotten are dropped. A link that is being closed keeps its entry, so
// replies arriving before the close are still handled.
void SimCentralManager::receive(ConnectionId id, const PeripheralMessage& message) {
  auto found = connections_.find(id);
  if (found != connections_.end()) found->second->receive(message);
}

}  // namespace nearby::sim
