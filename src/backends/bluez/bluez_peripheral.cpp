#include "backends/bluez/bluez_peripheral.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backends/bluez/bluez_mapping.hpp"
#include "backends/shared/delegate_delivery.hpp"

namespace nearby::bluez {
namespace {

constexpr std::size_t queueCapacityPerCentral = 16;
// One central's notifications leave at least this far apart (see NotificationQueue); the drain
// timer runs at half of it so that a late tick costs little.
constexpr double notificationGap = 0.04;
constexpr double drainInterval = notificationGap / 2;
constexpr std::size_t attHeaderBytes = 3;
constexpr std::size_t largestAttValue = 512;

std::optional<std::string> pathOption(const std::map<std::string, sdbus::Variant>& options, const char* name) {
  auto it = options.find(name);
  if (it == options.end() || !it->second.containsValueOfType<sdbus::ObjectPath>()) return std::nullopt;
  return std::string(it->second.get<sdbus::ObjectPath>());
}

std::optional<std::uint16_t> numberOption(const std::map<std::string, sdbus::Variant>& options, const char* name) {
  auto it = options.find(name);
  if (it == options.end() || !it->second.containsValueOfType<std::uint16_t>()) return std::nullopt;
  return it->second.get<std::uint16_t>();
}

sdbus::Error sdbusError(const DbusError& error) { return sdbus::Error(error.name, error.message); }

sdbus::Error unlikelyError() { return sdbusError(*writeErrorForAttResult(ble::AttResult::unlikelyError)); }

}  // namespace

std::size_t BluezRemoteCentral::maximumUpdateValueLength() const {
  // bluetoothd silently cuts notifications to MTU - 3.
  const std::size_t mtu = std::max<std::size_t>(mtu_, attHeaderBytes);
  return std::min(mtu - attHeaderBytes, largestAttValue);
}

// ---- Manager ------------------------------------------------------------------------------------

BluezPeripheralManager::BluezPeripheralManager(std::shared_ptr<BluezStack> stack,
                                               std::weak_ptr<ble::PeripheralManagerDelegate> delegate)
    : server_(std::make_shared<BluezPeripheralServer>(std::move(stack), std::move(delegate))) {
  server_->attach(this);
  server_->start();
}

BluezPeripheralManager::~BluezPeripheralManager() {
  server_->attach(nullptr);
  server_->stopAdvertising();
  server_->removeAllServices();
}

BluezPeripheralServer::BluezPeripheralServer(std::shared_ptr<BluezStack> stack,
                                             std::weak_ptr<ble::PeripheralManagerDelegate> delegate)
    : stack_(std::move(stack)),
      loop_(stack_->loop()),
      delegate_(std::move(delegate)),
      epoch_(stack_->epoch()),
      queue_(queueCapacityPerCentral, notificationGap) {}

BluezPeripheralServer::~BluezPeripheralServer() {
  for (auto& [request, pending] : pendingWrites_) {
    try {
      pending.reply.returnError(unlikelyError());
    } catch (const sdbus::Error&) {
    }
  }
  pendingWrites_.clear();
  stack_->kick();
}

void BluezPeripheralServer::start() {
  stack_->addListener(weak_from_this());
  toDelegate([](ble::PeripheralManagerDelegate& delegate, ble::PeripheralManager& manager,
                BluezPeripheralServer& self) {
    self.reportedState_ = self.stack_->state();
    delegate.didUpdateState(manager);
  });
}

template <typename Action>
void BluezPeripheralServer::toDelegate(Action action) {
  backend::postToDelegate(
      loop_, backend::whileAlive(weak_from_this()),
      [](const BluezPeripheralServer& self) {
        return self.manager_ ? self.delegate_ : std::weak_ptr<ble::PeripheralManagerDelegate>();
      },
      [action = std::move(action)](ble::PeripheralManagerDelegate& delegate, const std::shared_ptr<BluezPeripheralServer>& self) {
        action(delegate, *self->manager_, *self);
      });
}

// ---- State --------------------------------------------------------------------------------------

void BluezPeripheralServer::stackChanged() {
  if (stack_->epoch() != epoch_) {
    // bluetoothd forgot our registrations and its links; connected centrals are gone too.
    epoch_ = stack_->epoch();
    forgetAllCentrals();
    for (auto& application : applications_) application->registration = Registration::none;
    if (advertisement_) advertisement_->registration = Registration::none;
  }
  ensureRegistrations();
  toDelegate([](ble::PeripheralManagerDelegate& delegate, ble::PeripheralManager& manager,
                BluezPeripheralServer& self) {
    const auto now = self.stack_->state();
    if (now == self.reportedState_) return;
    self.reportedState_ = now;
    delegate.didUpdateState(manager);
  });
}

void BluezPeripheralServer::connectionLost() {
  // Every object and deferred reply belongs to the connection that is going.
  pendingWrites_.clear();
  forgetAllCentrals();
  for (auto& application : applications_) {
    unexport(*application);
    application->registration = Registration::none;
  }
  if (advertisement_) {
    advertisement_->object.reset();
    advertisement_->registration = Registration::none;
  }
}

void BluezPeripheralServer::ensureRegistrations() {
  if (stack_->adapterPath().empty() || stack_->state() == ble::ManagerState::unknown) return;
  for (auto& application : applications_) {
    if (application->registration == Registration::none) registerApplication(*application);
  }
  if (advertisement_ && advertisement_->registration == Registration::none &&
      stack_->state() == ble::ManagerState::poweredOn) {
    registerAdvertisement();
  }
}

// ---- Services -----------------------------------------------------------------------------------

void BluezPeripheralServer::addService(const std::shared_ptr<ble::MutableService>& service) {
  auto fail = [this, service](const char* reason) {
    toDelegate([service, reason](ble::PeripheralManagerDelegate& delegate, ble::PeripheralManager& manager,
                                 BluezPeripheralServer&) {
      delegate.didAddService(manager, service, ble::Error{reason});
    });
  };
  if (!service) return;
  if (!stack_->connection() || stack_->adapterPath().empty() || stack_->state() == ble::ManagerState::unknown) {
    fail("no Bluetooth adapter");
    return;
  }
  auto application = std::make_unique<Application>();
  application->id = nextId_++;
  application->service = service;
  application->rootPath = stack_->newObjectPath("application");
  application->perDeviceNotify = hasPerDeviceNotify(stack_->version());
  for (const auto& characteristic : service->characteristics()) {
    ExportedCharacteristic exportedCharacteristic;
    exportedCharacteristic.id = nextId_++;
    exportedCharacteristic.characteristic = characteristic;
    exportedCharacteristic.path =
        application->rootPath + "/service0/char" + std::to_string(application->characteristics.size());
    application->characteristics.push_back(std::move(exportedCharacteristic));
  }
  if (!exportApplication(*application)) {
    fail("service could not be exported");
    return;
  }
  // bluetoothd spends a while over a new application (it reads all of its objects back); calls
  // made in the same turn, such as starting discovery, go first.
  loop_.post([weak = weak_from_this(), id = application->id] {
    auto self = weak.lock();
    if (!self) return;
    auto* owner = self->application(id);
    if (owner && owner->registration == Registration::none) self->registerApplication(*owner);
  });
  applications_.push_back(std::move(application));
}

bool BluezPeripheralServer::exportApplication(Application& application) {
  auto* connection = stack_->connection();
  if (!connection) return false;
  const std::weak_ptr<BluezPeripheralServer> weak = weak_from_this();
  const std::uint64_t applicationId = application.id;
  const std::string servicePath = application.rootPath + "/service0";
  try {
    application.root = sdbus::createObject(*connection, application.rootPath);
    application.root->addObjectManager();

    application.serviceObject = sdbus::createObject(*connection, servicePath);
    const std::string serviceUuid = bluezUuidText(application.service->uuid());
    const bool primary = application.service->primary();
    application.serviceObject->registerProperty("UUID").onInterface(interface::gattService).withGetter([serviceUuid] {
      return serviceUuid;
    });
    application.serviceObject->registerProperty("Primary").onInterface(interface::gattService).withGetter([primary] {
      return primary;
    });
    application.serviceObject->finishRegistration();

    for (auto& characteristic : application.characteristics) {
      const std::uint64_t characteristicId = characteristic.id;
      characteristic.object = sdbus::createObject(*connection, characteristic.path);
      auto& object = *characteristic.object;
      const std::string uuid = bluezUuidText(characteristic.characteristic->uuid());
      const std::uint8_t properties = characteristic.characteristic->properties();
      const auto flags = flagsFromProperties(properties);
      const sdbus::ObjectPath owner(servicePath);
      const auto value = characteristic.value;
      object.registerProperty("UUID").onInterface(interface::gattCharacteristic).withGetter([uuid] { return uuid; });
      object.registerProperty("Service").onInterface(interface::gattCharacteristic).withGetter([owner] {
        return owner;
      });
      object.registerProperty("Flags").onInterface(interface::gattCharacteristic).withGetter([flags] {
        return flags;
      });
      object.registerProperty("Value").onInterface(interface::gattCharacteristic).withGetter([value] {
        return *value;
      });
      object.registerMethod("WriteValue")
          .onInterface(interface::gattCharacteristic)
          .implementedAs([weak, applicationId, characteristicId](sdbus::Result<>&& reply,
                                                                 std::vector<std::uint8_t> bytes,
                                                                 std::map<std::string, sdbus::Variant> options) {
            auto self = weak.lock();
            if (!self) {
              reply.returnError(unlikelyError());
              return;
            }
            self->onWrite(applicationId, characteristicId, std::move(reply), bytes, options);
          });
      if (properties & (ble::property::notify | ble::property::indicate)) {
        object.registerMethod("StartNotify").onInterface(interface::gattCharacteristic).implementedAs(
            [weak, applicationId, characteristicId] {
              if (auto self = weak.lock()) self->onStartNotify(applicationId, characteristicId);
            });
        object.registerMethod("StopNotify").onInterface(interface::gattCharacteristic).implementedAs(
            [weak, applicationId, characteristicId] {
              if (auto self = weak.lock()) self->onStopNotify(applicationId, characteristicId);
            });
        if (application.perDeviceNotify) {
          // Its presence makes bluetoothd hand every subscribing device a channel of its own.
          object.registerProperty("NotifyAcquired").onInterface(interface::gattCharacteristic).withGetter([] {
            return false;
          });
          object.registerMethod("AcquireNotify")
              .onInterface(interface::gattCharacteristic)
              .implementedAs([weak, applicationId, characteristicId](
                                 sdbus::Result<sdbus::UnixFd, std::uint16_t>&& reply,
                                 std::map<std::string, sdbus::Variant> options) {
                auto self = weak.lock();
                if (!self) {
                  reply.returnError(unlikelyError());
                  return;
                }
                self->onAcquireNotify(applicationId, characteristicId, std::move(reply), options);
              });
        }
      }
      object.finishRegistration();
    }
  } catch (const sdbus::Error&) {
    unexport(application);
    return false;
  }
  return true;
}

void BluezPeripheralServer::unexport(Application& application) {
  for (auto& characteristic : application.characteristics) {
    characteristic.object.reset();
    characteristic.channels.clear();
    characteristic.inferred.clear();
    characteristic.notifying = false;
  }
  application.serviceObject.reset();
  application.root.reset();
}

void BluezPeripheralServer::registerApplication(Application& application) {
  if (!application.root && !exportApplication(application)) return;
  const std::string adapter = stack_->adapterPath();
  if (adapter.empty()) return;
  application.registration = Registration::pending;
  const std::uint64_t token = ++application.registrationToken;
  const std::uint64_t applicationId = application.id;
  std::weak_ptr<BluezPeripheralServer> weak = weak_from_this();
  // bluetoothd answers only after it has read our objects, so this must not block.
  stack_->call(
      adapter, interface::gattManager, "RegisterApplication",
      [path = application.rootPath](sdbus::MethodCall& call) {
        call << sdbus::ObjectPath(path) << std::map<std::string, sdbus::Variant>{};
      },
      [weak, applicationId, token](sdbus::MethodReply* reply, const sdbus::Error* error) {
        auto self = weak.lock();
        if (!self) return;
        auto* application = self->application(applicationId);
        if (!application || application->registrationToken != token) return;
        application->registration = reply ? Registration::registered : Registration::none;
        if (application->confirmed) return;  // registered again after a restart: nothing to report
        application->confirmed = true;
        const auto service = application->service;
        ble::OptionalError failure;
        if (!reply) {
          failure = ble::Error{error ? error->getName() + ": " + error->getMessage() : "registration failed"};
          std::erase_if(self->applications_, [applicationId](const auto& entry) { return entry->id == applicationId; });
        }
        self->toDelegate([service, failure](ble::PeripheralManagerDelegate& delegate, ble::PeripheralManager& manager,
                                            BluezPeripheralServer&) {
          delegate.didAddService(manager, service, failure);
        });
      });
}

void BluezPeripheralServer::removeAllServices() {
  auto applications = std::move(applications_);
  applications_.clear();
  for (auto& application : applications) {
    if (application->registration != Registration::none) {
      stack_->call(
          stack_->adapterPath(), interface::gattManager, "UnregisterApplication",
          [path = application->rootPath](sdbus::MethodCall& call) { call << sdbus::ObjectPath(path); },
          [](sdbus::MethodReply*, const sdbus::Error*) {});
    }
    for (auto it = pendingWrites_.begin(); it != pendingWrites_.end();) {
      if (it->second.application != application->id) {
        ++it;
        continue;
      }
      answer(it->second, ble::AttResult::unlikelyError);
      it = pendingWrites_.erase(it);
    }
    for (auto& characteristic : application->characteristics) {
      for (auto& [id, central] : characteristic.inferred) queue_.forget(id);
      for (auto& [id, channel] : characteristic.channels) queue_.forget(id);
    }
    if (!application->confirmed) {
      const auto service = application->service;
      toDelegate([service](ble::PeripheralManagerDelegate& delegate, ble::PeripheralManager& manager,
                           BluezPeripheralServer&) {
        delegate.didAddService(manager, service, ble::Error{"service removed"});
      });
    }
  }
  gate_ = NotificationStreamGate{};
  if (queue_.empty()) drainTimer_.reset();
  stack_->kick();
}

BluezPeripheralServer::Application* BluezPeripheralServer::application(std::uint64_t id) {
  for (auto& application : applications_) {
    if (application->id == id) return application.get();
  }
  return nullptr;
}

BluezPeripheralServer::ExportedCharacteristic* BluezPeripheralServer::exported(std::uint64_t applicationId,
                                                                               std::uint64_t characteristicId) {
  auto* owner = application(applicationId);
  if (!owner) return nullptr;
  for (auto& characteristic : owner->characteristics) {
    if (characteristic.id == characteristicId) return &characteristic;
  }
  return nullptr;
}

BluezPeripheralServer::ExportedCharacteristic* BluezPeripheralServer::exported(
    const std::shared_ptr<ble::MutableCharacteristic>& wanted, Application** owner) {
  for (auto& application : applications_) {
    for (auto& characteristic : application->characteristics) {
      if (characteristic.characteristic == wanted) {
        if (owner) *owner = application.get();
        return &characteristic;
      }
    }
  }
  return nullptr;
}

// ---- Advertising --------------------------------------------------------------------------------

void BluezPeripheralServer::startAdvertising(const ble::AdvertisementData& data) {
  if (advertisement_ && advertisement_->serviceUuids == data.serviceUuids) return;
  stopAdvertising();
  advertisement_ = Advertisement{};
  advertisement_->serviceUuids = data.serviceUuids;
  advertisement_->path = stack_->newObjectPath("advertisement");
  if (stack_->state() == ble::ManagerState::poweredOn) registerAdvertisement();
}

void BluezPeripheralServer::exportAdvertisement() {
  auto* connection = stack_->connection();
  if (!connection || !advertisement_ || advertisement_->object) return;
  std::vector<std::string> uuids;
  for (const auto& uuid : advertisement_->serviceUuids) uuids.push_back(bluezUuidText(uuid));
  const std::weak_ptr<BluezPeripheralServer> weak = weak_from_this();
  try {
    auto object = sdbus::createObject(*connection, advertisement_->path);
    object->registerProperty("Type").onInterface(interface::advertisement).withGetter([] {
      return std::string("peripheral");
    });
    object->registerProperty("ServiceUUIDs").onInterface(interface::advertisement).withGetter([uuids] {
      return uuids;
    });
    object->registerProperty("Discoverable").onInterface(interface::advertisement).withGetter([] { return true; });
    object->registerMethod("Release").onInterface(interface::advertisement).implementedAs([weak] {
      // bluetoothd dropped it (its adapter went); registered again when the adapter is back.
      auto self = weak.lock();
      if (self && self->advertisement_) self->advertisement_->registration = Registration::none;
    });
    object->finishRegistration();
    advertisement_->object = std::move(object);
  } catch (const sdbus::Error&) {
  }
}

void BluezPeripheralServer::registerAdvertisement() {
  exportAdvertisement();
  const std::string adapter = stack_->adapterPath();
  if (!advertisement_ || !advertisement_->object || adapter.empty()) return;
  advertisement_->registration = Registration::pending;
  const std::uint64_t token = ++advertisement_->registrationToken;
  std::weak_ptr<BluezPeripheralServer> weak = weak_from_this();
  // The outcome is not reported: a failed advertisement is retried when the adapter changes.
  stack_->call(
      adapter, interface::advertisingManager, "RegisterAdvertisement",
      [path = advertisement_->path](sdbus::MethodCall& call) {
        call << sdbus::ObjectPath(path) << std::map<std::string, sdbus::Variant>{};
      },
      [weak, token](sdbus::MethodReply* reply, const sdbus::Error*) {
        auto self = weak.lock();
        if (!self || !self->advertisement_ || self->advertisement_->registrationToken != token) return;
        self->advertisement_->registration = reply ? Registration::registered : Registration::none;
      });
}

void BluezPeripheralServer::stopAdvertising() {
  if (!advertisement_) return;
  if (advertisement_->registration != Registration::none) {
    stack_->call(
        stack_->adapterPath(), interface::advertisingManager, "UnregisterAdvertisement",
        [path = advertisement_->path](sdbus::MethodCall& call) { call << sdbus::ObjectPath(path); },
        [](sdbus::MethodReply*, const sdbus::Error*) {});
  }
  advertisement_.reset();
}

// ---- Remote centrals ----------------------------------------------------------------------------

std::shared_ptr<BluezRemoteCentral> BluezPeripheralServer::centralFor(const std::string& devicePath) {
  return centrals_.findOrMake(devicePath, [&] {
    const auto* object = stack_->objects().find(devicePath);
    std::string address = object && object->device ? object->device->address : std::string();
    if (address.empty()) address = addressOfDevicePath(devicePath).value_or(devicePath);
    const std::string addressType = object && object->device ? object->device->addressType : std::string();
    return std::make_shared<BluezRemoteCentral>(peerIdentifier(adapterNameOfPath(devicePath), address, addressType),
                                                devicePath);
  });
}

void BluezPeripheralServer::onWrite(std::uint64_t applicationId, std::uint64_t characteristicId,
                                    sdbus::Result<>&& reply, const std::vector<std::uint8_t>& value,
                                    const std::map<std::string, sdbus::Variant>& options) {
  auto* target = exported(applicationId, characteristicId);
  const auto devicePath = pathOption(options, "device");
  if (!target || !devicePath) {
    reply.returnError(unlikelyError());
    return;
  }
  auto* owner = application(applicationId);
  auto central = centralFor(*devicePath);
  if (auto mtu = numberOption(options, "mtu")) central->setMtu(*mtu);
  stack_->noteServerActivity(*devicePath);

  const bool gated = !owner->perDeviceNotify;
  if (gated) {
    if (!gate_.admitWrite(central->identifier(), loop_.uptime())) {
      // Another central's exchange has the notifications: end this one now, it comes back later.
      reply.returnError(unlikelyError());
      return;
    }
    // Before 5.76 bluetoothd does not say who subscribed; a central that writes while
    // notifications are enabled counts as subscribed from then on.
    for (auto& characteristic : owner->characteristics) {
      if (!characteristic.notifying || characteristic.inferred.contains(central->identifier())) continue;
      characteristic.inferred.emplace(central->identifier(), central);
      toDelegate([central, subscribed = characteristic.characteristic](ble::PeripheralManagerDelegate& delegate,
                                                                        ble::PeripheralManager& manager,
                                                                        BluezPeripheralServer&) {
        delegate.didSubscribe(manager, central, subscribed);
      });
    }
  }

  auto request = std::make_shared<ble::AttRequest>();
  request->central = central;
  request->characteristic = target->characteristic;
  request->offset = numberOption(options, "offset").value_or(0);
  request->value = value;
  pendingWrites_.emplace(request.get(), PendingWrite{request, std::move(reply), applicationId, gated});

  loop_.post([weak = weak_from_this(), request] {
    auto self = weak.lock();
    if (!self) return;
    auto delegate = self->delegate_.lock();
    if (!delegate || !self->manager_) {
      // Nobody to answer it: answer it ourselves rather than leave bluetoothd waiting.
      self->respond(request, ble::AttResult::unlikelyError);
      return;
    }
    delegate->didReceiveWriteRequests(*self->manager_, {request});
  });
}

void BluezPeripheralServer::respond(const std::shared_ptr<ble::AttRequest>& request, ble::AttResult result) {
  auto it = pendingWrites_.find(request.get());
  if (it == pendingWrites_.end()) return;
  auto pending = std::move(it->second);
  pendingWrites_.erase(it);
  answer(pending, result);
  if (pending.gated && pending.request->central) {
    gate_.writeAnswered(pending.request->central->identifier(), result == ble::AttResult::success, loop_.uptime());
  }
  stack_->kick();
}

void BluezPeripheralServer::answer(PendingWrite& pending, ble::AttResult result) {
  try {
    if (auto error = writeErrorForAttResult(result)) {
      pending.reply.returnError(sdbusError(*error));
    } else {
      pending.reply.returnResults();
    }
  } catch (const sdbus::Error&) {
    // bluetoothd has gone; the write is void.
  }
}

void BluezPeripheralServer::onStartNotify(std::uint64_t applicationId, std::uint64_t characteristicId) {
  if (auto* characteristic = exported(applicationId, characteristicId)) characteristic->notifying = true;
}

void BluezPeripheralServer::onStopNotify(std::uint64_t applicationId, std::uint64_t characteristicId) {
  auto* characteristic = exported(applicationId, characteristicId);
  if (!characteristic) return;
  // The last device turned notifications off: nobody counts as subscribed any longer.
  characteristic->notifying = false;
  const auto inferred = characteristic->inferred;
  for (const auto& [id, central] : inferred) unsubscribe(*characteristic, central);
}

void BluezPeripheralServer::onAcquireNotify(std::uint64_t applicationId, std::uint64_t characteristicId,
                                            sdbus::Result<sdbus::UnixFd, std::uint16_t>&& reply,
                                            const std::map<std::string, sdbus::Variant>& options) {
  auto* characteristic = exported(applicationId, characteristicId);
  const auto devicePath = pathOption(options, "device");
  if (!characteristic || !devicePath) {
    reply.returnError(unlikelyError());
    return;
  }
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sockets) != 0) {
    reply.returnError(unlikelyError());
    return;
  }
  auto central = centralFor(*devicePath);
  const std::uint16_t mtu = numberOption(options, "mtu").value_or(23);
  central->setMtu(mtu);
  stack_->noteServerActivity(*devicePath);

  NotifyChannel channel;
  channel.central = central;
  channel.token = nextId_++;
  try {
    channel.socket = std::make_unique<asio::posix::stream_descriptor>(stack_->context(), sockets[0]);
  } catch (const std::system_error&) {
    ::close(sockets[0]);
    ::close(sockets[1]);
    reply.returnError(unlikelyError());
    return;
  }
  try {
    reply.returnResults(sdbus::UnixFd(sockets[1], sdbus::adopt_fd), mtu);
  } catch (const sdbus::Error&) {
    return;
  }
  const bool alreadySubscribed =
      characteristic->channels.contains(central->identifier()) || characteristic->inferred.contains(central->identifier());
  const std::uint64_t token = channel.token;
  characteristic->channels[central->identifier()] = std::move(channel);
  watchChannel(applicationId, characteristicId, central->identifier(), token);
  if (alreadySubscribed) return;
  toDelegate([central, subscribed = characteristic->characteristic](ble::PeripheralManagerDelegate& delegate,
                                                                    ble::PeripheralManager& manager,
                                                                    BluezPeripheralServer&) {
    delegate.didSubscribe(manager, central, subscribed);
  });
}

void BluezPeripheralServer::watchChannel(std::uint64_t applicationId, std::uint64_t characteristicId,
                                         const Uuid& centralId, std::uint64_t token) {
  auto* characteristic = exported(applicationId, characteristicId);
  if (!characteristic) return;
  auto it = characteristic->channels.find(centralId);
  if (it == characteristic->channels.end() || it->second.token != token) return;
  std::weak_ptr<BluezPeripheralServer> weak = weak_from_this();
  // bluetoothd closes its end when the device unsubscribes or disconnects.
  it->second.socket->async_wait(asio::posix::stream_descriptor::wait_read,
                                [weak, applicationId, characteristicId, centralId, token](const asio::error_code& error) {
                                  auto self = weak.lock();
                                  if (!self || error == asio::error::operation_aborted) return;
                                  auto* characteristic = self->exported(applicationId, characteristicId);
                                  if (!characteristic) return;
                                  auto it = characteristic->channels.find(centralId);
                                  if (it == characteristic->channels.end() || it->second.token != token) return;
                                  std::uint8_t scratch[16];
                                  const auto received =
                                      ::recv(it->second.socket->native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
                                  if (!error && (received > 0 || (received < 0 && errno == EAGAIN))) {
                                    self->watchChannel(applicationId, characteristicId, centralId, token);
                                    return;
                                  }
                                  self->closeChannel(applicationId, characteristicId, centralId, token);
                                });
}

void BluezPeripheralServer::closeChannel(std::uint64_t applicationId, std::uint64_t characteristicId,
                                         const Uuid& centralId, std::uint64_t token) {
  auto* characteristic = exported(applicationId, characteristicId);
  if (!characteristic) return;
  auto it = characteristic->channels.find(centralId);
  if (it == characteristic->channels.end() || it->second.token != token) return;
  unsubscribe(*characteristic, it->second.central);
}

void BluezPeripheralServer::unsubscribe(ExportedCharacteristic& characteristic,
                                        std::shared_ptr<BluezRemoteCentral> central) {
  const Uuid id = central->identifier();
  const bool wasInferred = characteristic.inferred.erase(id) > 0;
  const bool hadChannel = characteristic.channels.erase(id) > 0;
  if (!wasInferred && !hadChannel) return;
  queue_.forget(id);
  gate_.centralGone(id);
  toDelegate([central, unsubscribed = characteristic.characteristic](ble::PeripheralManagerDelegate& delegate,
                                                                     ble::PeripheralManager& manager,
                                                                     BluezPeripheralServer&) {
    delegate.didUnsubscribe(manager, central, unsubscribed);
  });
}

void BluezPeripheralServer::centralGone(const std::string& devicePath) {
  auto central = centrals_.erase(devicePath);
  if (!central) return;
  for (auto& application : applications_) {
    for (auto& characteristic : application->characteristics) unsubscribe(characteristic, central);
  }
  queue_.forget(central->identifier());
  gate_.centralGone(central->identifier());
}

void BluezPeripheralServer::forgetAllCentrals() {
  centrals_.forEach([this](const std::string& path, const auto&) { centralGone(path); });
  for (auto& application : applications_) {
    for (auto& characteristic : application->characteristics) {
      characteristic.inferred.clear();
      characteristic.channels.clear();
    }
  }
  queue_.clear();
  gate_ = NotificationStreamGate{};
  drainTimer_.reset();
}

void BluezPeripheralServer::objectChanged(const ObjectEvent& event) {
  if (!event.concerns(interface::device)) return;
  if (event.kind == ObjectEvent::Kind::removed) {
    centralGone(event.path);
    return;
  }
  if (event.kind != ObjectEvent::Kind::propertiesChanged || !event.changedProperties.contains("Connected")) return;
  const auto* object = stack_->objects().find(event.path);
  if (object && object->device && !object->device->connected) centralGone(event.path);
}

// ---- Notifications ------------------------------------------------------------------------------

bool BluezPeripheralServer::updateValue(const Bytes& value,
                                        const std::shared_ptr<ble::MutableCharacteristic>& characteristic,
                                        const std::vector<std::shared_ptr<ble::Central>>& centrals) {
  Application* owner = nullptr;
  auto* target = exported(characteristic, &owner);
  if (!target) return false;
  std::vector<Uuid> targets;
  auto subscribed = [target](const Uuid& id) { return target->inferred.contains(id) || target->channels.contains(id); };
  if (centrals.empty()) {
    for (const auto& [id, central] : target->inferred) targets.push_back(id);
    for (const auto& [id, channel] : target->channels) {
      if (!target->inferred.contains(id)) targets.push_back(id);
    }
  } else {
    for (const auto& central : centrals) {
      if (central && subscribed(central->identifier())) targets.push_back(central->identifier());
    }
  }
  // Centrals that are no longer subscribed simply receive nothing, as on any platform.
  if (targets.empty()) return true;
  if (!queue_.offer(targets, target->id, value)) return false;
  if (!owner->perDeviceNotify) {
    for (const auto& id : targets) gate_.notificationQueued(id, loop_.uptime());
  }
  if (!drainTimer_) {
    std::weak_ptr<BluezPeripheralServer> weak = weak_from_this();
    drainTimer_ = loop_.startTimer(drainInterval, true, [weak] {
      if (auto self = weak.lock()) self->drain();
    });
    // The pacing holds back only a central's next notification: the first one leaves on this
    // turn of the loop instead of at the next tick.
    loop_.post([weak] {
      if (auto self = weak.lock()) self->drain();
    });
  }
  return true;
}

void BluezPeripheralServer::drain() {
  auto taken = queue_.take(loop_.uptime());
  std::vector<NotificationQueue::Notification> blocked;
  std::vector<Uuid> served;
  for (auto& notification : taken) {
    const Uuid central = notification.central;
    if (std::any_of(blocked.begin(), blocked.end(), [&](const auto& b) { return b.central == central; })) {
      blocked.push_back(std::move(notification));
      continue;
    }
    Application* owner = nullptr;
    ExportedCharacteristic* target = nullptr;
    for (auto& application : applications_) {
      for (auto& characteristic : application->characteristics) {
        if (characteristic.id == notification.characteristic) {
          owner = application.get();
          target = &characteristic;
        }
      }
    }
    if (!target) continue;
    if (std::find(served.begin(), served.end(), central) == served.end()) served.push_back(central);
    if (auto channel = target->channels.find(central); channel != target->channels.end()) {
      const auto sent = ::send(channel->second.socket->native_handle(), notification.value.data(),
                               notification.value.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        blocked.push_back(std::move(notification));
      } else if (sent < 0) {
        unsubscribe(*target, channel->second.central);
      }
      continue;
    }
    if (owner->perDeviceNotify || !target->inferred.contains(central) || !target->object) continue;
    // Before 5.76: a change of Value goes out as a notification to every subscribed device.
    *target->value = notification.value;
    try {
      target->object->emitPropertiesChangedSignal(interface::gattCharacteristic, {"Value"});
    } catch (const sdbus::Error&) {
    }
  }
  for (auto it = blocked.rbegin(); it != blocked.rend(); ++it) queue_.putBack(std::move(*it));
  const double now = loop_.uptime();
  for (const auto& central : served) {
    if (queue_.size(central) == 0) gate_.notificationsDrained(central, now);
  }
  if (queue_.takeReadySignal()) {
    toDelegate([](ble::PeripheralManagerDelegate& delegate, ble::PeripheralManager& manager, BluezPeripheralServer&) {
      delegate.isReadyToUpdateSubscribers(manager);
    });
  }
  if (queue_.empty()) drainTimer_.reset();
  stack_->kick();
}

}  // namespace nearby::bluez
