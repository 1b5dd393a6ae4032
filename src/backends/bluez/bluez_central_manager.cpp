#include "backends/bluez/bluez_central_manager.hpp"

#include <algorithm>
#include <functional>

#include "backends/bluez/bluez_adapter_proxy.hpp"
#include "backends/bluez/bluez_device_proxy.hpp"
#include "backends/bluez/bluez_mapping.hpp"
#include "backends/bluez/connect_turn.hpp"
#include "backends/bluez/link_release.hpp"
#include "backends/bluez/stale_services.hpp"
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

template <typename Handler>
auto BluezCentralManager::onSameConnection(const Peripheral& peripheral, Handler handler,
                                           std::optional<ble::PeripheralState> state) {
  return anchor_.guard([connection = ConnectionRef(peripheral, state),
                        handler = std::move(handler)](BluezCentralManager& self, const auto&... arguments) {
    if (auto current = connection.current()) std::invoke(handler, self, current, arguments...);
  });
}

template <typename Handler>
auto BluezCentralManager::onSameDiscovery(Handler handler) {
  return anchor_.guard([generation = discoveryGeneration_, handler = std::move(handler)](BluezCentralManager& self,
                                                                                         const auto&... arguments) {
    if (generation == self.discoveryGeneration_) std::invoke(handler, self, arguments...);
  });
}

BluezCentralManager::Peripheral BluezCentralManager::peripheralFor(const std::string& devicePath) {
  if (auto known = knownPeripheral(devicePath)) return known;
  return peripherals_.findOrMake(devicePath, [&] {
    return std::make_shared<BluezRemotePeripheral>(anchor_.ref(), loop_, devicePath,
                                                   stack_->peerIdentifier(devicePath));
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
  proxy.startDiscovery(onSameDiscovery(
      [adapter](BluezCentralManager& self, const Outcome<>& outcome) { self.onDiscoveryStarted(adapter, outcome); }));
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

std::vector<Uuid> BluezCentralManager::scannedServicesOf(const DeviceRecord& device) const {
  std::vector<Uuid> found;
  for (const auto& uuid : device.uuids) {
    if (scanServices_.empty() || std::find(scanServices_.begin(), scanServices_.end(), uuid) != scanServices_.end()) {
      found.push_back(uuid);
    }
  }
  return found;
}

// An advertisement that came through our discovery filter carries one of our services; bluetoothd
// showing the device without any is then its record of services resolved while the peer's
// application was gone (stale_services.hpp): the device is forgotten, once.
void BluezCentralManager::forgetIfShownWithoutOurService(const std::string& devicePath, const DeviceRecord& device) {
  if (!discoveryFilterSet_ || !stale_services::shownWithoutWantedService(device, scanServices_)) return;
  if (!forgotten_.insert(devicePath).second) return;
  BluezAdapterProxy(*stack_, stack_->adapterPath()).removeDevice(devicePath, ignoreReply);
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
  ble::AdvertisementData advertisement;
  advertisement.serviceUuids = scannedServicesOf(*object->device);
  if (!scanServices_.empty() && advertisement.serviceUuids.empty()) {
    forgetIfShownWithoutOurService(devicePath, *object->device);
    return;
  }
  if (!allowDuplicates_) {
    if (reportedWithoutDuplicates_[devicePath]) return;
    reportedWithoutDuplicates_[devicePath] = true;
  }
  auto peripheral = peripheralFor(devicePath);
  const int rssi = object->device->rssi.value_or(127);
  toCentralDelegate(
      [peripheral, advertisement, rssi](ble::CentralManagerDelegate& delegate, BluezCentralManager& self) {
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
  // The peer's link may be up already, made by its own attempt at us. It is taken as it is, on
  // either side of the turn: a Connect would meet that link just as the peer drops it, and
  // bluetoothd can be left counting the device connected without a link, failing every later
  // attempt at it.
  if (peerLinkUp(*object->device)) {
    establishConnection(peripheral);
    return;
  }
  const double wait = connect_turn::waitBeforeConnecting(adapterAddress(), object->device->address,
                                                         peripheral->unreachedAttempts_);
  if (wait <= 0) {
    requestConnection(peripheral);
    return;
  }
  peripheral->connectTurn_ = loop_.startTimer(
      wait, false, onSameConnection(peripheral, &BluezCentralManager::onTurnCame, ble::PeripheralState::connecting));
}

void BluezCentralManager::onTurnCame(const Peripheral& peripheral) {
  const auto* object = stack_->objects().find(peripheral->devicePath_);
  if (object && object->device && peerLinkUp(*object->device)) {
    establishConnection(peripheral);
    return;
  }
  requestConnection(peripheral);
}

// A link bluetoothd shows up with the peer's services resolved is one we can use as it is.
bool BluezCentralManager::peerLinkUp(const DeviceRecord& device) { return device.connected && device.servicesResolved; }

std::string BluezCentralManager::adapterAddress() const {
  const auto* adapter = stack_->objects().find(stack_->adapterPath());
  return adapter && adapter->adapter ? adapter->adapter->address : std::string();
}

void BluezCentralManager::requestConnection(const Peripheral& peripheral) {
  BluezDeviceProxy(*stack_, peripheral->devicePath_)
      .connect(connectTimeout,
               onSameConnection(peripheral, &BluezCentralManager::onConnectReply, ble::PeripheralState::connecting));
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
      .readConnected(
          onSameConnection(peripheral, &BluezCentralManager::onConnectedRead, ble::PeripheralState::connecting));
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
  peripheral->unreachedAttempts_ = 0;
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
  ++peripheral->unreachedAttempts_;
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
  // An attempt given up before a link came up did not reach the peer either.
  if (peripheral->state_ == ble::PeripheralState::connecting) ++peripheral->unreachedAttempts_;
  switch (peripheral->state_) {
    case ble::PeripheralState::disconnecting: return;  // its callback follows
    case ble::PeripheralState::disconnected: endConnection(peripheral, std::nullopt); return;
    case ble::PeripheralState::connecting:
    case ble::PeripheralState::connected: break;
  }
  ++peripheral->connection_;
  peripheral->resetConnection();
  releaseHold(peripheral->devicePath_);
  const auto* object = stack_->objects().find(peripheral->devicePath_);
  const bool linkUp = object && object->device && object->device->connected;
  if (peripheral->state_ == ble::PeripheralState::connected || (linkUp && serverInUse(peripheral->devicePath_))) {
    // The same link may carry a remote central's exchange with our server, now or in a moment:
    // end only our use of it, and drop the link once our server is idle on it. An attempt with
    // no link up is called off at once instead: left to bluetoothd, it keeps the adapter
    // connecting, and so not advertising, until the kernel gives up on it.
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

// ---- bluetoothd's objects -----------------------------------------------------------------------

void BluezCentralManager::objectChanged(const ObjectEvent& event) {
  using Kind = ObjectEvent::Kind;
  if (event.concerns(interface::device)) {
    if (event.kind == Kind::removed) {
      lastAdvertisement_.erase(event.path);
      reportedWithoutDuplicates_.erase(event.path);
      forgotten_.erase(event.path);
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
    if (changed.contains(device_property::servicesResolved) && object->device->servicesResolved) {
      peripheral->servicesResolved();
    }
    return;
  }
  if (event.kind == Kind::removed && event.concerns(interface::gattService)) {
    if (auto peripheral = knownPeripheral(devicePathOf(event.path))) peripheral->serviceRemoved(event.path);
    return;
  }
  if (event.kind == Kind::propertiesChanged && event.value && event.concerns(interface::gattCharacteristic)) {
    auto peripheral = knownPeripheral(devicePathOf(event.path));
    if (peripheral) peripheral->valueNotified(event.path, *event.value);
  }
}

}  // namespace nearby::bluez
