#include "backends/bluez/bluez_central_manager.hpp"

#include <algorithm>
#include <functional>

#include "backends/bluez/bluez_adapter_proxy.hpp"
#include "backends/bluez/bluez_device_proxy.hpp"
#include "backends/bluez/bluez_gatt_characteristic_proxy.hpp"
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
constexpr const char* noReplyError = "org.freedesktop.DBus.Error.NoReply";

void ignoreReply(const Outcome<>&) {}

}  // namespace

BluezCentralManager::BluezCentralManager(std::shared_ptr<BluezStack> stack,
                                         std::weak_ptr<ble::CentralManagerDelegate> delegate)
    : stack_(std::move(stack)),
      loop_(stack_->loop()),
      delegate_(std::move(delegate)),
      epoch_(stack_->epoch()),
      hold_(longestDiscoveryHold) {
  stack_->addListener(*this);
  // Every manager reports its first state with a callback, whatever it is.
  toCentralDelegate([](ble::CentralManagerDelegate& delegate, BluezCentralManager& self) {
    self.reportedState_ = self.stack_->state();
    delegate.didUpdateState(self);
  });
}

BluezCentralManager::~BluezCentralManager() {
  stack_->removeListener(*this);
  // Leave no discovery session of ours running in bluetoothd. Links we left up stay up: the
  // peer's server may still be answering our last write, or its central writing to our server,
  // and dropping the link under either crashes that side's bluetoothd. The peer's central, or
  // the peer going, ends them.
  if (discoveryPhase_ == DiscoveryPhase::active || discoveryPhase_ == DiscoveryPhase::starting) {
    BluezAdapterProxy(*stack_, stack_->adapterPath()).stopDiscovery(ignoreReply);
  }
}

template <typename Action>
void BluezCentralManager::toCentralDelegate(Action action) {
  backend::postToDelegate(
      loop_, [self = anchor_.ref()] { return self.get(); },
      [](const BluezCentralManager& self) { return self.delegate_; },
      [action = std::move(action)](ble::CentralManagerDelegate& delegate, BluezCentralManager* self) {
        action(delegate, *self);
      });
}

template <typename Action>
void BluezCentralManager::toPeripheralDelegate(const Peripheral& peripheral, Action action) {
  backend::postToDelegate(
      loop_, backend::whileAlive(std::weak_ptr<BluezRemotePeripheral>(peripheral)),
      [](const BluezRemotePeripheral& target) { return target.delegate(); },
      [action = std::move(action)](ble::PeripheralDelegate& delegate, const Peripheral& target) {
        action(delegate, target);
      });
}

template <typename Handler>
auto BluezCentralManager::onSameConnection(const Peripheral& peripheral, Handler handler,
                                           std::optional<ble::PeripheralState> state) {
  return anchor_.guard([connection = ConnectionRef(peripheral, state), handler = std::move(handler)](
                           BluezCentralManager& self, const auto&... arguments) {
    if (auto current = connection.current()) std::invoke(handler, self, current, arguments...);
  });
}

template <typename Handler>
auto BluezCentralManager::onSameDiscovery(Handler handler) {
  return anchor_.guard([generation = discoveryGeneration_, handler = std::move(handler)](
                           BluezCentralManager& self, const auto&... arguments) {
    if (generation == self.discoveryGeneration_) std::invoke(handler, self, arguments...);
  });
}

BluezCentralManager::Peripheral BluezCentralManager::peripheralFor(const std::string& devicePath) {
  if (auto known = knownPeripheral(devicePath)) return known;
  return peripherals_.findOrMake(devicePath, [&] {
    return std::make_shared<BluezRemotePeripheral>(anchor_.ref(), devicePath, stack_->peerIdentifier(devicePath));
  });
}

BluezCentralManager::Peripheral BluezCentralManager::knownPeripheral(const std::string& devicePath) const {
  return peripherals_.find(devicePath);
}

BluezRemotePeripheral* BluezCentralManager::owned(const std::shared_ptr<ble::Peripheral>& peripheral) const {
  auto* candidate = dynamic_cast<BluezRemotePeripheral*>(peripheral.get());
  if (!candidate || candidate->central_.get() != this) return nullptr;
  return candidate;
}

bool BluezCentralManager::linkUp(const BluezRemotePeripheral& peripheral) const {
  // Our state, not the cached Connected: bluetoothd announces property changes lazily, after
  // it has already answered Connect and Get; the link going down ends our state anyway.
  return peripheral.state_ == ble::PeripheralState::connected;
}

// ---- State --------------------------------------------------------------------------------------

void BluezCentralManager::stackChanged() {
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
  toCentralDelegate([](ble::CentralManagerDelegate& delegate, BluezCentralManager& self) {
    const auto now = self.stack_->state();
    if (now == self.reportedState_) return;
    self.reportedState_ = now;
    delegate.didUpdateState(self);
  });
}

void BluezCentralManager::dropAllPeripherals(const ble::Error& error) {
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

void BluezCentralManager::scanForPeripherals(const std::vector<Uuid>& services, ble::ScanOptions options) {
  scanning_ = true;
  scanServices_ = services;
  allowDuplicates_ = options.allowDuplicates;
  reportedWithoutDuplicates_.clear();
  discoveryFilterSet_ = false;
  restartTimer_ = loop_.startTimer(discoveryRestartInterval, true,
                                   anchor_.guard([](BluezCentralManager& self) { self.restartDiscovery(); }));
  startDiscovery();
}

void BluezCentralManager::stopScan() {
  if (!scanning_) return;
  scanning_ = false;
  restartTimer_.reset();
  // A start still under way is stopped when its reply finds scanning no longer wanted.
  if (discoveryPhase_ == DiscoveryPhase::active) stopDiscovery(stack_->adapterPath(), false);
}

// Once stopped, discovery starts again if scanning is still wanted.
void BluezCentralManager::stopDiscovery(const std::string& adapter, bool reportRecent) {
  discoveryPhase_ = DiscoveryPhase::stopping;
  BluezAdapterProxy(*stack_, adapter)
      .stopDiscovery(onSameDiscovery(
          [reportRecent](BluezCentralManager& self, const Outcome<>&) { self.onDiscoveryStopped(reportRecent); }));
}

void BluezCentralManager::onDiscoveryStopped(bool reportRecent) {
  discoveryPhase_ = DiscoveryPhase::idle;
  startDiscovery();
  if (reportRecent && allowDuplicates_) reportRecentDevices();
}

void BluezCentralManager::resetDiscovery() {
  ++discoveryGeneration_;
  discoveryPhase_ = DiscoveryPhase::idle;
  discoveryFilterSet_ = false;
}

void BluezCentralManager::startDiscovery() {
  if (!scanning_ || discoveryPhase_ != DiscoveryPhase::idle) return;
  if (stack_->state() != ble::ManagerState::poweredOn || hold_.holding(loop_.uptime())) return;
  const std::string adapter = stack_->adapterPath();
  discoveryPhase_ = DiscoveryPhase::starting;
  BluezAdapterProxy proxy(*stack_, adapter);
  if (!discoveryFilterSet_) {
    // The filter is only a hint: discovery starts whether or not it was taken, and bluetoothd
    // takes our calls in order, so the start goes right behind it.
    proxy.setDiscoveryFilter(DiscoveryFilter{scanServices_}, onSameDiscovery(&BluezCentralManager::onFilterSet));
  }
  proxy.startDiscovery(onSameDiscovery([adapter](BluezCentralManager& self, const Outcome<>& outcome) {
    self.onDiscoveryStarted(adapter, outcome);
  }));
}

void BluezCentralManager::onFilterSet(const Outcome<>& outcome) { discoveryFilterSet_ = outcome.ok(); }

void BluezCentralManager::onDiscoveryStarted(const std::string& adapter, const Outcome<>& outcome) {
  // A refused start is tried again at the next restart.
  discoveryPhase_ = outcome.ok() ? DiscoveryPhase::active : DiscoveryPhase::idle;
  if (outcome.ok() && (!scanning_ || hold_.holding(loop_.uptime()))) stopDiscovery(adapter, false);
}

void BluezCentralManager::restartDiscovery() {
  if (!scanning_ || hold_.holding(loop_.uptime())) return;
  if (discoveryPhase_ == DiscoveryPhase::idle) {
    startDiscovery();
    return;
  }
  if (discoveryPhase_ == DiscoveryPhase::active) stopDiscovery(stack_->adapterPath(), true);
}

void BluezCentralManager::holdDiscovery() {
  // A start under way is stopped when its reply finds discovery held.
  if (discoveryPhase_ == DiscoveryPhase::active) stopDiscovery(stack_->adapterPath(), false);
  const double now = loop_.uptime();
  const auto end = hold_.endsAt(now);
  if (!end) return;
  holdTimer_ = loop_.startTimer(*end - now + 0.01, false, anchor_.guard([](BluezCentralManager& self) {
                                  auto timer = std::move(self.holdTimer_);
                                  self.startDiscovery();
                                }));
}

void BluezCentralManager::releaseHold(const std::string& devicePath) {
  hold_.attemptEnded(devicePath);
  if (hold_.holding(loop_.uptime())) return;
  holdTimer_.reset();
  startDiscovery();
}

void BluezCentralManager::noteAdvertisement(const std::string& devicePath) {
  lastAdvertisement_[devicePath] = loop_.uptime();
  reportDevice(devicePath);
}

void BluezCentralManager::reportRecentDevices() {
  const double now = loop_.uptime();
  std::erase_if(lastAdvertisement_,
                [now](const auto& entry) { return now - entry.second > recentAdvertisementWindow; });
  for (const auto& [path, seen] : lastAdvertisement_) reportDevice(path);
}

void BluezCentralManager::reportDevice(const std::string& devicePath) {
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
                                                      BluezCentralManager& self) {
    delegate.didDiscover(self, peripheral, advertisement, rssi);
  });
}

// ---- Connections --------------------------------------------------------------------------------

void BluezCentralManager::connect(const std::shared_ptr<ble::Peripheral>& candidate) {
  auto* raw = owned(candidate);
  if (!raw) return;
  auto peripheral = raw->shared_from_this();
  if (peripheral->state_ != ble::PeripheralState::disconnected) return;
  deferredDisconnects_.erase(peripheral->devicePath_);
  peripheral->resetConnection();
  peripheral->state_ = ble::PeripheralState::connecting;
  ++peripheral->connection_;
  const auto* object = stack_->objects().find(peripheral->devicePath_);
  if (stack_->state() != ble::ManagerState::poweredOn || !object || !object->device) {
    failConnection(peripheral, ble::Error{"device not available"});
    return;
  }
  const double wait = connect_turn::waitBeforeConnecting(adapterAddress(), object->device->address);
  if (wait <= 0) {
    requestConnection(peripheral);
    return;
  }
  peripheral->connectTurn_ = loop_.startTimer(
      wait, false,
      onSameConnection(peripheral, &BluezCentralManager::requestConnection, ble::PeripheralState::connecting));
}

std::string BluezCentralManager::adapterAddress() const {
  const auto* adapter = stack_->objects().find(stack_->adapterPath());
  return adapter && adapter->adapter ? adapter->adapter->address : std::string();
}

void BluezCentralManager::requestConnection(const Peripheral& peripheral) {
  BluezDeviceProxy(*stack_, peripheral->devicePath_)
      .connect(connectTimeout, onSameConnection(peripheral, &BluezCentralManager::onConnectReply,
                                                ble::PeripheralState::connecting));
  // The controller gets the connection only at the device's next advertising report, which a
  // running discovery would not deliver.
  hold_.attemptStarted(peripheral->devicePath_, loop_.uptime());
  holdDiscovery();
}

void BluezCentralManager::onConnectReply(const Peripheral& peripheral, const Outcome<>& outcome) {
  if (!outcome.ok()) {
    // bluetoothd keeps trying after our call timed out; stop it so no link comes up unowned.
    if (outcome.error().name == noReplyError) disconnectLink(peripheral->devicePath_);
    failConnection(peripheral, outcome.error().toError("connect failed"));
    return;
  }
  confirmConnected(peripheral);
}

void BluezCentralManager::confirmConnected(const Peripheral& peripheral) {
  // The cache has seen every announcement that came before the answer: a link it shows up was
  // announced and not yet announced gone (a link going down later ends the connection then).
  // bluetoothd 5.66 mostly answers before it announces the link, so the question stays.
  const auto* object = stack_->objects().find(peripheral->devicePath_);
  if (object && object->device && object->device->connected) {
    establishConnection(peripheral);
    return;
  }
  // The reply can be a success after an aborted connection: ask for the link itself.
  BluezDeviceProxy(*stack_, peripheral->devicePath_)
      .readConnected(onSameConnection(peripheral, &BluezCentralManager::onConnectedRead,
                                      ble::PeripheralState::connecting));
}

void BluezCentralManager::onConnectedRead(const Peripheral& peripheral, const Outcome<bool>& outcome) {
  if (!outcome.ok()) {
    failConnection(peripheral, outcome.error().toError("connection not established"));
    return;
  }
  if (!outcome.value()) {
    failConnection(peripheral, ble::Error{"connection not established"});
    return;
  }
  establishConnection(peripheral);
}

void BluezCentralManager::establishConnection(const Peripheral& peripheral) {
  peripheral->state_ = ble::PeripheralState::connected;
  // Discovery stays off while the link is ours (service discovery and the exchange that
  // follows would share bluetoothd and the controller with it), until our side is done with
  // the link, or the hold's longest time has passed.
  toCentralDelegate([peripheral](ble::CentralManagerDelegate& delegate, BluezCentralManager& self) {
    delegate.didConnect(self, peripheral);
  });
}

void BluezCentralManager::leaveConnection(const Peripheral& peripheral) {
  peripheral->state_ = ble::PeripheralState::disconnected;
  ++peripheral->connection_;
  peripheral->resetConnection();
  releaseHold(peripheral->devicePath_);
}

void BluezCentralManager::failConnection(const Peripheral& peripheral, const ble::Error& error) {
  leaveConnection(peripheral);
  toCentralDelegate([peripheral, error](ble::CentralManagerDelegate& delegate, BluezCentralManager& self) {
    delegate.didFailToConnect(self, peripheral, error);
  });
}

void BluezCentralManager::endConnection(const Peripheral& peripheral, const ble::OptionalError& error) {
  leaveConnection(peripheral);
  toCentralDelegate([peripheral, error](ble::CentralManagerDelegate& delegate, BluezCentralManager& self) {
    delegate.didDisconnect(self, peripheral, error);
  });
}

void BluezCentralManager::cancelPeripheralConnection(const std::shared_ptr<ble::Peripheral>& candidate) {
  auto* raw = owned(candidate);
  if (!raw) {
    // Not ours, but the caller still gets the callback it waits for.
    toCentralDelegate([candidate](ble::CentralManagerDelegate& delegate, BluezCentralManager& self) {
      delegate.didDisconnect(self, candidate, std::nullopt);
    });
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
  ++peripheral->connection_;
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
  BluezDeviceProxy(*stack_, peripheral->devicePath_)
      .disconnect(disconnectTimeout, onSameConnection(peripheral, &BluezCentralManager::onDisconnectReply,
                                                      ble::PeripheralState::disconnecting));
}

void BluezCentralManager::onDisconnectReply(const Peripheral& peripheral, const Outcome<>&) {
  endConnection(peripheral, std::nullopt);
}

bool BluezCentralManager::serverInUse(const std::string& devicePath) const {
  return link_release::serverInUse(loop_.uptime(), stack_->lastServerActivity(devicePath));
}

void BluezCentralManager::disconnectLink(const std::string& devicePath) {
  BluezDeviceProxy(*stack_, devicePath).disconnect(disconnectTimeout, ignoreReply);
}

void BluezCentralManager::disconnectWhenServerIdle(const std::string& devicePath) {
  const double wait = link_release::delay(loop_.uptime(), stack_->lastServerActivity(devicePath));
  deferredDisconnects_[devicePath] = loop_.startTimer(
      wait, false, anchor_.guard([devicePath](BluezCentralManager& self) { self.onServerIdleWait(devicePath); }));
}

void BluezCentralManager::onServerIdleWait(std::string devicePath) {
  auto timer = std::move(deferredDisconnects_[devicePath]);
  deferredDisconnects_.erase(devicePath);
  auto peripheral = knownPeripheral(devicePath);
  if (peripheral && peripheral->state_ != ble::PeripheralState::disconnected) return;  // in use by us again
  const auto* object = stack_->objects().find(devicePath);
  if (!object || !object->device || !object->device->connected) return;
  if (serverInUse(devicePath)) {
    disconnectWhenServerIdle(devicePath);
    return;
  }
  disconnectLink(devicePath);
}

// ---- GATT client --------------------------------------------------------------------------------

void BluezCentralManager::discoverServices(BluezRemotePeripheral& raw, const std::vector<Uuid>& services) {
  auto peripheral = raw.shared_from_this();
  if (!linkUp(*peripheral)) {
    toPeripheralDelegate(peripheral, [](ble::PeripheralDelegate& delegate, const Peripheral& p) {
      delegate.didDiscoverServices(p, ble::Error{"not connected"});
    });
    return;
  }
  peripheral->servicesWanted_ = services;
  const auto* object = stack_->objects().find(peripheral->devicePath_);
  // bluetoothd discovers every service itself; they are there once ServicesResolved is true.
  if (object && object->device && object->device->servicesResolved) completeServiceDiscovery(peripheral);
}

void BluezCentralManager::completeServiceDiscovery(const Peripheral& peripheral) {
  if (!peripheral->servicesWanted_) return;
  if (cacheHolds(Cached::services, peripheral->devicePath_, *peripheral->servicesWanted_)) {
    reportServices(peripheral);
    return;
  }
  // ServicesResolved can be announced before the service objects themselves: read them first.
  stack_->refreshObjects(onSameConnection(peripheral, &BluezCentralManager::reportServices));
}

void BluezCentralManager::reportServices(const Peripheral& peripheral) {
  if (!peripheral->servicesWanted_) return;
  const auto wanted = std::move(*peripheral->servicesWanted_);
  peripheral->servicesWanted_.reset();
  std::vector<std::shared_ptr<ble::Service>> found;
  for (const auto& [path, object] : stack_->objects().objects()) {
    if (!object.service || object.service->device != peripheral->devicePath_ || !object.service->uuid) continue;
    const Uuid uuid = *object.service->uuid;
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), uuid) == wanted.end()) continue;
    found.push_back(peripheral->servicesByPath_.findOrMake(
        path, [&path = path, &uuid] { return std::make_shared<BluezRemoteService>(path, uuid); }));
  }
  peripheral->services_ = std::move(found);
  toPeripheralDelegate(peripheral, [](ble::PeripheralDelegate& delegate, const Peripheral& p) {
    delegate.didDiscoverServices(p, std::nullopt);
  });
}

bool BluezCentralManager::cacheHolds(Cached kind, const std::string& parentPath, const std::vector<Uuid>& uuids) const {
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

void BluezCentralManager::discoverCharacteristics(BluezRemotePeripheral& raw, const std::vector<Uuid>& wanted,
                                                  const std::shared_ptr<ble::Service>& candidate) {
  auto peripheral = raw.shared_from_this();
  auto service = std::dynamic_pointer_cast<BluezRemoteService>(candidate);
  if (service && linkUp(*peripheral) && !cacheHolds(Cached::characteristics, service->path(), wanted)) {
    // Their objects may not be announced yet either: read them first.
    stack_->refreshObjects(
        onSameConnection(peripheral, [wanted, candidate](BluezCentralManager& self, const Peripheral& p) {
          self.reportCharacteristics(p, wanted, candidate);
        }));
    return;
  }
  reportCharacteristics(peripheral, wanted, candidate);
}

void BluezCentralManager::reportCharacteristics(const Peripheral& peripheral, const std::vector<Uuid>& wanted,
                                                const std::shared_ptr<ble::Service>& candidate) {
  auto service = std::dynamic_pointer_cast<BluezRemoteService>(candidate);
  const bool current = service && peripheral->servicesByPath_.holds(service->path(), service);
  if (!current || !linkUp(*peripheral)) {
    toPeripheralDelegate(peripheral, [candidate](ble::PeripheralDelegate& delegate, const Peripheral& p) {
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
      return std::make_shared<BluezRemoteCharacteristic>(path, uuid, propertiesFromFlags(object.characteristic->flags),
                                                         service);
    }));
  }
  service->characteristics_ = std::move(found);
  toPeripheralDelegate(peripheral, [service](ble::PeripheralDelegate& delegate, const Peripheral& p) {
    delegate.didDiscoverCharacteristics(p, service, std::nullopt);
  });
}

std::shared_ptr<BluezRemoteCharacteristic> BluezCentralManager::current(
    BluezRemotePeripheral& peripheral, const std::shared_ptr<ble::Characteristic>& candidate) const {
  auto characteristic = std::dynamic_pointer_cast<BluezRemoteCharacteristic>(candidate);
  if (!characteristic) return nullptr;
  return peripheral.characteristicsByPath_.holds(characteristic->path(), characteristic) ? characteristic : nullptr;
}

void BluezCentralManager::setNotifyValue(BluezRemotePeripheral& raw, bool enabled,
                                         const std::shared_ptr<ble::Characteristic>& candidate) {
  auto peripheral = raw.shared_from_this();
  auto characteristic = current(*peripheral, candidate);
  // StartNotify succeeds even without a link, so the link is checked here.
  if (!characteristic || !linkUp(*peripheral)) {
    toPeripheralDelegate(peripheral, [candidate](ble::PeripheralDelegate& delegate, const Peripheral& p) {
      delegate.didUpdateNotificationState(p, candidate, ble::Error{"not connected"});
    });
    return;
  }
  if (enabled) characteristic->notificationsWanted_ = true;
  auto done = onSameConnection(peripheral, [characteristic, enabled](BluezCentralManager& self, const Peripheral& p,
                                                                     const Outcome<>& outcome) {
    self.onNotifyStateReply(p, characteristic, enabled, outcome);
  });
  BluezGattCharacteristicProxy proxy(*stack_, characteristic->path());
  if (enabled) {
    proxy.startNotify(std::move(done));
  } else {
    proxy.stopNotify(std::move(done));
  }
}

void BluezCentralManager::onNotifyStateReply(const Peripheral& peripheral,
                                             const std::shared_ptr<BluezRemoteCharacteristic>& characteristic,
                                             bool enabled, const Outcome<>& outcome) {
  if (!outcome.ok()) {
    if (enabled) characteristic->notificationsWanted_ = false;
    const ble::Error failure = outcome.error().toError("notification state not changed");
    toPeripheralDelegate(peripheral, [characteristic, failure](ble::PeripheralDelegate& delegate, const Peripheral& p) {
      delegate.didUpdateNotificationState(p, characteristic, failure);
    });
    return;
  }
  if (!enabled) characteristic->notificationsWanted_ = false;
  toPeripheralDelegate(peripheral, [characteristic, enabled](ble::PeripheralDelegate& delegate, const Peripheral& p) {
    characteristic->notifying_ = enabled;
    delegate.didUpdateNotificationState(p, characteristic, std::nullopt);
  });
}

std::size_t BluezCentralManager::maximumWriteValueLength(const BluezRemotePeripheral& peripheral,
                                                         ble::WriteType type) const {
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

void BluezCentralManager::writeValue(BluezRemotePeripheral& raw, const Bytes& value,
                                     const std::shared_ptr<ble::Characteristic>& candidate, ble::WriteType type) {
  auto peripheral = raw.shared_from_this();
  auto characteristic = current(*peripheral, candidate);
  if (type == ble::WriteType::withoutResponse) {
    if (!characteristic || !linkUp(*peripheral)) return;
    BluezGattCharacteristicProxy(*stack_, characteristic->path()).writeValue(value, ClientWrite::command, ignoreReply);
    return;
  }
  if (!characteristic || !linkUp(*peripheral)) {
    toPeripheralDelegate(peripheral, [candidate](ble::PeripheralDelegate& delegate, const Peripheral& p) {
      delegate.didWriteValue(p, candidate, ble::Error{"not connected"});
    });
    return;
  }
  // bluetoothd takes one write per characteristic at a time.
  characteristic->writes_.push_back(value);
  if (!characteristic->writeInFlight_) sendNextWrite(peripheral, characteristic);
}

void BluezCentralManager::sendNextWrite(const Peripheral& peripheral,
                                        const std::shared_ptr<BluezRemoteCharacteristic>& characteristic) {
  if (characteristic->writes_.empty()) return;
  Bytes value = std::move(characteristic->writes_.front());
  characteristic->writes_.pop_front();
  characteristic->writeInFlight_ = true;
  BluezGattCharacteristicProxy(*stack_, characteristic->path())
      .writeValue(value, ClientWrite::request,
                  onSameConnection(peripheral, [characteristic](BluezCentralManager& self, const Peripheral& p,
                                                                const Outcome<>& outcome) {
                    self.onWriteReply(p, characteristic, outcome);
                  }));
}

void BluezCentralManager::onWriteReply(const Peripheral& peripheral,
                                       const std::shared_ptr<BluezRemoteCharacteristic>& characteristic,
                                       const Outcome<>& outcome) {
  characteristic->writeInFlight_ = false;
  ble::OptionalError failure;
  if (!outcome.ok()) failure = outcome.error().toError("write failed");
  toPeripheralDelegate(peripheral, [characteristic, failure](ble::PeripheralDelegate& delegate, const Peripheral& p) {
    delegate.didWriteValue(p, characteristic, failure);
  });
  sendNextWrite(peripheral, characteristic);
}

// ---- bluetoothd's objects -----------------------------------------------------------------------

void BluezCentralManager::objectChanged(const ObjectEvent& event) {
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
    if (std::any_of(changed.begin(), changed.end(), isAdvertisementProperty)) noteAdvertisement(event.path);
    auto peripheral = knownPeripheral(event.path);
    if (!peripheral) return;
    const auto* object = stack_->objects().find(event.path);
    if (!object || !object->device) return;
    if (changed.contains(device_property::connected) && !object->device->connected &&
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
                           (changed.contains(device_property::servicesResolved) ||
                            (changed.contains(device_property::connected) && object->device->connected));
    if (linkShown && peripheral->state_ == ble::PeripheralState::connecting) {
      establishConnection(peripheral);
      return;
    }
    if (changed.contains(device_property::servicesResolved) && object->device->servicesResolved &&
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
                                                   const Peripheral& p) {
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
                                         ble::PeripheralDelegate& delegate, const Peripheral& p) {
      characteristic->value_ = value;
      delegate.didUpdateValue(p, characteristic, std::nullopt);
    });
  }
}

}  // namespace nearby::bluez
