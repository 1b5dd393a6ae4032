#include "backends/bluez/bluez_stack.hpp"

#include <algorithm>

#include "backends/bluez/bluez_object_manager_proxy.hpp"
#include "backends/bluez/bus_pump.hpp"

namespace nearby::bluez {
namespace {

constexpr const char* bluezName = "org.bluez";
constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";
constexpr double reconnectInterval = 5.0;
// Longer than any link a remote central keeps for one exchange.
constexpr double serverActivityRetention = 60.0;

}  // namespace

bool ObjectEvent::concerns(const char* interface) const {
  return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
}

std::shared_ptr<BluezStack> BluezStack::create(AsioLoop& loop, BluezOptions options) {
  std::shared_ptr<BluezStack> stack(new BluezStack(loop, std::move(options)));
  stack->connect();
  return stack;
}

BluezStack::BluezStack(AsioLoop& loop, BluezOptions options) : loop_(loop), options_(std::move(options)) {}

BluezStack::~BluezStack() {
  // Replies still owed go nowhere now: their owners are gone before us.
  pendingReplies_.clear();
  proxies_.clear();
  matches_.clear();
  pump_.reset();
  connection_.reset();
}

ble::ManagerState BluezStack::state() const {
  if (!connection_ || !bluezPresent_ || !loaded_) return ble::ManagerState::unknown;
  if (adapterPath_.empty()) return ble::ManagerState::unsupported;
  const auto* object = cache_.find(adapterPath_);
  if (!object || !object->adapter) return ble::ManagerState::unsupported;
  return object->adapter->powered ? ble::ManagerState::poweredOn : ble::ManagerState::poweredOff;
}

std::optional<BluezVersion> BluezStack::version() const {
  const auto* object = adapterPath_.empty() ? nullptr : cache_.find(adapterPath_);
  if (!object || !object->adapter) return std::nullopt;
  return versionFromModalias(object->adapter->modalias);
}

void BluezStack::addListener(StackListener& listener) { listeners_.push_back(&listener); }

void BluezStack::removeListener(StackListener& listener) { std::erase(listeners_, &listener); }

template <typename Action>
void BluezStack::forEachListener(const Action& action) {
  // A listener may add or drop listeners while it runs: each is called only while registered.
  const auto listeners = listeners_;
  for (auto* listener : listeners) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) action(*listener);
  }
}

Uuid BluezStack::peerIdentifier(const std::string& devicePath) const {
  const auto* object = cache_.find(devicePath);
  std::string address = object && object->device ? object->device->address : std::string();
  if (address.empty()) address = addressOfDevicePath(devicePath).value_or(devicePath);
  const std::string addressType = object && object->device ? object->device->addressType : std::string();
  return bluez::peerIdentifier(adapterNameOfPath(devicePath), address, addressType);
}

// ---- Connection -------------------------------------------------------------------------------

void BluezStack::connect() {
  reconnectTimer_.reset();
  try {
    connection_ = options_.busAddress.empty() ? sdbus::createSystemBusConnection()
                                              : sdbus::createSessionBusConnectionWithAddress(options_.busAddress);
  } catch (const sdbus::Error&) {
    connection_.reset();
    scheduleReconnect();
    notifyIfChanged();
    return;
  }
  pump_ = std::make_unique<BusPump>(loop_.context(), *connection_, anchor_.guard([](BluezStack& self) {
    self.dropConnection();
    self.scheduleReconnect();
  }));
  auto guarded = [this](void (BluezStack::*handler)(sdbus::Message&)) {
    return anchor_.guard([handler](BluezStack& self, sdbus::Message& message) {
      try {
        (self.*handler)(message);
      } catch (const sdbus::Error&) {
        // A signal we cannot read tells us nothing.
      }
    });
  };
  try {
    matches_.push_back(
        connection_->addMatch("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                              "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
                              anchor_.guard([](BluezStack& self, sdbus::Message& message) {
                                try {
                                  std::string name, oldOwner, newOwner;
                                  message >> name >> oldOwner >> newOwner;
                                  if (name != bluezName) return;
                                  if (!oldOwner.empty()) self.bluezVanished();
                                  if (!newOwner.empty()) self.bluezAppeared();
                                } catch (const sdbus::Error&) {
                                }
                              })));
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        guarded(&BluezStack::onInterfacesAdded)));
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        guarded(&BluezStack::onInterfacesRemoved)));
    matches_.push_back(connection_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        guarded(&BluezStack::onPropertiesChanged)));
  } catch (const sdbus::Error&) {
    dropConnection();
    scheduleReconnect();
    return;
  }
  watchName();
  kick();
}

void BluezStack::scheduleReconnect() {
  reconnectTimer_ = loop_.startTimer(reconnectInterval, false, anchor_.guard([](BluezStack& self) { self.connect(); }));
}

void BluezStack::dropConnection() {
  if (!connection_) return;
  forEachListener([](StackListener& listener) { listener.connectionLost(); });
  auto owed = std::move(pendingReplies_);
  pendingReplies_.clear();
  for (auto& [id, reply] : owed) failLater(std::move(reply), "org.freedesktop.DBus.Error.Disconnected", "bus lost");
  proxies_.clear();
  matches_.clear();
  pump_.reset();
  connection_.reset();
  forgetBluez();
}

void BluezStack::kick() {
  if (pump_) pump_->kick();
}

// ---- bluetoothd presence and objects ----------------------------------------------------------

void BluezStack::watchName() {
  callOn(
      busName, busPath, "org.freedesktop.DBus", "NameHasOwner",
      [](sdbus::MethodCall& call) { call << std::string(bluezName); },
      anchor_.guard([](BluezStack& self, sdbus::MethodReply* reply, const sdbus::Error*) {
        if (!reply) return;
        bool hasOwner = false;
        try {
          *reply >> hasOwner;
        } catch (const sdbus::Error&) {
          return;
        }
        if (hasOwner && !self.bluezPresent_) self.bluezAppeared();
      }),
      std::chrono::seconds(25));
}

void BluezStack::bluezAppeared() {
  bluezPresent_ = true;
  loaded_ = false;
  cache_.clear();
  loadObjects();
}

void BluezStack::bluezVanished() {
  if (!bluezPresent_) return;
  forgetBluez();
}

// bluetoothd's objects are gone with it or with the bus: forget them and report what is left.
void BluezStack::forgetBluez() {
  bluezPresent_ = false;
  loaded_ = false;
  ++loadGeneration_;
  ++epoch_;
  reloadTimer_.reset();
  cache_.clear();
  selectAdapter();
  notifyIfChanged();
}

void BluezStack::loadObjects() {
  const std::uint64_t generation = ++loadGeneration_;
  BluezObjectManagerProxy(*this).getManagedObjects(
      anchor_.guard([generation](BluezStack& self, const Outcome<ManagedObjects>& outcome) {
        self.onObjectsLoaded(generation, outcome);
      }));
}

void BluezStack::onObjectsLoaded(std::uint64_t generation, const Outcome<ManagedObjects>& outcome) {
  if (generation != loadGeneration_ || !bluezPresent_) return;
  if (!outcome.ok()) {
    if (outcome.error().name == unreadableReply) return;
    // bluetoothd is there but does not answer yet (still starting): ask again.
    reloadTimer_ = loop_.startTimer(1.0, false, anchor_.guard([](BluezStack& self) {
      if (self.bluezPresent_ && !self.loaded_) self.loadObjects();
    }));
    return;
  }
  cache_.reset(outcome.value());
  loaded_ = true;
  ++epoch_;
  selectAdapter();
  notifyIfChanged();
}

void BluezStack::refreshObjects(std::function<void()> done) {
  BluezObjectManagerProxy(*this).getManagedObjects(anchor_.guard(
      [generation = loadGeneration_, done = std::move(done)](BluezStack& self, const Outcome<ManagedObjects>& outcome) {
        if (outcome.ok() && generation == self.loadGeneration_ && self.loaded_) {
          self.cache_.reset(outcome.value());
          self.selectAdapter();
          self.notifyIfChanged();
        }
        done();
      }));
}

void BluezStack::onInterfacesAdded(sdbus::Message& message) {
  sdbus::ObjectPath path;
  Interfaces interfaces;
  message >> path >> interfaces;
  cache_.addInterfaces(path, interfaces);
  if (!loaded_) return;
  ObjectEvent event{ObjectEvent::Kind::added, path, {}, {}, {}};
  for (const auto& [name, properties] : interfaces) {
    event.interfaces.push_back(name);
    for (const auto& [property, value] : properties) event.changedProperties.insert(property);
  }
  if (interfaces.contains(interface::adapter)) {
    selectAdapter();
    notifyIfChanged();
  }
  dispatch(event);
}

void BluezStack::onInterfacesRemoved(sdbus::Message& message) {
  sdbus::ObjectPath path;
  std::vector<std::string> interfaces;
  message >> path >> interfaces;
  cache_.removeInterfaces(path, interfaces);
  if (!cache_.find(path)) {
    releaseProxyLater(bluezName, path);
  }
  if (!loaded_) return;
  dispatch(ObjectEvent{ObjectEvent::Kind::removed, path, interfaces, {}, {}});
  if (std::find(interfaces.begin(), interfaces.end(), interface::adapter) != interfaces.end()) {
    selectAdapter();
    notifyIfChanged();
  }
}

void BluezStack::onPropertiesChanged(sdbus::Message& message) {
  std::string interfaceName;
  Properties changed;
  std::vector<std::string> invalidated;
  message >> interfaceName >> changed >> invalidated;
  const std::string path = message.getPath();
  cache_.changeProperties(path, interfaceName, changed);
  if (!loaded_) return;
  ObjectEvent event{ObjectEvent::Kind::propertiesChanged, path, {interfaceName}, {}, {}};
  for (const auto& [property, value] : changed) event.changedProperties.insert(property);
  if (interfaceName == interface::gattCharacteristic) {
    auto it = changed.find("Value");
    if (it != changed.end() && it->second.containsValueOfType<std::vector<std::uint8_t>>()) {
      event.value = it->second.get<std::vector<std::uint8_t>>();
    }
  }
  if (interfaceName == interface::adapter) {
    selectAdapter();
    notifyIfChanged();
  }
  dispatch(event);
}

void BluezStack::dispatch(const ObjectEvent& event) {
  forEachListener([&event](StackListener& listener) { listener.objectChanged(event); });
}

void BluezStack::selectAdapter() {
  std::string chosen;
  if (loaded_) {
    auto isAdapter = [this](const std::string& path) {
      const auto* object = cache_.find(path);
      return object && object->adapter;
    };
    auto isPowered = [this](const std::string& path) {
      const auto* object = cache_.find(path);
      return object && object->adapter && object->adapter->powered;
    };
    if (!options_.adapter.empty()) {
      const std::string wanted = "/org/bluez/" + options_.adapter;
      if (isAdapter(wanted)) chosen = wanted;
    } else if (!adapterPath_.empty() && isPowered(adapterPath_)) {
      chosen = adapterPath_;
    } else {
      for (const auto& [path, object] : cache_.objects()) {
        if (object.adapter && object.adapter->powered) {
          chosen = path;
          break;
        }
      }
      if (chosen.empty() && isAdapter(adapterPath_)) chosen = adapterPath_;
      if (chosen.empty()) {
        for (const auto& [path, object] : cache_.objects()) {
          if (object.adapter) {
            chosen = path;
            break;
          }
        }
      }
    }
  }
  if (chosen != adapterPath_) ++epoch_;
  adapterPath_ = chosen;
}

void BluezStack::notifyIfChanged() {
  const Reported now{state(), adapterPath_, epoch_};
  if (reported_ && *reported_ == now) return;
  reported_ = now;
  forEachListener([](StackListener& listener) { listener.stackChanged(); });
}

// ---- Calls ------------------------------------------------------------------------------------

sdbus::IProxy& BluezStack::proxyFor(const std::string& destination, const std::string& path) {
  auto& entry = proxies_[{destination, path}];
  if (!entry.proxy) entry.proxy = sdbus::createProxy(*connection_, destination, path);
  return *entry.proxy;
}

void BluezStack::releaseProxyLater(const std::string& destination, const std::string& path) {
  // Never inside a callback of that very proxy.
  loop_.post(anchor_.guard([key = std::make_pair(destination, path)](BluezStack& self) {
    auto it = self.proxies_.find(key);
    if (it != self.proxies_.end() && it->second.pending == 0 && !self.cache_.find(key.second)) {
      self.proxies_.erase(it);
    }
  }));
}

void BluezStack::failLater(Reply reply, const std::string& name, const std::string& message) {
  loop_.post([reply = std::move(reply), name, message] {
    const sdbus::Error error(name, message);
    reply(nullptr, &error);
  });
}

void BluezStack::call(const std::string& path, const char* interface, const char* method, const Arguments& arguments,
                      Reply reply, std::chrono::milliseconds timeout) {
  if (!bluezPresent_) {
    failLater(std::move(reply), "org.freedesktop.DBus.Error.ServiceUnknown", "bluetoothd is not running");
    return;
  }
  callOn(bluezName, path, interface, method, arguments, std::move(reply), timeout);
}

void BluezStack::callOn(const std::string& destination, const std::string& path, const char* interface,
                        const char* method, const Arguments& arguments, Reply reply,
                        std::chrono::milliseconds timeout) {
  if (!connection_) {
    failLater(std::move(reply), "org.freedesktop.DBus.Error.Disconnected", "no bus");
    return;
  }
  const std::uint64_t id = nextCallId_++;
  try {
    auto& proxy = proxyFor(destination, path);
    auto message = proxy.createMethodCall(interface, method);
    arguments(message);
    pendingReplies_.emplace(id, std::move(reply));
    ++proxies_[{destination, path}].pending;
    proxy.callMethod(message,
                     anchor_.guard([id, key = std::make_pair(destination, path)](
                                       BluezStack& self, sdbus::MethodReply& answer, const sdbus::Error* error) {
                       if (auto entry = self.proxies_.find(key);
                           entry != self.proxies_.end() && entry->second.pending > 0) {
                         --entry->second.pending;
                         if (entry->second.pending == 0) self.releaseProxyLater(key.first, key.second);
                       }
                       auto owed = self.pendingReplies_.find(id);
                       if (owed == self.pendingReplies_.end()) return;
                       Reply handler = std::move(owed->second);
                       self.pendingReplies_.erase(owed);
                       // Handlers read their replies themselves and treat an unreadable one as failed.
                       try {
                         handler(error ? nullptr : &answer, error);
                       } catch (const sdbus::Error&) {
                       }
                     }),
                     std::chrono::duration_cast<std::chrono::microseconds>(timeout));
  } catch (const sdbus::Error& error) {
    if (auto owed = pendingReplies_.find(id); owed != pendingReplies_.end()) {
      Reply handler = std::move(owed->second);
      pendingReplies_.erase(owed);
      if (auto entry = proxies_.find({destination, path}); entry != proxies_.end() && entry->second.pending > 0) {
        --entry->second.pending;
      }
      failLater(std::move(handler), error.getName(), error.getMessage());
    } else {
      failLater(std::move(reply), error.getName(), error.getMessage());
    }
  }
  kick();
}

// ---- Shared bookkeeping -----------------------------------------------------------------------

void BluezStack::noteServerActivity(const std::string& devicePath) {
  const double now = loop_.uptime();
  std::erase_if(serverActivity_, [now](const auto& entry) { return now - entry.second > serverActivityRetention; });
  serverActivity_[devicePath] = now;
}

std::optional<double> BluezStack::lastServerActivity(const std::string& devicePath) const {
  auto it = serverActivity_.find(devicePath);
  if (it == serverActivity_.end()) return std::nullopt;
  return it->second;
}

std::string BluezStack::newObjectPath(const std::string& kind) {
  return "/nearby/helper/" + kind + std::to_string(nextObjectNumber_++);
}

BusError busErrorOf(const sdbus::Error* error) {
  // The stack hands every failed call an error; an empty one stands for none.
  return error ? BusError{error->getName(), error->getMessage()} : BusError{};
}

BluezStack::Reply replyWithoutValue(OnReply<> done) {
  return [done = std::move(done)](sdbus::MethodReply* reply, const sdbus::Error* error) {
    if (reply) {
      done(std::monostate{});
    } else {
      done(busErrorOf(error));
    }
  };
}

}  // namespace nearby::bluez
