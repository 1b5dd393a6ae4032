#include "radio/nearby_apple_radio.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/hex.hpp"

namespace nearby {
namespace {

constexpr double exchangeLifetime = 12.0;       // a subscriber's step, a request, a link
constexpr double challengeInterval = 2.0;       // between accepted challenges of one central
constexpr double requestTimeRetention = 60.0;
constexpr double attemptInterval = 20.0;        // between connection attempts to one device
constexpr double sweepInterval = 2.0;
constexpr std::size_t maximumSubscribers = 16;
constexpr std::size_t maximumRequestTimes = 64;
constexpr std::size_t maximumDevices = 64;
constexpr std::size_t maximumLinks = 8;
constexpr std::size_t maximumExchanges = 64;
constexpr std::size_t maximumChallengeFrameBytes = 20;

Uuid gattId(std::string_view text) { return *Uuid::parse(text); }

}  // namespace

const Uuid NearbyAppleRadio::serviceId = gattId("8BD02D79-B379-4942-8DA6-15B6F14AFA20");
const Uuid NearbyAppleRadio::requestId = gattId("8BD02D79-B379-4942-8DA6-15B6F14AFA21");
const Uuid NearbyAppleRadio::responseId = gattId("8BD02D79-B379-4942-8DA6-15B6F14AFA22");

NearbyAppleRadio::NearbyAppleRadio(Uuid owner, bool active, EmitCallback emit, RadioContext context)
    : owner_(owner),
      token_(Uuid::random(context.random).text()),
      emit_(std::move(emit)),
      context_(context),
      activity_(active),
      self_(this, [](NearbyAppleRadio*) {}) {}

// self_ is declared last, so it expires first: no callback or timer tick can reach the radio
// while its other fields are being released.
NearbyAppleRadio::~NearbyAppleRadio() = default;

bool NearbyAppleRadio::ready() const {
  if (!activity_.active()) return false;
  if (activity_.scan && !(central_ && central_->state() == ble::ManagerState::poweredOn)) return false;
  if (activity_.advertise && !(peripheral_ && peripheral_->state() == ble::ManagerState::poweredOn)) {
    return false;
  }
  return true;
}

void NearbyAppleRadio::configure(bool advertise, bool scan) {
  if (activity_.closed) return;
  activity_.configure(advertise, scan);
  reconcile();
}

void NearbyAppleRadio::setActive(bool active) {
  if (activity_.closed) return;
  activity_.setActive(active);
  reconcile();
}

void NearbyAppleRadio::close() {
  if (activity_.closed) return;
  activity_.close();
  reconcile();
  if (central_) central_->setDelegate({});
  if (peripheral_) peripheral_->setDelegate({});
}

void NearbyAppleRadio::event(const std::string& name, JsonObject fields) {
  fields["token"] = token_;
  emit_(name, std::move(fields));
}

// ---- Reconciliation --------------------------------------------------------------------------

void NearbyAppleRadio::reconcile() {
  const ble::ManagerOptions noPowerAlert{.showPowerAlert = false};
  if (activity_.requiresCentral() && !central_) {
    central_ = context_.platform.makeCentralManager(self_, noPowerAlert);
  }
  if (activity_.requiresPeripheral() && !peripheral_) {
    peripheral_ = context_.platform.makePeripheralManager(self_, noPowerAlert);
  }

  // The parent may close the radio from inside any event raised here; that close has reconciled
  // already, and this pass must not go on with what it had computed before.
  const bool wasClosed = activity_.closed;
  const bool isReady = ready();
  if (available_ != isReady) {
    available_ = isReady;
    event("onNearbyState", {{"available", isReady}});
    if (activity_.closed != wasClosed) return;
  }

  if (isReady && activity_.advertise) {
    if (!service_ && peripheral_) publish();
  } else {
    stopPublication();
  }

  if (isReady && activity_.scan && central_) {
    if (!central_->isScanning()) {
      central_->scanForPeripherals({serviceId}, ble::ScanOptions{.allowDuplicates = true});
    }
  } else {
    tearDownCentral();
    if (activity_.closed != wasClosed) return;
  }

  if (!isReady) {
    timer_.reset();
    return;
  }
  if (!timer_) {
    // Started once and never rescheduled, so reconciliation does not disturb the rhythm.
    std::weak_ptr<NearbyAppleRadio> radio = self_;
    timer_ = context_.loop.startTimer(sweepInterval, true, [radio] {
      if (auto alive = radio.lock()) alive->sweep();
    });
  }
}

void NearbyAppleRadio::publish() {
  requestCharacteristic_ = std::make_shared<ble::MutableCharacteristic>(
      requestId, ble::property::write, ble::permission::writeable);
  response_ = std::make_shared<ble::MutableCharacteristic>(responseId, ble::property::notify,
                                                           ble::permission::readable);
  service_ = std::make_shared<ble::MutableService>(serviceId, true);
  service_->setCharacteristics({requestCharacteristic_, response_});
  // A service withdrawn while the manager was off is still in its database: one identity service.
  if (std::exchange(servicesLeftPublished_, false)) peripheral_->removeAllServices();
  // Advertising starts only once the platform confirms the service.
  peripheral_->addService(service_);
}

void NearbyAppleRadio::stopPublication() {
  if (peripheral_ && peripheral_->isAdvertising()) peripheral_->stopAdvertising();
  if (service_ && peripheral_) {
    // CoreBluetooth keeps its service database while powered off and ignores calls made then:
    // the withdrawal waits until the manager can take it, before the next addition.
    if (peripheral_->state() == ble::ManagerState::poweredOn) {
      peripheral_->removeAllServices();
    } else {
      servicesLeftPublished_ = true;
    }
  }
  service_.reset();
  requestCharacteristic_.reset();
  response_.reset();
  requests_.clear();
  subscribers_.clear();
  requestTimes_.clear();
}

void NearbyAppleRadio::tearDownCentral() {
  if (central_ && central_->isScanning()) central_->stopScan();
  auto links = std::move(links_);
  links_.clear();
  for (auto& [key, link] : links) {
    link->peripheral->setDelegate({});
    if (central_) central_->cancelPeripheralConnection(link->peripheral);
  }
  auto devices = std::move(devices_);
  devices_.clear();
  for (auto& [key, device] : devices) {
    if (device->observation.withdraw()) event("onNearbyLost", {{"deviceId", device->id}});
  }
}

void NearbyAppleRadio::didUpdateState(ble::CentralManager&) {
  if (!activity_.closed) reconcile();
}

void NearbyAppleRadio::didUpdateState(ble::PeripheralManager&) {
  if (!activity_.closed) reconcile();
}

void NearbyAppleRadio::didAddService(ble::PeripheralManager& manager,
                                     const std::shared_ptr<ble::MutableService>& service,
                                     const ble::OptionalError& error) {
  if (activity_.closed || !ready() || !activity_.advertise) return;
  // A confirmation of a service withdrawn in the meantime refers to another object.
  if (!service_ || service.get() != service_.get()) return;
  if (error) {
    stopPublication();
    return;
  }
  manager.startAdvertising(ble::AdvertisementData{.serviceUuids = {serviceId}});
}

// ---- Identity service, server side -----------------------------------------------------------

void NearbyAppleRadio::didSubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>& central,
                                    const std::shared_ptr<ble::MutableCharacteristic>& characteristic) {
  if (!ready() || !activity_.advertise || !response_ || characteristic.get() != response_.get()) return;
  const Uuid key = central->identifier();
  if (subscribers_.contains(key) || subscribers_.size() >= maximumSubscribers) return;
  subscribers_.emplace(key, std::make_shared<Subscriber>(central));
}

void NearbyAppleRadio::didUnsubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>& central,
                                      const std::shared_ptr<ble::MutableCharacteristic>& characteristic) {
  if (!response_ || characteristic.get() != response_.get()) return;
  auto entry = subscribers_.find(central->identifier());
  if (entry == subscribers_.end()) return;
  auto subscriber = std::move(entry->second);
  subscribers_.erase(entry);
  reset(*subscriber);
}

void NearbyAppleRadio::reset(Subscriber& subscriber) {
  if (subscriber.requestId) requests_.erase(*subscriber.requestId);
  subscriber.requestId.reset();
  subscriber.writer.reset();
  subscriber.reader.reset();
  subscriber.deadline = 0;
}

void NearbyAppleRadio::didReceiveWriteRequests(ble::PeripheralManager& manager,
                                               const std::vector<std::shared_ptr<ble::AttRequest>>& requests) {
  if (requests.empty()) return;
  if (!ready() || !activity_.advertise) {
    manager.respond(requests.front(), ble::AttResult::writeNotPermitted);
    return;
  }

  const double time = now();
  std::vector<std::pair<std::shared_ptr<Subscriber>, Bytes>> completed;
  const bool accepted = std::all_of(requests.begin(), requests.end(), [&](const auto& request) {
    return acceptWrite(*request, time, completed);
  });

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
    std::string id = Uuid::random(context_.random).text();
    subscriber->requestId = id;
    subscriber->deadline = time + exchangeLifetime;
    std::string challengeText = hex(challenge);
    requests_.insert_or_assign(
        id, IdentityRequest{subscriber->central->identifier(), std::move(challenge), time + exchangeLifetime});
    event("onNearbyIdentityRequest", {{"id", id}, {"challenge", std::move(challengeText)}});
    if (activity_.closed) return;  // closed from inside the event: the tables are gone
  }
}

// One write of a batch; false fails the whole batch.
bool NearbyAppleRadio::acceptWrite(const ble::AttRequest& request, double time,
                                   std::vector<std::pair<std::shared_ptr<Subscriber>, Bytes>>& completed) {
  if (!requestCharacteristic_ || request.characteristic.get() != requestCharacteristic_.get()) return false;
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

bool NearbyAppleRadio::respond(const std::string& requestId, const std::optional<std::string>& payload) {
  if (!ready() || !activity_.advertise) return false;
  auto entry = requests_.find(requestId);
  if (entry == requests_.end()) return false;
  IdentityRequest request = std::move(entry->second);
  requests_.erase(entry);

  const double time = now();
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

void NearbyAppleRadio::drainNotifications() {
  if (!ready() || !activity_.advertise || !response_ || !peripheral_) return;
  for (auto& [key, subscriber] : subscribers_) {
    while (subscriber->writer) {
      auto frame = subscriber->writer->frame();
      if (!frame) {
        subscriber->writer.reset();
        subscriber->deadline = 0;
        break;
      }
      // A refused frame stays current and is offered first when the platform is ready again.
      if (!peripheral_->updateValue(*frame, response_, {subscriber->central})) return;
      subscriber->writer->accepted();
    }
  }
}

void NearbyAppleRadio::isReadyToUpdateSubscribers(ble::PeripheralManager&) { drainNotifications(); }

// ---- Peer discovery and links ----------------------------------------------------------------

void NearbyAppleRadio::didDiscover(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral,
                                   const ble::AdvertisementData&, int) {
  if (!ready() || !activity_.scan) return;
  const double time = now();
  const Uuid key = peripheral->identifier();

  std::shared_ptr<Device> device;
  if (auto entry = devices_.find(key); entry != devices_.end()) {
    device = entry->second;
    device->seen = time;
  } else {
    if (devices_.size() >= maximumDevices) return;
    device = std::make_shared<Device>();
    device->id = Uuid::random(context_.random).text();
    device->seen = time;
    devices_.emplace(key, device);
  }

  if (links_.contains(key) || links_.size() >= maximumLinks) return;
  if (!(time >= device->nextAttempt)) return;
  if (peripheral->state() != ble::PeripheralState::disconnected) return;

  device->nextAttempt = time + attemptInterval;
  auto link = std::make_unique<Link>();
  link->peripheral = peripheral;
  link->device = device;
  link->deadline = time + exchangeLifetime;
  links_.emplace(key, std::move(link));
  peripheral->setDelegate(self_);
  manager.connect(peripheral);
}

void NearbyAppleRadio::didConnect(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral) {
  if (!activeLink(*peripheral)) {
    manager.cancelPeripheralConnection(peripheral);
    return;
  }
  peripheral->discoverServices({serviceId});
}

void NearbyAppleRadio::didFailToConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral,
                                        const ble::OptionalError&) {
  disconnected(peripheral);
}

void NearbyAppleRadio::didDisconnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral,
                                     const ble::OptionalError&) {
  disconnected(peripheral);
}

NearbyAppleRadio::Link* NearbyAppleRadio::activeLink(const ble::Peripheral& peripheral) {
  if (!ready() || !activity_.scan) return nullptr;
  auto entry = links_.find(peripheral.identifier());
  if (entry == links_.end()) return nullptr;
  Link& link = *entry->second;
  if (link.peripheral.get() != &peripheral || link.finished) return nullptr;
  return &link;
}

void NearbyAppleRadio::disconnected(const std::shared_ptr<ble::Peripheral>& peripheral) {
  auto entry = links_.find(peripheral->identifier());
  if (entry == links_.end() || entry->second->peripheral.get() != peripheral.get()) return;
  links_.erase(entry);
  peripheral->setDelegate({});
}

void NearbyAppleRadio::finish(Link& link) {
  if (link.finished) return;
  link.finished = true;
  link.exchanges.clear();
  // The link stays in the table until the platform reports the disconnect.
  if (central_) central_->cancelPeripheralConnection(link.peripheral);
}

void NearbyAppleRadio::didModifyServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                                         const std::vector<std::shared_ptr<ble::Service>>& invalidated) {
  Link* link = activeLink(*peripheral);
  if (!link) return;
  for (const auto& service : invalidated) {
    auto entry = link->exchanges.find(service.get());
    if (entry == link->exchanges.end() || entry->second->service.get() != service.get()) continue;
    auto ending = entry->second;
    finish(ending, *link);
  }
}

// ---- Identity exchange, client side ----------------------------------------------------------

std::shared_ptr<NearbyAppleRadio::Exchange> NearbyAppleRadio::exchange(const ble::Characteristic& characteristic,
                                                                       Link& link) {
  auto service = characteristic.service();
  if (!service) return nullptr;
  auto entry = link.exchanges.find(service.get());
  if (entry == link.exchanges.end() || entry->second->service.get() != service.get()) return nullptr;
  return entry->second;
}

void NearbyAppleRadio::finish(const std::shared_ptr<Exchange>& ending, Link& link) {
  auto entry = link.exchanges.find(ending->service.get());
  if (entry == link.exchanges.end() || entry->second != ending) return;
  link.exchanges.erase(entry);
  ending->writer.reset();
  ending->reader.reset();
  ending->challenge.clear();
  if (ending->response && ending->response->isNotifying()) {
    link.peripheral->setNotifyValue(false, ending->response);
  }
  if (link.exchanges.empty()) finish(link);
}

void NearbyAppleRadio::didDiscoverServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                                           const ble::OptionalError& error) {
  Link* link = activeLink(*peripheral);
  if (!link || link->discoveredServices) return;
  link->discoveredServices = true;
  if (error) {
    finish(*link);
    return;
  }

  std::vector<std::shared_ptr<ble::Service>> kept;
  for (const auto& service : peripheral->services().value_or(std::vector<std::shared_ptr<ble::Service>>{})) {
    if (kept.size() == maximumExchanges) break;
    if (!service || service->uuid() != serviceId) continue;
    link->exchanges.insert_or_assign(service.get(), std::make_shared<Exchange>(service));
    kept.push_back(service);
  }
  if (link->exchanges.empty()) {
    finish(*link);
    return;
  }
  // In the platform's order rather than the table's, which follows memory addresses: the same
  // run then asks, and challenges, in the same order every time.
  for (auto service = kept.begin(); service != kept.end(); ++service) {
    if (std::find(kept.begin(), service, *service) != service) continue;  // listed twice, asked once
    link->peripheral->discoverCharacteristics({requestId, responseId}, *service);
  }
}

void NearbyAppleRadio::didDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>& peripheral,
                                                  const std::shared_ptr<ble::Service>& service,
                                                  const ble::OptionalError& error) {
  Link* link = activeLink(*peripheral);
  if (!link) return;
  auto entry = link->exchanges.find(service.get());
  if (entry == link->exchanges.end()) return;
  auto current = entry->second;
  if (current->service.get() != service.get() || current->request || current->response) return;
  if (error) {
    finish(current, *link);
    return;
  }

  auto characteristics = service->characteristics();
  if (!characteristics) {
    finish(current, *link);
    return;
  }
  auto firstWith = [&](const Uuid& uuid, std::uint8_t property) -> std::shared_ptr<ble::Characteristic> {
    for (const auto& characteristic : *characteristics) {
      if (characteristic && characteristic->uuid() == uuid && (characteristic->properties() & property)) {
        return characteristic;
      }
    }
    return nullptr;
  };
  auto request = firstWith(requestId, ble::property::write);
  auto response = request ? firstWith(responseId, ble::property::notify) : nullptr;
  if (!request || !response) {
    finish(current, *link);
    return;
  }
  current->request = std::move(request);
  current->response = response;
  link->peripheral->setNotifyValue(true, response);
}

void NearbyAppleRadio::didUpdateNotificationState(const std::shared_ptr<ble::Peripheral>& peripheral,
                                                  const std::shared_ptr<ble::Characteristic>& characteristic,
                                                  const ble::OptionalError& error) {
  Link* link = activeLink(*peripheral);
  if (!link) return;
  auto current = exchange(*characteristic, *link);
  if (!current || characteristic.get() != current->response.get()) return;
  if (error || !characteristic->isNotifying() || !current->request) {
    finish(current, *link);
    return;
  }
  // A repeated confirmation never produces a second challenge.
  if (!current->challenge.empty()) return;

  Bytes challenge(NearbyPacket::challengeBytes);
  if (!context_.random(challenge)) {
    finish(current, *link);
    return;
  }
  const std::size_t mtu = std::min(link->peripheral->maximumWriteValueLength(ble::WriteType::withResponse),
                                   maximumChallengeFrameBytes);
  auto writer = NearbyPacket::Writer::make(challenge, mtu);
  if (!writer) {
    finish(current, *link);
    return;
  }
  current->challenge = std::move(challenge);
  current->writer = std::move(writer);
  if (!current->awaitingWrite) writeNextFrame(*current, *link);
}

// Exactly one challenge frame is outstanding at a time.
void NearbyAppleRadio::writeNextFrame(Exchange& current, Link& link) {
  if (!current.writer) return;
  auto frame = current.writer->frame();
  if (!frame) return;
  current.awaitingWrite = true;
  link.peripheral->writeValue(*frame, current.request, ble::WriteType::withResponse);
}

void NearbyAppleRadio::didWriteValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                                     const std::shared_ptr<ble::Characteristic>& characteristic,
                                     const ble::OptionalError& error) {
  Link* link = activeLink(*peripheral);
  if (!link) return;
  auto current = exchange(*characteristic, *link);
  if (!current || characteristic.get() != current->request.get() || !current->awaitingWrite) return;
  if (error) {
    finish(current, *link);
    return;
  }
  current->awaitingWrite = false;
  if (current->writer) current->writer->accepted();
  writeNextFrame(*current, *link);
}

void NearbyAppleRadio::didUpdateValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                                      const std::shared_ptr<ble::Characteristic>& characteristic,
                                      const ble::OptionalError& error) {
  Link* link = activeLink(*peripheral);
  if (!link) return;
  auto current = exchange(*characteristic, *link);
  if (!current || characteristic.get() != current->response.get()) return;
  auto value = characteristic->value();
  if (error || current->challenge.empty() || !value) {
    finish(current, *link);
    return;
  }

  auto result = current->reader.receive(*value);
  if (std::holds_alternative<std::monostate>(result)) return;
  if (std::holds_alternative<NearbyPacket::Failure>(result)) {
    finish(current, *link);
    return;
  }
  auto proof = NearbyPacket::proof(std::get<Bytes>(result), current->challenge);
  if (!proof) {
    finish(current, *link);
    return;
  }
  link->device->observation.confirm(now());
  event("onNearbyIdentity",
        {{"deviceId", link->device->id}, {"challenge", hex(current->challenge)}, {"payload", std::move(*proof)}});
  // The parent may have closed the radio from inside the event, and the link went with it.
  if (Link* still = activeLink(*peripheral)) finish(current, *still);
}

// ---- Periodic sweep --------------------------------------------------------------------------

void NearbyAppleRadio::sweep() {
  if (!ready()) {
    reconcile();
    return;
  }
  const double time = now();

  // Cancelling is asynchronous, so finishing links does not change the table being walked.
  for (auto& [key, link] : links_) {
    if (!link->finished && time >= link->deadline) finish(*link);
  }

  // Walks a copy: the parent may close the radio from inside an event, which empties the table.
  std::vector<std::shared_ptr<Device>> present;
  for (const auto& [key, device] : devices_) present.push_back(device);
  for (const auto& device : present) {
    if (device->observation.expire(time)) event("onNearbyLost", {{"deviceId", device->id}});
    if (activity_.closed) return;  // the close reported every other published device
  }

  // A device the parent still holds as present is reported lost as it is forgotten: a later
  // discovery makes a new record with a new id, so nothing else would ever end the old one.
  std::vector<Uuid> forgotten;
  for (const auto& [key, device] : devices_) {
    if (time - device->seen > NearbyRadioObservation::lifetime && !links_.contains(key)) forgotten.push_back(key);
  }
  for (const auto& key : forgotten) {
    auto entry = devices_.find(key);
    if (entry == devices_.end()) continue;
    auto device = std::move(entry->second);
    devices_.erase(entry);
    if (device->observation.withdraw()) event("onNearbyLost", {{"deviceId", device->id}});
    if (activity_.closed) return;
  }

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
