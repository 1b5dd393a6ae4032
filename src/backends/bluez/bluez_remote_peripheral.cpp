/*
 * Acts as the GATT client for one remote device: it finds services and characteristics in the
 * stack's object cache and subscribes and writes through characteristic proxies. A request checks
 * the central and the link, waits on bluetoothd if it has to, and ends in a callback queued with
 * toDelegate; replies pass through onSameConnection, so one from an earlier connection is dropped.
 * Services must be discovered before characteristics, and characteristics before notifications or
 * writes, because each step accepts just the objects the two path tables still hold.
 * resetConnection empties those tables between connections.
 */
#include "backends/bluez/bluez_remote_peripheral.hpp"

#include <algorithm>
#include <functional>

#include "backends/bluez/bluez_central_manager.hpp"
#include "backends/bluez/bluez_gatt_characteristic_proxy.hpp"
#include "backends/bluez/bluez_mapping.hpp"
#include "backends/bluez/bluez_stack.hpp"
#include "backends/shared/delegate_delivery.hpp"

namespace nearby::bluez {
namespace {

// The longest value an ATT attribute can have, so a longer limit would promise writes the peer
// cannot store.
constexpr std::size_t largestWriteWithResponse = 512;
// A write command spends one byte on the opcode and two on the handle: an MTU of 247 leaves 244
// bytes for the value.
constexpr std::size_t attHeaderBytes = 3;

// For write commands: the radio gets no callback for them, so even a failed call ends here.
void ignoreReply(const Outcome<>&) {}

}  // namespace

// The service is held weakly because it owns its characteristics through characteristics_; a
// strong pointer back would keep both alive for good.
BluezRemoteCharacteristic::BluezRemoteCharacteristic(std::string path, Uuid uuid, std::uint8_t properties,
                                                     std::weak_ptr<BluezRemoteService> service)
    : path_(std::move(path)), uuid_(uuid), properties_(properties), service_(std::move(service)) {}

std::shared_ptr<ble::Service> BluezRemoteCharacteristic::service() const { return service_.lock(); }

BluezRemotePeripheral::BluezRemotePeripheral(WeakRef<BluezCentralManager> central, MainLoop& loop,
                                             std::string devicePath, Uuid identifier)
    : central_(std::move(central)), loop_(loop), devicePath_(std::move(devicePath)), identifier_(identifier) {}

// Characteristics can outlive the tables in the hands of the radio or of a queued callback, so
// their queues and flags are cleared one by one before the tables let go. Writes still queued are
// dropped without a didWriteValue.
void BluezRemotePeripheral::resetConnection() {
  servicesWanted_.reset();
  services_.reset();
  servicesByPath_.clear();
  characteristicsByPath_.forEach([](const std::string&, const Characteristic& characteristic) {
    characteristic->writes_.clear();
    characteristic->writeInFlight_ = false;
    characteristic->notificationsWanted_ = false;
  });
  characteristicsByPath_.clear();
}

// Dereferences the central unchecked. Requests therefore test central_ before they come here, and
// reply handlers are covered by ConnectionRef::current(), which tests it as well.
BluezStack& BluezRemotePeripheral::stack() const { return central_.get()->stack(); }

// Hands over a getter instead of the delegate, and a weak reference to this peripheral, so a
// queued callback does not by itself keep either alive. Changes made inside `action` take effect
// together with the callback, not when it is queued.
template <typename Action>
void BluezRemotePeripheral::toDelegate(Action action) {
  backend::postToDelegate(
      loop_, backend::whileAlive(weak_from_this()), [](const BluezRemotePeripheral& self) { return self.delegate(); },
      [action = std::move(action)](ble::PeripheralDelegate& delegate, const Self& self) { action(delegate, self); });
}

// The connection number is taken when the handler is made, so make it before sending the call. If
// it was 4 then and is 5 when the reply comes, the reply is ignored. `self` is a strong pointer
// while the handler runs, which keeps the peripheral alive even if the handler drops other
// references.
template <typename Handler>
auto BluezRemotePeripheral::onSameConnection(Handler handler) {
  return [connection = ConnectionRef(shared_from_this()), handler = std::move(handler)](const auto&... reply) {
    if (auto self = connection.current()) std::invoke(handler, *self, reply...);
  };
}

// ---- Services -----------------------------------------------------------------------------------

void BluezRemotePeripheral::discoverServices(const std::vector<Uuid>& services) {
  if (!central_.get()) return;
  if (!linkUp()) {
    toDelegate([](ble::PeripheralDelegate& delegate, const Self& self) {
      delegate.didDiscoverServices(self, ble::Error{"not connected"});
    });
    return;
  }
  // Stays set until the services are resolved and reported. A second request before that replaces
  // the first, and one callback then answers both.
  servicesWanted_ = services;
  const auto* object = stack().objects().find(devicePath_);
  // bluetoothd discovers every service itself; they are there once ServicesResolved is true.
  if (object && object->device && object->device->servicesResolved) completeServiceDiscovery();
}

void BluezRemotePeripheral::servicesResolved() {
  if (linkUp()) completeServiceDiscovery();
}

// Reached from a request and from servicesResolved(), whichever comes last; with no request
// waiting it does nothing. At most one read of the objects is made per pass, and its result is
// reported even if a wanted service is still absent.
void BluezRemotePeripheral::completeServiceDiscovery() {
  if (!servicesWanted_) return;
  if (stack().objects().holdsBelow(ObjectCache::Kind::services, devicePath_, *servicesWanted_)) {
    reportServices();
    return;
  }
  // ServicesResolved can be announced before the service objects themselves: read them first.
  stack().refreshObjects(onSameConnection([](BluezRemotePeripheral& self) { self.reportServices(); }));
}

void BluezRemotePeripheral::reportServices() {
  if (!servicesWanted_) return;
  const auto wanted = std::move(*servicesWanted_);
  // Moving the list out leaves the optional engaged, so the reset is what makes a second refresh
  // reply find nothing to report.
  servicesWanted_.reset();
  std::vector<std::shared_ptr<ble::Service>> found;
  for (const auto& [path, object] : stack().objects().objects()) {
    // The cache holds the objects of every device, so services are picked by the device path they
    // name. An empty `wanted` takes them all.
    if (!object.service || object.service->device != devicePath_ || !object.service->uuid) continue;
    const Uuid uuid = *object.service->uuid;
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), uuid) == wanted.end()) continue;
    // A path already known gives back the same object, so pointers the radio holds from an earlier
    // discovery stay current.
    found.push_back(servicesByPath_.findOrMake(
        path, [&path = path, &uuid] { return std::make_shared<BluezRemoteService>(path, uuid); }));
  }
  services_ = std::move(found);
  toDelegate(
      [](ble::PeripheralDelegate& delegate, const Self& self) { delegate.didDiscoverServices(self, std::nullopt); });
}

// Once erased from the table, the service is refused by reportCharacteristics. A path that was
// never reported to the radio is passed over silently.
void BluezRemotePeripheral::serviceRemoved(const std::string& path) {
  auto removed = servicesByPath_.erase(path);
  if (!removed) return;
  std::vector<std::shared_ptr<ble::Service>> invalidated{removed};
  toDelegate([invalidated](ble::PeripheralDelegate& delegate, const Self& self) {
    delegate.didModifyServices(self, invalidated);
  });
}

// ---- Characteristics ----------------------------------------------------------------------------

void BluezRemotePeripheral::discoverCharacteristics(const std::vector<Uuid>& wanted,
                                                    const std::shared_ptr<ble::Service>& candidate) {
  if (!central_.get()) return;
  auto service = std::dynamic_pointer_cast<BluezRemoteService>(candidate);
  const auto kind = ObjectCache::Kind::characteristics;
  // A foreign service or a link that is down skips the read and falls through to
  // reportCharacteristics, which answers with the error.
  if (service && linkUp() && !stack().objects().holdsBelow(kind, service->path(), wanted)) {
    // Their objects may not be announced yet either: read them first.
    stack().refreshObjects(onSameConnection(
        [wanted, candidate](BluezRemotePeripheral& self) { self.reportCharacteristics(wanted, candidate); }));
    return;
  }
  reportCharacteristics(wanted, candidate);
}

void BluezRemotePeripheral::reportCharacteristics(const std::vector<Uuid>& wanted,
                                                  const std::shared_ptr<ble::Service>& candidate) {
  auto service = std::dynamic_pointer_cast<BluezRemoteService>(candidate);
  // Compares the object as well as the path: a service kept from an earlier connection can have
  // the same path as a current one. Checked here and not just in the request, since the service
  // may go while the objects are being read.
  const bool current = service && servicesByPath_.holds(service->path(), service);
  if (!current || !linkUp()) {
    toDelegate([candidate](ble::PeripheralDelegate& delegate, const Self& self) {
      delegate.didDiscoverCharacteristics(self, candidate, ble::Error{"service not available"});
    });
    return;
  }
  std::vector<std::shared_ptr<ble::Characteristic>> found;
  for (const auto& [path, object] : stack().objects().objects()) {
    if (!object.characteristic || object.characteristic->service != service->path() || !object.characteristic->uuid) {
      continue;
    }
    const Uuid uuid = *object.characteristic->uuid;
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), uuid) == wanted.end()) continue;
    // Named captures: clang before 16 cannot capture structured bindings.
    found.push_back(characteristicsByPath_.findOrMake(path, [&path = path, &uuid, &object = object, &service] {
      return std::make_shared<BluezRemoteCharacteristic>(path, uuid, propertiesFromFlags(object.characteristic->flags),
                                                         service);
    }));
  }
  service->characteristics_ = std::move(found);
  toDelegate([service](ble::PeripheralDelegate& delegate, const Self& self) {
    delegate.didDiscoverCharacteristics(self, service, std::nullopt);
  });
}

// Gives null for a characteristic of another kind, of an earlier connection or not in the table,
// which callers treat like a missing link.
BluezRemotePeripheral::Characteristic BluezRemotePeripheral::current(
    const std::shared_ptr<ble::Characteristic>& candidate) const {
  auto characteristic = std::dynamic_pointer_cast<BluezRemoteCharacteristic>(candidate);
  if (!characteristic) return nullptr;
  return characteristicsByPath_.holds(characteristic->path(), characteristic) ? characteristic : nullptr;
}

// ---- Notifications ------------------------------------------------------------------------------

void BluezRemotePeripheral::setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& candidate) {
  if (!central_.get()) return;
  auto characteristic = current(candidate);
  // StartNotify succeeds even without a link, so the link is checked here.
  if (!characteristic || !linkUp()) {
    toDelegate([candidate](ble::PeripheralDelegate& delegate, const Self& self) {
      delegate.didUpdateNotificationState(self, candidate, ble::Error{"not connected"});
    });
    return;
  }
  // Set before the call, because values may arrive ahead of the StartNotify reply and
  // valueNotified drops those not wanted. When disabling, the flag stays until the reply, so
  // values go on being delivered meanwhile.
  if (enabled) characteristic->notificationsWanted_ = true;
  auto done = onSameConnection([characteristic, enabled](BluezRemotePeripheral& self, const Outcome<>& outcome) {
    self.onNotifyStateReply(characteristic, enabled, outcome);
  });
  BluezGattCharacteristicProxy proxy(stack(), characteristic->path());
  if (enabled) {
    proxy.startNotify(std::move(done));
  } else {
    proxy.stopNotify(std::move(done));
  }
}

void BluezRemotePeripheral::onNotifyStateReply(const Characteristic& characteristic, bool enabled,
                                               const Outcome<>& outcome) {
  if (!outcome.ok()) {
    // Only a failed start takes the wish back; after a failed stop the subscription still stands
    // and its values keep flowing.
    if (enabled) characteristic->notificationsWanted_ = false;
    const ble::Error failure = outcome.error().toError("notification state not changed");
    toDelegate([characteristic, failure](ble::PeripheralDelegate& delegate, const Self& self) {
      delegate.didUpdateNotificationState(self, characteristic, failure);
    });
    return;
  }
  if (!enabled) characteristic->notificationsWanted_ = false;
  toDelegate([characteristic, enabled](ble::PeripheralDelegate& delegate, const Self& self) {
    characteristic->notifying_ = enabled;
    delegate.didUpdateNotificationState(self, characteristic, std::nullopt);
  });
}

void BluezRemotePeripheral::valueNotified(const std::string& characteristicPath, const Bytes& value) {
  if (!linkUp()) return;
  auto characteristic = characteristicsByPath_.find(characteristicPath);
  if (!characteristic || !characteristic->notificationsWanted_) return;
  // Each callback carries its own value, however many are queued behind it.
  toDelegate([characteristic, value](ble::PeripheralDelegate& delegate, const Self& self) {
    characteristic->value_ = value;
    delegate.didUpdateValue(self, characteristic, std::nullopt);
  });
}

// ---- Writes -------------------------------------------------------------------------------------

std::size_t BluezRemotePeripheral::maximumWriteValueLength(ble::WriteType type) const {
  auto* central = central_.get();
  if (!central) return attDefaultMtu - attHeaderBytes;
  // bluetoothd turns a write with response longer than the MTU allows into a long write.
  if (type == ble::WriteType::withResponse) return largestWriteWithResponse;
  // Not every characteristic need have an MTU in the cache, so the largest known one counts. With
  // none known the ATT default applies, and as the result never falls below it, the subtraction
  // cannot wrap.
  std::size_t mtu = attDefaultMtu;
  characteristicsByPath_.forEach([&](const std::string& path, const auto&) {
    const auto* object = central->stack().objects().find(path);
    if (object && object->characteristic && object->characteristic->mtu) {
      mtu = std::max<std::size_t>(mtu, *object->characteristic->mtu);
    }
  });
  return mtu - attHeaderBytes;
}

void BluezRemotePeripheral::writeValue(const Bytes& value, const std::shared_ptr<ble::Characteristic>& candidate,
                                       ble::WriteType type) {
  if (!central_.get()) return;
  auto characteristic = current(candidate);
  if (type == ble::WriteType::withoutResponse) {
    // There is no callback to carry an error for this type, so the write is dropped silently.
    if (!characteristic || !linkUp()) return;
    BluezGattCharacteristicProxy(stack(), characteristic->path()).writeValue(value, ClientWrite::command, ignoreReply);
    return;
  }
  if (!characteristic || !linkUp()) {
    toDelegate([candidate](ble::PeripheralDelegate& delegate, const Self& self) {
      delegate.didWriteValue(self, candidate, ble::Error{"not connected"});
    });
    return;
  }
  // bluetoothd takes one write per characteristic at a time.
  characteristic->writes_.push_back(value);
  // With a write in flight the value just waits; onWriteReply sends it when its turn comes.
  if (!characteristic->writeInFlight_) sendNextWrite(characteristic);
}

void BluezRemotePeripheral::sendNextWrite(const Characteristic& characteristic) {
  if (characteristic->writes_.empty()) return;
  Bytes value = std::move(characteristic->writes_.front());
  characteristic->writes_.pop_front();
  characteristic->writeInFlight_ = true;
  BluezGattCharacteristicProxy(stack(), characteristic->path())
      .writeValue(value, ClientWrite::request,
                  onSameConnection([characteristic](BluezRemotePeripheral& self, const Outcome<>& outcome) {
                    self.onWriteReply(characteristic, outcome);
                  }));
}

// A failed write does not stop the queue. With A, B and C written in a row, A goes out at once;
// its reply queues A's callback and then sends B, so callbacks keep the order of the writes. A
// reply from an older connection never gets here, which is why resetConnection clears
// writeInFlight_ itself.
void BluezRemotePeripheral::onWriteReply(const Characteristic& characteristic, const Outcome<>& outcome) {
  characteristic->writeInFlight_ = false;
  ble::OptionalError failure;
  if (!outcome.ok()) failure = outcome.error().toError("write failed");
  toDelegate([characteristic, failure](ble::PeripheralDelegate& delegate, const Self& self) {
    delegate.didWriteValue(self, characteristic, failure);
  });
  sendNextWrite(characteristic);
}

}  // namespace nearby::bluez
