#include "backends/bluez/bluez_central.hpp"

#include <algorithm>

#include "backends/bluez/bluez_mapping.hpp"
#include "backends/bluez/connect_turn.hpp"
#include "backends/bluez/link_release.hpp"
#include "backends/shared/delegate_delivery.hpp"

namespace nearby::bluez {
namespace {

using namespace std::chrono_literals;

// The controller's duplicate filter makes reports rare; a fresh discovery brings new ones.
constexpr double discoveryRestartInterval = 4.0;
// A device is reported again at a restart if it advertised this recently.
constexpr double recentAdvertisementWindow = 2 * discoveryRestartInterval;
// Discovery stays off for a connection attempt at most this long; a restart would have
// brought the controller a fresh advertising report by then too.
constexpr double longestDiscoveryHold = discoveryRestartInterval;
constexpr auto connectTimeout = 12s;
constexpr auto disconnectTimeout = 10s;
constexpr std::size_t largestWriteWithResponse = 512;
constexpr std::size_t defaultAttMtu = 23;
constexpr std::size_t attHeaderBytes = 3;

ble::Error errorFrom(const sdbus::Error* error, const char* fallback) {
  if (!error) return ble::Error{fallback};
  return ble::Error{error->getName() + ": " + error->getMessage()};
}

bool advertisementProperty(const std::string& name) {
  return name == "RSSI" || name == "ManufacturerData" || name == "ServiceData" || name == "TxPower" ||
         name == "AdvertisingData" || name == "AdvertisingFlags";
}

std::map<std::string, sdbus::Variant> writeOptions(const char* type) {
  return {{"type", sdbus::Variant(std::string(type))}};
}

}  // namespace

// ---- Objects handed to the radio ----------------------------------------------------------------

BluezCharacteristic::BluezCharacteristic(std::string path, Uuid uuid, std::uint8_t properties,
                                         std::weak_ptr<BluezService> service)
    : path_(std::move(path)), uuid_(uuid), properties_(properties), service_(std::move(service)) {}

std::shared_ptr<ble::Service> BluezCharacteristic::service() const { return service_.lock(); }

BluezPeripheral::BluezPeripheral(std::weak_ptr<BluezCentral> central, std::string devicePath, Uuid identifier)
    : central_(std::move(central)), devicePath_(std::move(devicePath)), identifier_(identifier) {}

void BluezPeripheral::discoverServices(const std::vector<Uuid>& services) {
  if (auto central = central_.lock()) central->discoverServices(*this, services);
}

void BluezPeripheral::discoverCharacteristics(const std::vector<Uuid>& characteristics,
                                              const std::shared_ptr<ble::Service>& service) {
  if (auto central = central_.lock()) central->discoverCharacteristics(*this, characteristics, service);
}

void BluezPeripheral::setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& characteristic) {
  if (auto central = central_.lock()) central->setNotifyValue(*this, enabled, characteristic);
}

std::size_t BluezPeripheral::maximumWriteValueLength(ble::WriteType type) const {
  auto central = central_.lock();
  return central ? central->maximumWriteValueLength(*this, type) : defaultAttMtu - attHeaderBytes;
}

void BluezPeripheral::writeValue(const Bytes& value, const std::shared_ptr<ble::Characteristic>& characteristic,
                                 ble::WriteType type) {
  if (auto central = central_.lock()) central->writeValue(*this, value, characteristic, type);
}

void BluezPeripheral::resetConnection() {
  servicesWanted_.reset();
  services_.reset();
  servicesByPath_.clear();
  characteristicsByPath_.forEach([](const std::string&, const std::shared_ptr<BluezCharacteristic>& characteristic) {
    characteristic->writes_.clear();
    characteristic->writeInFlight_ = false;
    characteristic->notificationsWanted_ = false;
  });
  characteristicsByPath_.clear();
}

// ---- Manager ------------------------------------------------------------------------------------

BluezCentralManager::BluezCentralManager(std::shared_ptr<BluezStack> stack,
                                         std::weak_ptr<ble::CentralManagerDelegate> delegate)
    : central_(std::make_shared<BluezCentral>(std::move(stack), std::move(delegate))) {
  central_->attach(this);
  central_->start();
}

BluezCentralManager::~BluezCentralManager() { central_->attach(nullptr); }

BluezCentral::BluezCentral(std::shared_ptr<BluezStack> stack, std::weak_ptr<ble::CentralManagerDelegate> delegate)
    : stack_(std::move(stack)),
      loop_(stack_->loop()),
      delegate_(std::move(delegate)),
      epoch_(stack_->epoch()),
      hold_(longestDiscoveryHold) {}

BluezCentral::~BluezCentral() {
  // Leave no discovery session of ours running in bluetoothd. Links we left up stay up: the
  // peer's server may still be answering our last write, or its central writing to our server,
  // and dropping the link under either crashes that side's bluetoothd. The peer's central, or
  // the peer going, ends them.
  if (discoveryPhase_ == DiscoveryPhase::active || discoveryPhase_ == DiscoveryPhase::starting) {
    stack_->call(stack_->adapterPath(), interface::adapter, "StopDiscovery", [](sdbus::MethodCall&) {},
                 [](sdbus::MethodReply*, const sdbus::Error*) {});
  }
}

void BluezCentral::attach(ble::CentralManager* manager) { manager_ = manager; }

void BluezCentral::start() {
  stack_->addListener(weak_from_this());
  // Every manager reports its first state with a callback, whatever it is.
  toCentralDelegate([](ble::CentralManagerDelegate& delegate, ble::CentralManager& manager, BluezCentral& self) {
    self.reportedState_ = self.stack_->state();
    delegate.didUpdateState(manager);
  });
}

template <typename Action>
void BluezCentral::toCentralDelegate(Action action) {
  backend::postToDelegate(
      loop_, backend::whileAlive(weak_from_this()),
      [](const BluezCentral& self) { return self.manager_ ? self.delegate_ : std::weak_ptr<ble::CentralManagerDelegate>(); },
      [action = std::move(action)](ble::CentralManagerDelegate& delegate, const std::shared_ptr<BluezCentral>& self) {
        action(delegate, *self->manager_, *self);
      });
}

template <typename Action>
void BluezCentral::toPeripheralDelegate(const std::shared_ptr<BluezPeripheral>& peripheral, Action action) {
  backend::postToDelegate(
      loop_, backend::whileAlive(std::weak_ptr<BluezPeripheral>(peripheral)),
      [](const BluezPeripheral& target) { return target.delegate(); },
      [action = std::move(action)](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& target) {
        action(delegate, target);
      });
}

std::shared_ptr<BluezPeripheral> BluezCentral::peripheralFor(const std::string& devicePath) {
  if (auto known = knownPeripheral(devicePath)) return known;
  const auto* object = stack_->objects().find(devicePath);
  std::string address = object && object->device ? object->device->address : std::string();
  if (address.empty()) address = addressOfDevicePath(devicePath).value_or(devicePath);
  const std::string addressType = object && object->device ? object->device->addressType : std::string();
  return peripherals_.findOrMake(devicePath, [&] {
    return std::make_shared<BluezPeripheral>(weak_from_this(), devicePath,
                                             peerIdentifier(adapterNameOfPath(devicePath), address, addressType));
  });
}

std::shared_ptr<BluezPeripheral> BluezCentral::knownPeripheral(const std::string& devicePath) const {
  return peripherals_.find(devicePath);
}

BluezPeripheral* BluezCentral::owned(const std::shared_ptr<ble::Peripheral>& peripheral) const {
  auto* candidate = dynamic_cast<BluezPeripheral*>(peripheral.get());
  if (!candidate || candidate->central_.lock().get() != this) return nullptr;
  return candidate;
}

bool BluezCentral::linkUp(const BluezPeripheral& peripheral) const {
  // Our state, not the cached Connected: bluetoothd announces property changes lazily, after
  // it has already answered Connect and Get; the link going down ends our state anyway.
  return peripheral.state_ == ble::PeripheralState::connected;
}

// ---- State --------------------------------------------------------------------------------------

void BluezCentral::stackChanged() {
  if (stack_->epoch() != epoch_) {
    // Another bluetoothd or another adapter: every connection and discovery session is gone.
    epoch_ = stack_->epoch();
    dropAllPeripherals(ble::Error{"Bluetooth stack changed"});
    hold_.clear();
    resetDiscovery();
  }
  if (stack_->state() != ble::ManagerState::poweredOn) {
    resetDiscovery();
  } else if (scanning_) {
    startDiscovery();
  }
  toCentralDelegate([](ble::CentralManagerDelegate& delegate, ble::CentralManager& manager, BluezCentral& self) {
    const auto now = self.stack_->state();
    if (now == self.reportedState_) return;
    self.reportedState_ = now;
    delegate.didUpdateState(manager);
  });
}

void BluezCentral::dropAllPeripherals(const ble::Error& error) {
  auto peripherals = peripherals_.takeAll();
  lastAdvertisement_.clear();
  reportedWithoutDuplicates_.clear();
  deferredDisconnects_.clear();
  for (auto& [path, peripheral] : peripherals) {
    if (peripheral->state_ == ble::PeripheralState::connecting) {
      failConnection(peripheral, error);
    } else if (peripheral->state_ != ble::PeripheralState::disconnected) {
      endConnection(peripheral, error);
    }
  }
}

// ---- Discovery ----------------------------------------------------------------------------------

void BluezCentral::scanForPeripherals(const std::vector<Uuid>& services, ble::ScanOptions options) {
  scanning_ = true;
  scanServices_ = services;
  allowDuplicates_ = options.allowDuplicates;
  reportedWithoutDuplicates_.clear();
  discoveryFilterSet_ = false;
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  restartTimer_ = loop_.startTimer(discoveryRestartInterval, true, [weak] {
    if (auto self = weak.lock()) self->restartDiscovery();
  });
  startDiscovery();
}

void BluezCentral::stopScan() {
  if (!scanning_) return;
  scanning_ = false;
  restartTimer_.reset();
  // A start still under way is stopped when its reply finds scanning no longer wanted.
  if (discoveryPhase_ == DiscoveryPhase::active) stopDiscovery(stack_->adapterPath(), false);
}

// Once stopped, discovery starts again if scanning is still wanted.
void BluezCentral::stopDiscovery(const std::string& adapter, bool reportRecent) {
  discoveryPhase_ = DiscoveryPhase::stopping;
  const auto generation = discoveryGeneration_;
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  stack_->call(adapter, interface::adapter, "StopDiscovery", [](sdbus::MethodCall&) {},
               [weak, generation, reportRecent](sdbus::MethodReply*, const sdbus::Error*) {
                 auto self = weak.lock();
                 if (!self || generation != self->discoveryGeneration_) return;
                 self->discoveryPhase_ = DiscoveryPhase::idle;
                 self->startDiscovery();
                 if (reportRecent && self->allowDuplicates_) self->reportRecentDevices();
               });
}

void BluezCentral::resetDiscovery() {
  ++discoveryGeneration_;
  discoveryPhase_ = DiscoveryPhase::idle;
  discoveryFilterSet_ = false;
}

void BluezCentral::startDiscovery() {
  if (!scanning_ || discoveryPhase_ != DiscoveryPhase::idle) return;
  if (stack_->state() != ble::ManagerState::poweredOn || hold_.holding(loop_.uptime())) return;
  const std::string adapter = stack_->adapterPath();
  discoveryPhase_ = DiscoveryPhase::starting;
  const auto generation = discoveryGeneration_;
  std::vector<std::string> uuids;
  for (const auto& uuid : scanServices_) uuids.push_back(bluezUuidText(uuid));
  std::map<std::string, sdbus::Variant> filter{
      {"Transport", sdbus::Variant(std::string("le"))},
      {"DuplicateData", sdbus::Variant(true)},
  };
  if (!uuids.empty()) filter.emplace("UUIDs", sdbus::Variant(uuids));
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  if (!discoveryFilterSet_) {
    // The filter is only a hint: discovery starts whether or not it was taken, and bluetoothd
    // takes our calls in order, so the start goes right behind it.
    stack_->call(
        adapter, interface::adapter, "SetDiscoveryFilter", [filter](sdbus::MethodCall& call) { call << filter; },
        [weak, generation](sdbus::MethodReply* reply, const sdbus::Error*) {
          auto self = weak.lock();
          if (!self || generation != self->discoveryGeneration_) return;
          self->discoveryFilterSet_ = reply != nullptr;
        });
  }
  stack_->call(adapter, interface::adapter, "StartDiscovery", [](sdbus::MethodCall&) {},
               [weak, generation, adapter](sdbus::MethodReply* reply, const sdbus::Error*) {
                 auto self = weak.lock();
                 if (!self || generation != self->discoveryGeneration_) return;
                 // A refused start is tried again at the next restart.
                 self->discoveryPhase_ = reply ? DiscoveryPhase::active : DiscoveryPhase::idle;
                 if (reply && (!self->scanning_ || self->hold_.holding(self->loop_.uptime()))) {
                   self->stopDiscovery(adapter, false);
                 }
               });
}

void BluezCentral::restartDiscovery() {
  if (!scanning_ || hold_.holding(loop_.uptime())) return;
  if (discoveryPhase_ == DiscoveryPhase::idle) {
    startDiscovery();
    return;
  }
  if (discoveryPhase_ == DiscoveryPhase::active) stopDiscovery(stack_->adapterPath(), true);
}

void BluezCentral::holdDiscovery() {
  // A start under way is stopped when its reply finds discovery held.
  if (discoveryPhase_ == DiscoveryPhase::active) stopDiscovery(stack_->adapterPath(), false);
  const double now = loop_.uptime();
  const auto end = hold_.endsAt(now);
  if (!end) return;
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  holdTimer_ = loop_.startTimer(*end - now + 0.01, false, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto timer = std::move(self->holdTimer_);
    self->startDiscovery();
  });
}

void BluezCentral::releaseHold(const std::string& devicePath) {
  hold_.attemptEnded(devicePath);
  if (hold_.holding(loop_.uptime())) return;
  holdTimer_.reset();
  startDiscovery();
}

void BluezCentral::noteAdvertisement(const std::string& devicePath) {
  lastAdvertisement_[devicePath] = loop_.uptime();
  reportDevice(devicePath);
}

void BluezCentral::reportRecentDevices() {
  const double now = loop_.uptime();
  std::erase_if(lastAdvertisement_,
                [now](const auto& entry) { return now - entry.second > recentAdvertisementWindow; });
  for (const auto& [path, seen] : lastAdvertisement_) reportDevice(path);
}

void BluezCentral::reportDevice(const std::string& devicePath) {
  if (!scanning_ || stack_->state() != ble::ManagerState::poweredOn) return;
  const auto* object = stack_->objects().find(devicePath);
  if (!object || !object->device || object->device->adapter != stack_->adapterPath()) return;
  const auto& device = *object->device;
  ble::AdvertisementData advertisement;
  for (const auto& uuid : device.uuids) {
    if (scanServices_.empty() || std::find(scanServices_.begin(), scanServices_.end(), uuid) != scanServices_.end()) {
      advertisement.serviceUuids.push_back(uuid);
    }
  }
  if (!scanServices_.empty() && advertisement.serviceUuids.empty()) return;
  if (!allowDuplicates_) {
    if (reportedWithoutDuplicates_[devicePath]) return;
    reportedWithoutDuplicates_[devicePath] = true;
  }
  auto peripheral = peripheralFor(devicePath);
  const int rssi = device.rssi.value_or(127);
  toCentralDelegate([peripheral, advertisement, rssi](ble::CentralManagerDelegate& delegate,
                                                      ble::CentralManager& manager, BluezCentral&) {
    delegate.didDiscover(manager, peripheral, advertisement, rssi);
  });
}

// ---- Connections --------------------------------------------------------------------------------

void BluezCentral::connect(const std::shared_ptr<ble::Peripheral>& candidate) {
  auto* raw = owned(candidate);
  if (!raw) return;
  auto peripheral = raw->shared_from_this();
  if (peripheral->state_ != ble::PeripheralState::disconnected) return;
  deferredDisconnects_.erase(peripheral->devicePath_);
  peripheral->resetConnection();
  peripheral->state_ = ble::PeripheralState::connecting;
  const std::uint64_t connection = ++peripheral->connection_;
  const auto* object = stack_->objects().find(peripheral->devicePath_);
  if (stack_->state() != ble::ManagerState::poweredOn || !object || !object->device) {
    failConnection(peripheral, ble::Error{"device not available"});
    return;
  }
  const double wait = connect_turn::waitBeforeConnecting(adapterAddress(), object->device->address);
  if (wait <= 0) {
    requestConnection(peripheral, connection);
    return;
  }
  // The peer's link may be up already, made by the attempt we give way to. It is taken now: a
  // Connect at the end of the turn would meet that link just as the peer drops it, and bluetoothd
  // can be left counting the device connected without a link, failing every later attempt.
  if (peerLinkUp(*object->device)) {
    establishConnection(peripheral);
    return;
  }
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  std::weak_ptr<BluezPeripheral> weakPeripheral = peripheral;
  peripheral->connectTurn_ = loop_.startTimer(wait, false, [weak, weakPeripheral, connection] {
    auto self = weak.lock();
    auto peripheral = weakPeripheral.lock();
    if (!self || !peripheral || peripheral->connection_ != connection ||
        peripheral->state_ != ble::PeripheralState::connecting) {
      return;
    }
    const auto* object = self->stack_->objects().find(peripheral->devicePath_);
    if (object && object->device && peerLinkUp(*object->device)) {
      self->establishConnection(peripheral);
      return;
    }
    self->requestConnection(peripheral, connection);
  });
}

// A link bluetoothd shows up with the peer's services resolved is one we can use as it is.
bool BluezCentral::peerLinkUp(const DeviceRecord& device) { return device.connected && device.servicesResolved; }

std::string BluezCentral::adapterAddress() const {
  const auto* adapter = stack_->objects().find(stack_->adapterPath());
  return adapter && adapter->adapter ? adapter->adapter->address : std::string();
}

void BluezCentral::requestConnection(const std::shared_ptr<BluezPeripheral>& peripheral, std::uint64_t connection) {
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  std::weak_ptr<BluezPeripheral> weakPeripheral = peripheral;
  stack_->call(
      peripheral->devicePath_, interface::device, "Connect", [](sdbus::MethodCall&) {},
      [weak, weakPeripheral, connection](sdbus::MethodReply* reply, const sdbus::Error* error) {
        auto self = weak.lock();
        auto peripheral = weakPeripheral.lock();
        if (!self || !peripheral || peripheral->connection_ != connection ||
            peripheral->state_ != ble::PeripheralState::connecting) {
          return;
        }
        if (!reply) {
          // bluetoothd keeps trying after our call timed out; stop it so no link comes up unowned.
          if (error && error->getName() == "org.freedesktop.DBus.Error.NoReply") {
            self->disconnectLink(peripheral->devicePath_);
          }
          self->failConnection(peripheral, errorFrom(error, "connect failed"));
          return;
        }
        self->confirmConnected(peripheral, connection);
      },
      connectTimeout);
  // The controller gets the connection only at the device's next advertising report, which a
  // running discovery would not deliver.
  hold_.attemptStarted(peripheral->devicePath_, loop_.uptime());
  holdDiscovery();
}

void BluezCentral::confirmConnected(const std::shared_ptr<BluezPeripheral>& peripheral, std::uint64_t connection) {
  // The cache has seen every announcement that came before the answer: a link it shows up was
  // announced and not yet announced gone (a link going down later ends the connection then).
  // bluetoothd 5.66 mostly answers before it announces the link, so the question stays.
  const auto* object = stack_->objects().find(peripheral->devicePath_);
  if (object && object->device && object->device->connected) {
    establishConnection(peripheral);
    return;
  }
  // The reply can be a success after an aborted connection: ask for the link itself.
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  std::weak_ptr<BluezPeripheral> weakPeripheral = peripheral;
  stack_->call(
      peripheral->devicePath_, interface::properties, "Get",
      [](sdbus::MethodCall& call) { call << std::string(interface::device) << std::string("Connected"); },
      [weak, weakPeripheral, connection](sdbus::MethodReply* reply, const sdbus::Error* error) {
        auto self = weak.lock();
        auto peripheral = weakPeripheral.lock();
        if (!self || !peripheral || peripheral->connection_ != connection ||
            peripheral->state_ != ble::PeripheralState::connecting) {
          return;
        }
        bool connected = false;
        if (reply) {
          try {
            sdbus::Variant value;
            *reply >> value;
            connected = value.containsValueOfType<bool>() && value.get<bool>();
          } catch (const sdbus::Error&) {
          }
        }
        if (!connected) {
          self->failConnection(peripheral, errorFrom(error, "connection not established"));
          return;
        }
        self->establishConnection(peripheral);
      });
}

void BluezCentral::establishConnection(const std::shared_ptr<BluezPeripheral>& peripheral) {
  peripheral->state_ = ble::PeripheralState::connected;
  // Discovery stays off while the link is ours (service discovery and the exchange that
  // follows would share bluetoothd and the controller with it), until our side is done with
  // the link, or the hold's longest time has passed.
  toCentralDelegate([peripheral](ble::CentralManagerDelegate& delegate, ble::CentralManager& manager,
                                 BluezCentral&) { delegate.didConnect(manager, peripheral); });
}

void BluezCentral::failConnection(const std::shared_ptr<BluezPeripheral>& peripheral, const ble::Error& error) {
  peripheral->state_ = ble::PeripheralState::disconnected;
  ++peripheral->connection_;
  peripheral->resetConnection();
  releaseHold(peripheral->devicePath_);
  toCentralDelegate([peripheral, error](ble::CentralManagerDelegate& delegate, ble::CentralManager& manager,
                                        BluezCentral&) { delegate.didFailToConnect(manager, peripheral, error); });
}

void BluezCentral::endConnection(const std::shared_ptr<BluezPeripheral>& peripheral,
                                 const ble::OptionalError& error) {
  peripheral->state_ = ble::PeripheralState::disconnected;
  ++peripheral->connection_;
  peripheral->resetConnection();
  releaseHold(peripheral->devicePath_);
  toCentralDelegate([peripheral, error](ble::CentralManagerDelegate& delegate, ble::CentralManager& manager,
                                        BluezCentral&) { delegate.didDisconnect(manager, peripheral, error); });
}

void BluezCentral::cancelPeripheralConnection(const std::shared_ptr<ble::Peripheral>& candidate) {
  auto* raw = owned(candidate);
  if (!raw) {
    // Not ours, but the caller still gets the callback it waits for.
    toCentralDelegate([candidate](ble::CentralManagerDelegate& delegate, ble::CentralManager& manager,
                                  BluezCentral&) { delegate.didDisconnect(manager, candidate, std::nullopt); });
    return;
  }
  auto peripheral = raw->shared_from_this();
  peripheral->connectTurn_.reset();
  switch (peripheral->state_) {
    case ble::PeripheralState::disconnecting:
      return;  // its callback follows
    case ble::PeripheralState::disconnected:
      endConnection(peripheral, std::nullopt);
      return;
    case ble::PeripheralState::connecting:
    case ble::PeripheralState::connected:
      break;
  }
  const std::uint64_t connection = ++peripheral->connection_;
  peripheral->resetConnection();
  releaseHold(peripheral->devicePath_);
  if (peripheral->state_ == ble::PeripheralState::connected || serverInUse(peripheral->devicePath_)) {
    // The same link may carry a remote central's exchange with our server, now or in a moment:
    // end only our use of it, and drop the link once our server is idle on it.
    endConnection(peripheral, std::nullopt);
    disconnectWhenServerIdle(peripheral->devicePath_);
    return;
  }
  peripheral->state_ = ble::PeripheralState::disconnecting;
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  std::weak_ptr<BluezPeripheral> weakPeripheral = peripheral;
  stack_->call(
      peripheral->devicePath_, interface::device, "Disconnect", [](sdbus::MethodCall&) {},
      [weak, weakPeripheral, connection](sdbus::MethodReply*, const sdbus::Error*) {
        auto self = weak.lock();
        auto peripheral = weakPeripheral.lock();
        if (!self || !peripheral || peripheral->connection_ != connection ||
            peripheral->state_ != ble::PeripheralState::disconnecting) {
          return;
        }
        self->endConnection(peripheral, std::nullopt);
      },
      disconnectTimeout);
}

bool BluezCentral::serverInUse(const std::string& devicePath) const {
  return link_release::serverInUse(loop_.uptime(), stack_->lastServerActivity(devicePath));
}

void BluezCentral::disconnectLink(const std::string& devicePath) {
  stack_->call(devicePath, interface::device, "Disconnect", [](sdbus::MethodCall&) {},
               [](sdbus::MethodReply*, const sdbus::Error*) {}, disconnectTimeout);
}

void BluezCentral::disconnectWhenServerIdle(const std::string& devicePath) {
  const double wait = link_release::delay(loop_.uptime(), stack_->lastServerActivity(devicePath));
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  deferredDisconnects_[devicePath] = loop_.startTimer(wait, false, [weak, devicePath] {
    auto self = weak.lock();
    if (!self) return;
    auto timer = std::move(self->deferredDisconnects_[devicePath]);
    self->deferredDisconnects_.erase(devicePath);
    auto peripheral = self->knownPeripheral(devicePath);
    if (peripheral && peripheral->state_ != ble::PeripheralState::disconnected) return;  // in use by us again
    const auto* object = self->stack_->objects().find(devicePath);
    if (!object || !object->device || !object->device->connected) return;
    if (self->serverInUse(devicePath)) {
      self->disconnectWhenServerIdle(devicePath);
      return;
    }
    self->disconnectLink(devicePath);
  });
}

// ---- GATT client --------------------------------------------------------------------------------

void BluezCentral::discoverServices(BluezPeripheral& raw, const std::vector<Uuid>& services) {
  auto peripheral = raw.shared_from_this();
  if (!linkUp(*peripheral)) {
    toPeripheralDelegate(peripheral, [](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& p) {
      delegate.didDiscoverServices(p, ble::Error{"not connected"});
    });
    return;
  }
  peripheral->servicesWanted_ = services;
  const auto* object = stack_->objects().find(peripheral->devicePath_);
  // bluetoothd discovers every service itself; they are there once ServicesResolved is true.
  if (object && object->device && object->device->servicesResolved) completeServiceDiscovery(peripheral);
}

void BluezCentral::completeServiceDiscovery(const std::shared_ptr<BluezPeripheral>& peripheral) {
  if (!peripheral->servicesWanted_) return;
  if (cacheHolds(Cached::services, peripheral->devicePath_, *peripheral->servicesWanted_)) {
    reportServices(peripheral);
    return;
  }
  // ServicesResolved can be announced before the service objects themselves: read them first.
  const std::uint64_t connection = peripheral->connection_;
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  std::weak_ptr<BluezPeripheral> weakPeripheral = peripheral;
  stack_->refreshObjects([weak, weakPeripheral, connection] {
    auto self = weak.lock();
    auto peripheral = weakPeripheral.lock();
    if (!self || !peripheral || peripheral->connection_ != connection) return;
    self->reportServices(peripheral);
  });
}

void BluezCentral::reportServices(const std::shared_ptr<BluezPeripheral>& peripheral) {
  if (!peripheral->servicesWanted_) return;
  const auto wanted = std::move(*peripheral->servicesWanted_);
  peripheral->servicesWanted_.reset();
  std::vector<std::shared_ptr<ble::Service>> found;
  for (const auto& [path, object] : stack_->objects().objects()) {
    if (!object.service || object.service->device != peripheral->devicePath_ || !object.service->uuid) continue;
    const Uuid uuid = *object.service->uuid;
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), uuid) == wanted.end()) continue;
    found.push_back(peripheral->servicesByPath_.findOrMake(
        path, [&path = path, &uuid] { return std::make_shared<BluezService>(path, uuid); }));
  }
  peripheral->services_ = std::move(found);
  toPeripheralDelegate(peripheral, [](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& p) {
    delegate.didDiscoverServices(p, std::nullopt);
  });
}

bool BluezCentral::cacheHolds(Cached kind, const std::string& parentPath, const std::vector<Uuid>& uuids) const {
  const auto& objects = stack_->objects().objects();
  auto holds = [&](const std::optional<Uuid>& uuid) {
    return std::any_of(objects.begin(), objects.end(), [&](const auto& entry) {
      const BluezObject& object = entry.second;
      const std::string* parent = nullptr;
      std::optional<Uuid> found;
      if (kind == Cached::services && object.service) {
        parent = &object.service->device;
        found = object.service->uuid;
      } else if (kind == Cached::characteristics && object.characteristic) {
        parent = &object.characteristic->service;
        found = object.characteristic->uuid;
      }
      return parent && *parent == parentPath && found && (!uuid || found == uuid);
    });
  };
  if (uuids.empty()) return holds(std::nullopt);
  return std::all_of(uuids.begin(), uuids.end(), [&](const Uuid& uuid) { return holds(uuid); });
}

void BluezCentral::discoverCharacteristics(BluezPeripheral& raw, const std::vector<Uuid>& wanted,
                                           const std::shared_ptr<ble::Service>& candidate) {
  auto peripheral = raw.shared_from_this();
  auto service = std::dynamic_pointer_cast<BluezService>(candidate);
  if (service && linkUp(*peripheral) && !cacheHolds(Cached::characteristics, service->path(), wanted)) {
    // Their objects may not be announced yet either: read them first.
    const std::uint64_t connection = peripheral->connection_;
    std::weak_ptr<BluezCentral> weak = weak_from_this();
    std::weak_ptr<BluezPeripheral> weakPeripheral = peripheral;
    stack_->refreshObjects([weak, weakPeripheral, connection, wanted, candidate] {
      auto self = weak.lock();
      auto peripheral = weakPeripheral.lock();
      if (!self || !peripheral || peripheral->connection_ != connection) return;
      self->reportCharacteristics(peripheral, wanted, candidate);
    });
    return;
  }
  reportCharacteristics(peripheral, wanted, candidate);
}

void BluezCentral::reportCharacteristics(const std::shared_ptr<BluezPeripheral>& peripheral,
                                         const std::vector<Uuid>& wanted,
                                         const std::shared_ptr<ble::Service>& candidate) {
  auto service = std::dynamic_pointer_cast<BluezService>(candidate);
  const bool current = service && peripheral->servicesByPath_.holds(service->path(), service);
  if (!current || !linkUp(*peripheral)) {
    toPeripheralDelegate(peripheral, [candidate](ble::PeripheralDelegate& delegate,
                                                 const std::shared_ptr<BluezPeripheral>& p) {
      delegate.didDiscoverCharacteristics(p, candidate, ble::Error{"service not available"});
    });
    return;
  }
  std::vector<std::shared_ptr<ble::Characteristic>> found;
  for (const auto& [path, object] : stack_->objects().objects()) {
    if (!object.characteristic || object.characteristic->service != service->path() || !object.characteristic->uuid) {
      continue;
    }
    const Uuid uuid = *object.characteristic->uuid;
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), uuid) == wanted.end()) continue;
    // Named captures: clang before 16 cannot capture structured bindings.
    found.push_back(peripheral->characteristicsByPath_.findOrMake(path, [&path = path, &uuid, &object = object, &service] {
      return std::make_shared<BluezCharacteristic>(path, uuid, propertiesFromFlags(object.characteristic->flags), service);
    }));
  }
  service->characteristics_ = std::move(found);
  toPeripheralDelegate(peripheral, [service](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& p) {
    delegate.didDiscoverCharacteristics(p, service, std::nullopt);
  });
}

std::shared_ptr<BluezCharacteristic> BluezCentral::current(
    BluezPeripheral& peripheral, const std::shared_ptr<ble::Characteristic>& candidate) const {
  auto characteristic = std::dynamic_pointer_cast<BluezCharacteristic>(candidate);
  if (!characteristic) return nullptr;
  return peripheral.characteristicsByPath_.holds(characteristic->path(), characteristic) ? characteristic : nullptr;
}

void BluezCentral::setNotifyValue(BluezPeripheral& raw, bool enabled,
                                  const std::shared_ptr<ble::Characteristic>& candidate) {
  auto peripheral = raw.shared_from_this();
  auto characteristic = current(*peripheral, candidate);
  // StartNotify succeeds even without a link, so the link is checked here.
  if (!characteristic || !linkUp(*peripheral)) {
    toPeripheralDelegate(peripheral, [candidate](ble::PeripheralDelegate& delegate,
                                                 const std::shared_ptr<BluezPeripheral>& p) {
      delegate.didUpdateNotificationState(p, candidate, ble::Error{"not connected"});
    });
    return;
  }
  if (enabled) characteristic->notificationsWanted_ = true;
  const std::uint64_t connection = peripheral->connection_;
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  std::weak_ptr<BluezPeripheral> weakPeripheral = peripheral;
  stack_->call(
      characteristic->path(), interface::gattCharacteristic, enabled ? "StartNotify" : "StopNotify",
      [](sdbus::MethodCall&) {},
      [weak, weakPeripheral, characteristic, enabled, connection](sdbus::MethodReply* reply, const sdbus::Error* error) {
        auto self = weak.lock();
        auto peripheral = weakPeripheral.lock();
        if (!self || !peripheral || peripheral->connection_ != connection) return;
        if (!reply) {
          if (enabled) characteristic->notificationsWanted_ = false;
          const ble::Error failure = errorFrom(error, "notification state not changed");
          self->toPeripheralDelegate(peripheral, [characteristic, failure](ble::PeripheralDelegate& delegate,
                                                                           const std::shared_ptr<BluezPeripheral>& p) {
            delegate.didUpdateNotificationState(p, characteristic, failure);
          });
          return;
        }
        if (!enabled) characteristic->notificationsWanted_ = false;
        self->toPeripheralDelegate(peripheral, [characteristic, enabled](ble::PeripheralDelegate& delegate,
                                                                         const std::shared_ptr<BluezPeripheral>& p) {
          characteristic->notifying_ = enabled;
          delegate.didUpdateNotificationState(p, characteristic, std::nullopt);
        });
      });
}

std::size_t BluezCentral::maximumWriteValueLength(const BluezPeripheral& peripheral, ble::WriteType type) const {
  // bluetoothd turns a write with response longer than the MTU allows into a long write.
  if (type == ble::WriteType::withResponse) return largestWriteWithResponse;
  std::size_t mtu = defaultAttMtu;
  peripheral.characteristicsByPath_.forEach([&](const std::string& path, const auto&) {
    const auto* object = stack_->objects().find(path);
    if (object && object->characteristic && object->characteristic->mtu) {
      mtu = std::max<std::size_t>(mtu, *object->characteristic->mtu);
    }
  });
  return mtu - attHeaderBytes;
}

void BluezCentral::writeValue(BluezPeripheral& raw, const Bytes& value,
                              const std::shared_ptr<ble::Characteristic>& candidate, ble::WriteType type) {
  auto peripheral = raw.shared_from_this();
  auto characteristic = current(*peripheral, candidate);
  if (type == ble::WriteType::withoutResponse) {
    if (!characteristic || !linkUp(*peripheral)) return;
    stack_->call(
        characteristic->path(), interface::gattCharacteristic, "WriteValue",
        [value](sdbus::MethodCall& call) { call << value << writeOptions("command"); },
        [](sdbus::MethodReply*, const sdbus::Error*) {});
    return;
  }
  if (!characteristic || !linkUp(*peripheral)) {
    toPeripheralDelegate(peripheral, [candidate](ble::PeripheralDelegate& delegate,
                                                 const std::shared_ptr<BluezPeripheral>& p) {
      delegate.didWriteValue(p, candidate, ble::Error{"not connected"});
    });
    return;
  }
  // bluetoothd takes one write per characteristic at a time.
  characteristic->writes_.push_back(value);
  if (!characteristic->writeInFlight_) sendNextWrite(peripheral, characteristic);
}

void BluezCentral::sendNextWrite(const std::shared_ptr<BluezPeripheral>& peripheral,
                                 const std::shared_ptr<BluezCharacteristic>& characteristic) {
  if (characteristic->writes_.empty()) return;
  Bytes value = std::move(characteristic->writes_.front());
  characteristic->writes_.pop_front();
  characteristic->writeInFlight_ = true;
  const std::uint64_t connection = peripheral->connection_;
  std::weak_ptr<BluezCentral> weak = weak_from_this();
  std::weak_ptr<BluezPeripheral> weakPeripheral = peripheral;
  stack_->call(
      characteristic->path(), interface::gattCharacteristic, "WriteValue",
      [value](sdbus::MethodCall& call) { call << value << writeOptions("request"); },
      [weak, weakPeripheral, characteristic, connection](sdbus::MethodReply* reply, const sdbus::Error* error) {
        auto self = weak.lock();
        auto peripheral = weakPeripheral.lock();
        if (!self || !peripheral || peripheral->connection_ != connection) return;
        characteristic->writeInFlight_ = false;
        ble::OptionalError failure;
        if (!reply) failure = errorFrom(error, "write failed");
        self->toPeripheralDelegate(peripheral, [characteristic, failure](ble::PeripheralDelegate& delegate,
                                                                         const std::shared_ptr<BluezPeripheral>& p) {
          delegate.didWriteValue(p, characteristic, failure);
        });
        self->sendNextWrite(peripheral, characteristic);
      });
}

// ---- bluetoothd's objects -----------------------------------------------------------------------

void BluezCentral::objectChanged(const ObjectEvent& event) {
  using Kind = ObjectEvent::Kind;
  if (event.concerns(interface::device)) {
    if (event.kind == Kind::removed) {
      lastAdvertisement_.erase(event.path);
      reportedWithoutDuplicates_.erase(event.path);
      deferredDisconnects_.erase(event.path);
      auto peripheral = knownPeripheral(event.path);
      if (!peripheral) return;
      peripherals_.erase(event.path);
      if (peripheral->state_ == ble::PeripheralState::connecting) {
        failConnection(peripheral, ble::Error{"device removed"});
      } else if (peripheral->state_ != ble::PeripheralState::disconnected) {
        endConnection(peripheral, ble::Error{"device removed"});
      }
      return;
    }
    const auto& changed = event.changedProperties;
    if (std::any_of(changed.begin(), changed.end(), advertisementProperty)) noteAdvertisement(event.path);
    auto peripheral = knownPeripheral(event.path);
    if (!peripheral) return;
    const auto* object = stack_->objects().find(event.path);
    if (!object || !object->device) return;
    if (changed.contains("Connected") && !object->device->connected &&
        peripheral->state_ == ble::PeripheralState::connected) {
      endConnection(peripheral, ble::Error{"link lost"});
      return;
    }
    // When the peer connects to us while our Connect is under way, bluetoothd leaves that call
    // unanswered until the peer's link ends, though the link is up and its services resolved:
    // use the link. Services resolve only over a link, and bluetoothd may announce them before it
    // announces the link itself, or never announce the link when it counts the peer's link as the
    // one our Connect made: either way the connection is there, without waiting for an answer.
    const bool linkShown = object->device->servicesResolved &&
                           (changed.contains("ServicesResolved") ||
                            (changed.contains("Connected") && object->device->connected));
    if (linkShown && peripheral->state_ == ble::PeripheralState::connecting) {
      establishConnection(peripheral);
      return;
    }
    if (changed.contains("ServicesResolved") && object->device->servicesResolved &&
        peripheral->state_ == ble::PeripheralState::connected) {
      completeServiceDiscovery(peripheral);
    }
    return;
  }
  if (event.kind == Kind::removed && event.concerns(interface::gattService)) {
    auto peripheral = knownPeripheral(devicePathOf(event.path));
    if (!peripheral) return;
    auto removed = peripheral->servicesByPath_.erase(event.path);
    if (!removed) return;
    std::vector<std::shared_ptr<ble::Service>> invalidated{removed};
    toPeripheralDelegate(peripheral, [invalidated](ble::PeripheralDelegate& delegate,
                                                   const std::shared_ptr<BluezPeripheral>& p) {
      delegate.didModifyServices(p, invalidated);
    });
    return;
  }
  if (event.kind == Kind::propertiesChanged && event.value && event.concerns(interface::gattCharacteristic)) {
    auto peripheral = knownPeripheral(devicePathOf(event.path));
    if (!peripheral || peripheral->state_ != ble::PeripheralState::connected) return;
    auto characteristic = peripheral->characteristicsByPath_.find(event.path);
    if (!characteristic || !characteristic->notificationsWanted_) return;
    // Each callback carries its own value, however many are queued behind it.
    toPeripheralDelegate(peripheral, [characteristic, value = *event.value](
                                         ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& p) {
      characteristic->value_ = value;
      delegate.didUpdateValue(p, characteristic, std::nullopt);
    });
  }
}

}  // namespace nearby::bluez
