/*
 * Serves local GATT services and an advertisement through bluetoothd and passes writes,
 * subscriptions and state changes to a delegate. A service goes from addService through export and
 * registration to didAddService; stackChanged tries again whatever has fallen back to
 * Registration::none. A write enters at onWrite, waits in pendingWrites_ and leaves through
 * respond. updateValue only fills queue_, and drain sends from it, over a socket for each
 * subscriber or, without per-device channels, by changing the exported value. In that second mode
 * subscribers are inferred from writes, and gate_ decides whose exchange may proceed.
 */
#include "backends/bluez/bluez_peripheral_manager.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backends/bluez/bluez_advertising_manager_proxy.hpp"
#include "backends/bluez/bluez_gatt_manager_proxy.hpp"
#include "backends/bluez/bluez_mapping.hpp"
#include "backends/shared/delegate_delivery.hpp"

namespace nearby::bluez {
namespace {

constexpr std::size_t queueCapacityPerCentral = 16;
// One central's notifications leave at least this far apart (see NotificationQueue); the drain
// timer runs at half of it so that a late tick costs little.
constexpr double notificationGap = 0.04;
// 0.04 / 2 = 0.02, so a notification that falls due just after a tick waits about half a gap more,
// not a whole one.
constexpr double drainInterval = notificationGap / 2;

// The dereference holds because writeErrorForAttResult returns none only for the success code
// 0x00.
DbusError unlikelyError() { return *writeErrorForAttResult(ble::AttResult::unlikelyError); }

// For the unregister calls: our own record is dropped whatever bluetoothd answers, so the outcome
// changes nothing.
void ignoreReply(const Outcome<>&) {}

}  // namespace

BluezPeripheralManager::BluezPeripheralManager(std::shared_ptr<BluezStack> stack,
                                               std::weak_ptr<ble::PeripheralManagerDelegate> delegate)
    : stack_(std::move(stack)),
      loop_(stack_->loop()),
      delegate_(std::move(delegate)),
      epoch_(stack_->epoch()),
      queue_(queueCapacityPerCentral, notificationGap) {
  stack_->addListener(*this);
  // The state is read when the posted action runs, not now, so the first report carries the state
  // of that moment, and stackChanged later compares against what was really reported.
  toDelegate([](ble::PeripheralManagerDelegate& delegate, BluezPeripheralManager& self) {
    self.reportedState_ = self.stack_->state();
    delegate.didUpdateState(self);
  });
}

// Listening ends first, so that no stack event reaches a half-dismantled manager.
// removeAllServices fails the writes of the services it removes; the loop after it answers those
// whose service was already gone, so that no remote is left waiting.
BluezPeripheralManager::~BluezPeripheralManager() {
  stack_->removeListener(*this);
  stopAdvertising();
  removeAllServices();
  for (auto& [request, pending] : pendingWrites_) pending.reply.fail(unlikelyError());
  pendingWrites_.clear();
  stack_->kick();
}

// Hands over a reference from anchor_ instead of a bare this, and finds the delegate through the
// manager. All delegate calls but didReceiveWriteRequests go this way, so a delegate is not called
// from inside its own call into the manager.
template <typename Action>
void BluezPeripheralManager::toDelegate(Action action) {
  backend::postToDelegate(
      loop_, [self = anchor_.ref()] { return self.get(); },
      [](const BluezPeripheralManager& self) { return self.delegate_; },
      [action = std::move(action)](ble::PeripheralManagerDelegate& delegate, BluezPeripheralManager* self) {
        action(delegate, *self);
      });
}

// ---- State --------------------------------------------------------------------------------------

void BluezPeripheralManager::stackChanged() {
  // A new epoch must set the registrations to none before ensureRegistrations runs, because that
  // skips anything pending or registered.
  if (stack_->epoch() != epoch_) {
    // bluetoothd forgot our registrations and its links; connected centrals are gone too.
    epoch_ = stack_->epoch();
    forgetAllCentrals();
    for (auto& application : applications_) application->registration = Registration::none;
    if (advertisement_) advertisement_->registration = Registration::none;
  }
  ensureRegistrations();
  // The comparison is made when the action runs. If the adapter goes off and on again before that,
  // the state equals the reported one and the delegate hears nothing.
  toDelegate([](ble::PeripheralManagerDelegate& delegate, BluezPeripheralManager& self) {
    const auto now = self.stack_->state();
    if (now == self.reportedState_) return;
    self.reportedState_ = now;
    delegate.didUpdateState(self);
  });
}

void BluezPeripheralManager::connectionLost() {
  // Every object and deferred reply belongs to the connection that is going.
  pendingWrites_.clear();
  // Must come before unexport: this posts didUnsubscribe for the centrals it finds in the
  // subscription maps, and unexport empties those maps without a word to the delegate.
  forgetAllCentrals();
  // The applications themselves stay, with their ids and paths, so that registerApplication can
  // export them again on the next connection.
  for (auto& application : applications_) {
    unexport(*application);
    application->registration = Registration::none;
  }
  if (advertisement_) {
    advertisement_->exported.reset();
    advertisement_->registration = Registration::none;
  }
}

// May be called at any time and any number of times, since only entries at none are acted on.
// Services need just an adapter and a known state, while the advertisement also waits for power.
void BluezPeripheralManager::ensureRegistrations() {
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

void BluezPeripheralManager::addService(const std::shared_ptr<ble::MutableService>& service) {
  // Failures are posted, so didAddService does not run before addService has returned. A null
  // service is dropped with no report at all.
  auto fail = [this, service](const char* reason) {
    toDelegate([service, reason](ble::PeripheralManagerDelegate& delegate, BluezPeripheralManager& self) {
      delegate.didAddService(self, service, ble::Error{reason});
    });
  };
  if (!service) return;
  if (!stack_->connection() || stack_->adapterPath().empty() || stack_->state() == ble::ManagerState::unknown) {
    fail("no Bluetooth adapter");
    return;
  }
  auto application = std::make_unique<Application>();
  // Services, characteristics and notify channels draw their ids from one counter, so an id of one
  // kind does not turn up as another.
  application->id = nextId_++;
  application->service = service;
  application->rootPath = stack_->newObjectPath("application");
  // Settled once for the life of the service. Export, write handling and sending all branch on
  // this value and must agree, or subscribers would be sought in one mode and served in the other.
  application->perDeviceNotify = hasPerDeviceNotify(stack_->version());
  for (const auto& characteristic : service->characteristics()) {
    ServedCharacteristic servedCharacteristic;
    servedCharacteristic.id = nextId_++;
    servedCharacteristic.characteristic = characteristic;
    application->characteristics.push_back(std::move(servedCharacteristic));
  }
  if (!exportApplication(*application)) {
    fail("service could not be exported");
    return;
  }
  // bluetoothd spends a while over a new application (it reads all of its objects back); calls
  // made in the same turn, such as starting discovery, go first.
  loop_.post(anchor_.guard([id = application->id](BluezPeripheralManager& self) {
    // By now the service may have been removed, or ensureRegistrations may have registered it
    // already; the lookup by id and the check for none cover both.
    auto* owner = self.application(id);
    if (owner && owner->registration == Registration::none) self.registerApplication(*owner);
  }));
  applications_.push_back(std::move(application));
}

// The callbacks carry ids, not references, because the service can be removed while bluetoothd
// still holds its object. served and application then find nothing and the call is refused or
// ignored.
bool BluezPeripheralManager::exportApplication(Application& application) {
  auto* connection = stack_->connection();
  if (!connection) return false;
  const std::uint64_t applicationId = application.id;
  // Filled in the order of application.characteristics; drain relies on that order when it passes
  // a position to announceValue.
  std::vector<ExportedCharacteristicSpec> specs;
  for (auto& characteristic : application.characteristics) {
    const std::uint64_t characteristicId = characteristic.id;
    ExportedCharacteristicSpec wanted;
    wanted.uuid = characteristic.characteristic->uuid();
    wanted.properties = characteristic.characteristic->properties();
    // Shared with the exported object: drain writes through this pointer and then announces the
    // change.
    wanted.value = characteristic.value;
    wanted.onWrite = anchor_.guard([applicationId, characteristicId](BluezPeripheralManager& self, WriteReply reply,
                                                                     const Bytes& value, const RemoteAccess& access) {
      self.onWrite(applicationId, characteristicId, std::move(reply), value, access);
    });
    wanted.onStartNotify = anchor_.guard([applicationId, characteristicId](BluezPeripheralManager& self) {
      self.onStartNotify(applicationId, characteristicId);
    });
    wanted.onStopNotify = anchor_.guard([applicationId, characteristicId](BluezPeripheralManager& self) {
      self.onStopNotify(applicationId, characteristicId);
    });
    // Left unset without per-device channels; subscribers are then known only through
    // onStartNotify and the inference in onWrite.
    if (application.perDeviceNotify) {
      wanted.onAcquireNotify = anchor_.guard([applicationId, characteristicId](BluezPeripheralManager& self,
                                                                               NotifyChannelReply reply,
                                                                               const RemoteAccess& access) {
        self.onAcquireNotify(applicationId, characteristicId, std::move(reply), access);
      });
    }
    specs.push_back(std::move(wanted));
  }
  application.exported = BluezGattApplication::exportOn(*connection, application.rootPath, application.service->uuid(),
                                                        application.service->primary(), std::move(specs));
  if (!application.exported) {
    unexport(application);
    return false;
  }
  return true;
}

// Destroying the channels closes our ends of their sockets. The delegate is not told, so a caller
// that owes it didUnsubscribe must run forgetAllCentrals first.
void BluezPeripheralManager::unexport(Application& application) {
  application.exported.reset();
  for (auto& characteristic : application.characteristics) {
    characteristic.channels.clear();
    characteristic.inferred.clear();
    characteristic.notifying = false;
  }
}

void BluezPeripheralManager::registerApplication(Application& application) {
  // The object is missing after a lost connection and is made again here. If that fails the
  // registration stays none, and the next stackChanged tries once more.
  if (!application.exported && !exportApplication(application)) return;
  const std::string adapter = stack_->adapterPath();
  if (adapter.empty()) return;
  // Set before the call goes out, so that a stackChanged arriving before the answer does not
  // register the same path twice.
  application.registration = Registration::pending;
  // Tells the latest attempt from older ones. If bluetoothd restarts after attempt 1 and attempt 2
  // is sent, a late answer to 1 no longer matches and is dropped.
  const std::uint64_t token = ++application.registrationToken;
  // bluetoothd answers only after it has read our objects, so this must not block.
  BluezGattManagerProxy(*stack_, adapter)
      .registerApplication(
          application.rootPath,
          anchor_.guard([id = application.id, token](BluezPeripheralManager& self, const Outcome<>& outcome) {
            self.onApplicationRegistered(id, token, outcome);
          }));
}

// Only the first answer is reported. A failure then removes the service for good, while a failure
// in a later round leaves it at none to be tried again.
void BluezPeripheralManager::onApplicationRegistered(std::uint64_t applicationId, std::uint64_t token,
                                                     const Outcome<>& outcome) {
  auto* application = this->application(applicationId);
  if (!application || application->registrationToken != token) return;
  application->registration = outcome.ok() ? Registration::registered : Registration::none;
  if (application->confirmed) return;  // registered again after a restart: nothing to report
  application->confirmed = true;
  // Copied before the erase below, which destroys the application that this pointer leads to.
  const auto service = application->service;
  ble::OptionalError failure;
  if (!outcome.ok()) {
    failure = outcome.error().toError("registration failed");
    std::erase_if(applications_, [applicationId](const auto& entry) { return entry->id == applicationId; });
  }
  toDelegate([service, failure](ble::PeripheralManagerDelegate& delegate, BluezPeripheralManager& self) {
    delegate.didAddService(self, service, failure);
  });
}

void BluezPeripheralManager::removeAllServices() {
  // Taken out of the member first, so that application and served no longer find these services
  // while they are being dismantled. The exported objects live until the local list goes out of
  // scope, after the unregister calls.
  auto applications = std::move(applications_);
  applications_.clear();
  for (auto& application : applications) {
    // A pending registration is withdrawn as well, since bluetoothd may already have accepted it.
    if (application->registration != Registration::none) {
      BluezGattManagerProxy(*stack_, stack_->adapterPath()).unregisterApplication(application->rootPath, ignoreReply);
    }
    // Writes still waiting on this service are answered here, because a later respond will not
    // find them. erase returns the next position, so the iterator moves on only in the other
    // branch.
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
    // The delegate is still owed an answer for this service. The registration reply can no longer
    // give it, as its id now finds nothing.
    if (!application->confirmed) {
      const auto service = application->service;
      toDelegate([service](ble::PeripheralManagerDelegate& delegate, BluezPeripheralManager& self) {
        delegate.didAddService(self, service, ble::Error{"service removed"});
      });
    }
  }
  gate_ = NotificationStreamGate{};
  // A timer that still has entries to work through is left running; drain drops those whose
  // characteristic is gone and then stops the timer itself.
  if (queue_.empty()) drainTimer_.reset();
  stack_->kick();
}

BluezPeripheralManager::Application* BluezPeripheralManager::application(std::uint64_t id) {
  for (auto& application : applications_) {
    if (application->id == id) return application.get();
  }
  return nullptr;
}

// The pointer leads into the application's own list, so it holds only until that service is
// removed.
BluezPeripheralManager::ServedCharacteristic* BluezPeripheralManager::served(std::uint64_t applicationId,
                                                                             std::uint64_t characteristicId) {
  auto* owner = application(applicationId);
  if (!owner) return nullptr;
  for (auto& characteristic : owner->characteristics) {
    if (characteristic.id == characteristicId) return &characteristic;
  }
  return nullptr;
}

// Compares the shared pointers, not UUIDs, so two characteristics with equal UUIDs stay apart. The
// owner is written only on a match and may be null when the caller does not need it.
BluezPeripheralManager::ServedCharacteristic* BluezPeripheralManager::served(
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

void BluezPeripheralManager::startAdvertising(const ble::AdvertisementData& data) {
  // Asking again for the same list keeps the running advertisement. The order counts: after {A,
  // B}, a request for {B, A} takes it down and starts another under a new path.
  if (advertisement_ && advertisement_->serviceUuids == data.serviceUuids) return;
  stopAdvertising();
  advertisement_ = Advertisement{};
  advertisement_->serviceUuids = data.serviceUuids;
  advertisement_->path = stack_->newObjectPath("advertisement");
  // When the adapter is not powered the request is just remembered, and ensureRegistrations
  // registers it once the power is on.
  if (stack_->state() == ble::ManagerState::poweredOn) registerAdvertisement();
}

// Does nothing when the object is already exported, so a second registration reuses it under the
// same path. On failure exported stays null, which registerAdvertisement checks.
void BluezPeripheralManager::exportAdvertisement() {
  auto* connection = stack_->connection();
  if (!connection || !advertisement_ || advertisement_->exported) return;
  advertisement_->exported = BluezLeAdvertisement::exportOn(
      *connection, advertisement_->path, advertisement_->serviceUuids,
      anchor_.guard([](BluezPeripheralManager& self) { self.onAdvertisementReleased(); }));
}

// Runs inside the object's own Release handler, so the object is kept and only its registration is
// reset.
void BluezPeripheralManager::onAdvertisementReleased() {
  // bluetoothd dropped it (its adapter went); registered again when the adapter is back.
  if (advertisement_) advertisement_->registration = Registration::none;
}

void BluezPeripheralManager::registerAdvertisement() {
  exportAdvertisement();
  const std::string adapter = stack_->adapterPath();
  if (!advertisement_ || !advertisement_->exported || adapter.empty()) return;
  advertisement_->registration = Registration::pending;
  const std::uint64_t token = ++advertisement_->registrationToken;
  // The outcome is not reported: a failed advertisement is retried when the adapter changes.
  BluezAdvertisingManagerProxy(*stack_, adapter)
      .registerAdvertisement(advertisement_->path,
                             anchor_.guard([token](BluezPeripheralManager& self, const Outcome<>& outcome) {
                               self.onAdvertisementRegistered(token, outcome);
                             }));
}

void BluezPeripheralManager::onAdvertisementRegistered(std::uint64_t token, const Outcome<>& outcome) {
  if (!advertisement_ || advertisement_->registrationToken != token) return;
  advertisement_->registration = outcome.ok() ? Registration::registered : Registration::none;
}

// Unregisters while the object is still exported, also when the registration is only pending, and
// then destroys the object together with the remembered request.
void BluezPeripheralManager::stopAdvertising() {
  if (!advertisement_) return;
  if (advertisement_->registration != Registration::none) {
    BluezAdvertisingManagerProxy(*stack_, stack_->adapterPath())
        .unregisterAdvertisement(advertisement_->path, ignoreReply);
  }
  advertisement_.reset();
}

// ---- Remote centrals ----------------------------------------------------------------------------

std::shared_ptr<BluezRemoteCentral> BluezPeripheralManager::centralFor(const std::string& devicePath) {
  return centrals_.findOrMake(
      devicePath, [&] { return std::make_shared<BluezRemoteCentral>(stack_->peerIdentifier(devicePath), devicePath); });
}

// Records the write and returns; the reply is kept until respond or a teardown path settles it.
// The central is created or found here, so a remote becomes known by writing, not by connecting.
void BluezPeripheralManager::onWrite(std::uint64_t applicationId, std::uint64_t characteristicId, WriteReply reply,
                                     const Bytes& value, const RemoteAccess& access) {
  auto* target = served(applicationId, characteristicId);
  // Without a device there is no central to name in the request, so the write is refused.
  if (!target || !access.device) {
    reply.fail(unlikelyError());
    return;
  }
  const std::string& devicePath = *access.device;
  auto* owner = application(applicationId);
  auto central = centralFor(devicePath);
  if (access.mtu) central->setMtu(notificationMtu(*access.mtu, stack_->version()));
  stack_->noteServerActivity(devicePath);

  // Where a changed value goes to all subscribers at once, two centrals must not exchange data at
  // the same time, and the gate keeps them apart. With a channel for each device no gate is
  // needed.
  const bool gated = !owner->perDeviceNotify;
  if (gated) {
    // Asked before the inference below, so a central that is turned away does not become a
    // subscriber.
    if (!gate_.admitWrite(central->identifier(), loop_.uptime())) {
      // Another central's exchange has the notifications: end this one now, it comes back later.
      reply.fail(unlikelyError());
      return;
    }
    // Before 5.76 bluetoothd does not say who subscribed; a central that writes while
    // notifications are enabled counts as subscribed from then on.
    for (auto& characteristic : owner->characteristics) {
      if (!characteristic.notifying || characteristic.inferred.contains(central->identifier())) continue;
      characteristic.inferred.emplace(central->identifier(), central);
      toDelegate([central, subscribed = characteristic.characteristic](ble::PeripheralManagerDelegate& delegate,
                                                                       BluezPeripheralManager& self) {
        delegate.didSubscribe(self, central, subscribed);
      });
    }
  }

  auto request = std::make_shared<ble::AttRequest>();
  request->central = central;
  request->characteristic = target->characteristic;
  request->offset = access.offset.value_or(0);
  request->value = value;
  // The key is the request's address. The entry holds a shared pointer to the same request, so the
  // address cannot be reused while the entry exists.
  pendingWrites_.emplace(request.get(), PendingWrite{request, std::move(reply), applicationId, gated});

  // Posted after the didSubscribe calls above, so with posts running in order the delegate learns
  // of a new subscriber before its first write.
  loop_.post(anchor_.guard([request](BluezPeripheralManager& self) { self.deliverWrite(request); }));
}

void BluezPeripheralManager::deliverWrite(const std::shared_ptr<ble::AttRequest>& request) {
  auto delegate = delegate_.lock();
  if (!delegate) {
    // Nobody to answer it: answer it ourselves rather than leave bluetoothd waiting.
    respond(request, ble::AttResult::unlikelyError);
    return;
  }
  // The delegate answers through respond, during this call or later; until then the write stays in
  // pendingWrites_.
  delegate->didReceiveWriteRequests(*this, {request});
}

// Each request is answered at most once. A second call, or one after the connection was lost or
// the service removed, finds no entry and does nothing.
void BluezPeripheralManager::respond(const std::shared_ptr<ble::AttRequest>& request, ble::AttResult result) {
  auto it = pendingWrites_.find(request.get());
  if (it == pendingWrites_.end()) return;
  auto pending = std::move(it->second);
  pendingWrites_.erase(it);
  answer(pending, result);
  // The gate hears of the answer only for writes it admitted, and learns whether the delegate
  // accepted them.
  if (pending.gated && pending.request->central) {
    gate_.writeAnswered(pending.request->central->identifier(), result == ble::AttResult::success, loop_.uptime());
  }
  stack_->kick();
}

void BluezPeripheralManager::answer(PendingWrite& pending, ble::AttResult result) {
  if (auto error = writeErrorForAttResult(result)) {
    pending.reply.fail(*error);
  } else {
    pending.reply.succeed();
  }
}

// Carries no device, so it only raises the flag; onWrite later decides who counts as subscribed.
void BluezPeripheralManager::onStartNotify(std::uint64_t applicationId, std::uint64_t characteristicId) {
  if (auto* characteristic = served(applicationId, characteristicId)) characteristic->notifying = true;
}

void BluezPeripheralManager::onStopNotify(std::uint64_t applicationId, std::uint64_t characteristicId) {
  auto* characteristic = served(applicationId, characteristicId);
  if (!characteristic) return;
  // The last device turned notifications off: nobody counts as subscribed any longer.
  characteristic->notifying = false;
  // A copy, because unsubscribe erases from the original map and would invalidate the iterator of
  // this loop.
  const auto inferred = characteristic->inferred;
  for (const auto& [id, central] : inferred) unsubscribe(*characteristic, central);
}

// Makes a socket pair, keeps the first end for sending and gives the second to bluetoothd. The
// subscription is stored and reported only after the reply has been handed over.
void BluezPeripheralManager::onAcquireNotify(std::uint64_t applicationId, std::uint64_t characteristicId,
                                             NotifyChannelReply reply, const RemoteAccess& access) {
  auto* characteristic = served(applicationId, characteristicId);
  if (!characteristic || !access.device) {
    reply.fail(unlikelyError());
    return;
  }
  int sockets[2];
  // SOCK_SEQPACKET keeps message boundaries, so one send is one notification. Non-blocking mode
  // makes a full socket return an error to drain instead of stalling the loop.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sockets) != 0) {
    reply.fail(unlikelyError());
    return;
  }
  auto central = centralFor(*access.device);
  const std::uint16_t mtu = access.mtu.value_or(attDefaultMtu);
  central->setMtu(notificationMtu(mtu, stack_->version()));
  stack_->noteServerActivity(*access.device);

  NotifyChannel channel;
  channel.central = central;
  channel.token = nextId_++;
  try {
    // From here the descriptor owns the first socket. If its constructor throws, nobody owns
    // either end, so both are closed by hand.
    channel.socket = std::make_unique<asio::posix::stream_descriptor>(stack_->context(), sockets[0]);
  } catch (const std::system_error&) {
    ::close(sockets[0]);
    ::close(sockets[1]);
    reply.fail(unlikelyError());
    return;
  }
  // On failure the channel goes out of scope and closes our end; nothing has been stored or
  // reported yet.
  if (!reply.give(sockets[1], mtu)) return;
  // Must be read before the channel is stored, or a new subscriber would look like an old one and
  // didSubscribe would be lost.
  const bool alreadySubscribed = characteristic->channels.contains(central->identifier()) ||
                                 characteristic->inferred.contains(central->identifier());
  const std::uint64_t token = channel.token;
  // Replaces an earlier channel of the same central and so closes its socket. It has to be in the
  // map before watchChannel, which looks it up by key.
  characteristic->channels[central->identifier()] = std::move(channel);
  watchChannel(ChannelKey{applicationId, characteristicId, central->identifier(), token});
  if (alreadySubscribed) return;
  toDelegate([central, subscribed = characteristic->characteristic](ble::PeripheralManagerDelegate& delegate,
                                                                    BluezPeripheralManager& self) {
    delegate.didSubscribe(self, central, subscribed);
  });
}

// The token tells a channel from a successor for the same central: when token 7 has been replaced
// by token 9, a late callback for 7 gets two null pointers. Either both pointers are set or
// neither.
std::pair<BluezPeripheralManager::ServedCharacteristic*, BluezPeripheralManager::NotifyChannel*>
BluezPeripheralManager::channelFor(const ChannelKey& key) {
  auto* characteristic = served(key.application, key.characteristic);
  if (!characteristic) return {nullptr, nullptr};
  auto it = characteristic->channels.find(key.central);
  if (it == characteristic->channels.end() || it->second.token != key.token) return {nullptr, nullptr};
  return {characteristic, &it->second};
}

// Arms a single wait; onChannelReadable must call this again for as long as the channel is to be
// watched.
void BluezPeripheralManager::watchChannel(const ChannelKey& key) {
  auto [characteristic, channel] = channelFor(key);
  if (!channel) return;
  // bluetoothd closes its end when the device unsubscribes or disconnects.
  channel->socket->async_wait(asio::posix::stream_descriptor::wait_read,
                              anchor_.guard([key](BluezPeripheralManager& self, const asio::error_code& error) {
                                self.onChannelReadable(key, error);
                              }));
}

void BluezPeripheralManager::onChannelReadable(const ChannelKey& key, const asio::error_code& error) {
  // The wait was cancelled because we closed the socket ourselves, so there is nothing left to
  // unsubscribe.
  if (error == asio::error::operation_aborted) return;
  auto [characteristic, channel] = channelFor(key);
  if (!channel) return;
  std::uint8_t scratch[16];
  // Reading is what tells the cases apart: 0 means the other end was closed, while data or EAGAIN
  // means it is still open. Data is thrown away, but it must be taken out or the next wait would
  // fire at once.
  const auto received = ::recv(channel->socket->native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
  if (!error && (received > 0 || (received < 0 && errno == EAGAIN))) {
    watchChannel(key);
    return;
  }
  unsubscribe(*characteristic, channel->central);
}

// The central is taken by value because a caller may pass the one held by the channel, which is
// erased below and would leave a reference dangling.
void BluezPeripheralManager::unsubscribe(ServedCharacteristic& characteristic,
                                         std::shared_ptr<BluezRemoteCentral> central) {
  const Uuid id = central->identifier();
  const bool wasInferred = characteristic.inferred.erase(id) > 0;
  const bool hadChannel = characteristic.channels.erase(id) > 0;
  // A central that was not subscribed here causes no report, so centralGone can call this for each
  // characteristic without checking first.
  if (!wasInferred && !hadChannel) return;
  queue_.forget(id);
  gate_.centralGone(id);
  toDelegate([central, unsubscribed = characteristic.characteristic](ble::PeripheralManagerDelegate& delegate,
                                                                     BluezPeripheralManager& self) {
    delegate.didUnsubscribe(self, central, unsubscribed);
  });
}

void BluezPeripheralManager::centralGone(const std::string& devicePath) {
  auto central = centrals_.erase(devicePath);
  if (!central) return;
  for (auto& application : applications_) {
    for (auto& characteristic : application->characteristics) unsubscribe(characteristic, central);
  }
  // unsubscribe returns early for a central without subscriptions, yet the gate may know it from
  // its writes, so it is cleared here in any case.
  queue_.forget(central->identifier());
  gate_.centralGone(central->identifier());
}

// The first loop reports the lost subscriptions one central at a time; what follows brings the
// queue, the gate and the timer back to their starting state.
void BluezPeripheralManager::forgetAllCentrals() {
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

// A central goes when its device object is removed or turns to disconnected. A device that
// connects needs nothing here, as its central is made on its first write or channel request.
void BluezPeripheralManager::objectChanged(const ObjectEvent& event) {
  if (!event.concerns(interface::device)) return;
  if (event.kind == ObjectEvent::Kind::removed) {
    centralGone(event.path);
    return;
  }
  if (event.kind != ObjectEvent::Kind::propertiesChanged ||
      !event.changedProperties.contains(device_property::connected)) {
    return;
  }
  // The event only says that the property changed; its value comes from the stack's cache, which
  // must therefore be updated before listeners are called.
  const auto* object = stack_->objects().find(event.path);
  if (object && object->device && !object->device->connected) centralGone(event.path);
}

// ---- Notifications ------------------------------------------------------------------------------

bool BluezPeripheralManager::updateValue(const Bytes& value,
                                         const std::shared_ptr<ble::MutableCharacteristic>& characteristic,
                                         const std::vector<std::shared_ptr<ble::Central>>& centrals) {
  Application* owner = nullptr;
  auto* target = served(characteristic, &owner);
  if (!target) return false;
  std::vector<Uuid> targets;
  auto subscribed = [target](const Uuid& id) { return target->inferred.contains(id) || target->channels.contains(id); };
  // An empty list means all subscribers. A central can be in both maps, so the second loop skips
  // those the first has already added and nobody is sent the value twice.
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
  // The timer exists only while there is something to send, so the extra drain is posted only when
  // sending starts; later values wait for a tick.
  if (!drainTimer_) {
    drainTimer_ = loop_.startTimer(drainInterval, true,
                                   anchor_.guard([](BluezPeripheralManager& self) { self.drain(); }));
    // The pacing holds back only a central's next notification: the first one leaves on this
    // turn of the loop instead of at the next tick.
    loop_.post(anchor_.guard([](BluezPeripheralManager& self) { self.drain(); }));
  }
  return true;
}

// Sends what the queue releases for this moment, puts back what the sockets would not take, and
// then settles the gate, the ready signal and the timer, in that order.
void BluezPeripheralManager::drain() {
  auto taken = queue_.take(loop_.uptime());
  std::vector<NotificationQueue::Notification> blocked;
  std::vector<Uuid> servedCentrals;
  for (auto& notification : taken) {
    const Uuid central = notification.central;
    // Once one notification of a central is blocked, its later ones must wait as well, or they
    // would overtake it.
    if (std::any_of(blocked.begin(), blocked.end(), [&](const auto& b) { return b.central == central; })) {
      blocked.push_back(std::move(notification));
      continue;
    }
    Application* owner = nullptr;
    ServedCharacteristic* target = nullptr;
    std::size_t index = 0;
    for (auto& application : applications_) {
      for (std::size_t i = 0; i < application->characteristics.size(); ++i) {
        if (application->characteristics[i].id == notification.characteristic) {
          owner = application.get();
          target = &application->characteristics[i];
          index = i;
        }
      }
    }
    // The characteristic was removed after the value was queued, so the value is dropped.
    if (!target) continue;
    if (std::find(servedCentrals.begin(), servedCentrals.end(), central) == servedCentrals.end()) {
      servedCentrals.push_back(central);
    }
    if (auto channel = target->channels.find(central); channel != target->channels.end()) {
      // MSG_NOSIGNAL turns a write to a closed socket into an error return; without it SIGPIPE
      // would by default end the process.
      const auto sent = ::send(channel->second.socket->native_handle(), notification.value.data(),
                               notification.value.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        blocked.push_back(std::move(notification));
      } else if (sent < 0) {
        // Any other failure means the channel is of no more use. This erases the channel, so the
        // iterator must not be used afterwards.
        unsubscribe(*target, channel->second.central);
      }
      continue;
    }
    // With per-device channels, a subscriber without a channel has left since the value was
    // queued, so nothing is sent.
    if (owner->perDeviceNotify || !target->inferred.contains(central) || !owner->exported) continue;
    // Before 5.76: a change of Value goes out as a notification to every subscribed device.
    *target->value = notification.value;
    // The position found above names the same characteristic in the exported object. The value has
    // to be written first, since this announces what is stored there.
    owner->exported->announceValue(index);
  }
  // Going backwards restores the order: with n1 and n2 blocked, n2 is put back first and n1 ends
  // up ahead of it again.
  for (auto it = blocked.rbegin(); it != blocked.rend(); ++it) queue_.putBack(std::move(*it));
  const double now = loop_.uptime();
  for (const auto& central : servedCentrals) {
    // Checked only after the blocked notifications are back in the queue; otherwise a central with
    // a full socket would be reported as drained.
    if (queue_.size(central) == 0) gate_.notificationsDrained(central, now);
  }
  if (queue_.takeReadySignal()) {
    toDelegate([](ble::PeripheralManagerDelegate& delegate, BluezPeripheralManager& self) {
      delegate.isReadyToUpdateSubscribers(self);
    });
  }
  // With an empty queue the ticks stop, and the next updateValue starts a new timer.
  if (queue_.empty()) drainTimer_.reset();
  stack_->kick();
}

}  // namespace nearby::bluez
