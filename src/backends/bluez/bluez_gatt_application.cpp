/*
 * Exports a small GATT server tree on the bus and turns bluetoothd's method calls on it into calls
 * of the handlers given in each characteristic's spec. Property reads are answered from values
 * captured at export, while writes and channel requests hand the handler a reply object that may
 * be answered later. Value changes go the other way, as a signal from the characteristic's object.
 * The application object owns the tree, so destroying it takes the objects off the bus.
 */
#include "backends/bluez/bluez_gatt_application.hpp"

#include <unistd.h>

#include "backends/bluez/bluez_objects.hpp"
#include "platform/ble.hpp"

namespace nearby::bluez {
namespace {

// An option that is missing and one of another type both give nullopt; checking the type first
// keeps `get` from throwing.
std::optional<std::string> pathOption(const std::map<std::string, sdbus::Variant>& options, const char* name) {
  auto it = options.find(name);
  if (it == options.end() || !it->second.containsValueOfType<sdbus::ObjectPath>()) return std::nullopt;
  return std::string(it->second.get<sdbus::ObjectPath>());
}

// Only a 16-bit unsigned value matches: an mtu sent as 517 in a 32-bit integer would give nullopt,
// not 517.
std::optional<std::uint16_t> numberOption(const std::map<std::string, sdbus::Variant>& options, const char* name) {
  auto it = options.find(name);
  if (it == options.end() || !it->second.containsValueOfType<std::uint16_t>()) return std::nullopt;
  return it->second.get<std::uint16_t>();
}

RemoteAccess accessFrom(const std::map<std::string, sdbus::Variant>& options) {
  return RemoteAccess{pathOption(options, "device"), numberOption(options, "mtu"), numberOption(options, "offset")};
}

}  // namespace

void WriteReply::succeed() {
  try {
    result_.returnResults();
  } catch (const sdbus::Error&) {
    // bluetoothd has gone; the write is void.
  }
}

void WriteReply::fail(const DbusError& error) {
  try {
    result_.returnError(sdbus::Error(error.name, error.message));
  } catch (const sdbus::Error&) {
  }
}

bool NotifyChannelReply::give(int fd, std::uint16_t mtu) {
  try {
    // adopt_fd makes the UnixFd take over `fd` without duplicating it, so our descriptor is closed
    // whether or not the reply goes out. The caller must neither use nor close it afterwards.
    result_.returnResults(sdbus::UnixFd(fd, sdbus::adopt_fd), mtu);
  } catch (const sdbus::Error&) {
    return false;
  }
  return true;
}

void NotifyChannelReply::fail(const DbusError& error) {
  try {
    result_.returnError(sdbus::Error(error.name, error.message));
  } catch (const sdbus::Error&) {
  }
}

std::unique_ptr<BluezGattApplication> BluezGattApplication::exportOn(
    sdbus::IConnection& connection, const std::string& rootPath, const Uuid& serviceUuid, bool primary,
    std::vector<ExportedCharacteristicSpec> characteristics) {
  // Owning the half-built tree from the start means that an exception below removes whatever was
  // already exported.
  std::unique_ptr<BluezGattApplication> application(new BluezGattApplication(rootPath));
  const std::string servicePath = rootPath + "/service0";
  try {
    application->root_ = sdbus::createObject(connection, rootPath);
    // Lets bluetoothd fetch the service and characteristics below the root with one
    // GetManagedObjects call.
    application->root_->addObjectManager();

    application->service_ = sdbus::createObject(connection, servicePath);
    const std::string serviceText = bluezUuidText(serviceUuid);
    auto& service = *application->service_;
    service.registerProperty("UUID").onInterface(interface::gattService).withGetter([serviceText] {
      return serviceText;
    });
    service.registerProperty("Primary").onInterface(interface::gattService).withGetter([primary] { return primary; });
    service.finishRegistration();

    for (auto& wanted : characteristics) {
      // The number is the count before this object is added, so the first spec becomes char0 and
      // the second char1. The same index, in spec order, is what announceValue takes.
      const std::string path = servicePath + "/char" + std::to_string(application->characteristics_.size());
      auto& object = *application->characteristics_.emplace_back(sdbus::createObject(connection, path));
      const std::string uuid = bluezUuidText(wanted.uuid);
      const auto flags = flagsFromProperties(wanted.properties);
      const sdbus::ObjectPath owner(servicePath);
      // The getter shares ownership of the bytes and reads them anew on each request, so it
      // returns what they hold at that moment. The pointer must not be null, since the getter
      // dereferences it unchecked.
      const auto value = wanted.value;
      object.registerProperty("UUID").onInterface(interface::gattCharacteristic).withGetter([uuid] { return uuid; });
      object.registerProperty("Service").onInterface(interface::gattCharacteristic).withGetter([owner] {
        return owner;
      });
      object.registerProperty("Flags").onInterface(interface::gattCharacteristic).withGetter([flags] { return flags; });
      object.registerProperty("Value").onInterface(interface::gattCharacteristic).withGetter([value] {
        return *value;
      });
      // Taking a Result makes this an asynchronous method: returning from the handler sends
      // nothing, and bluetoothd waits until the WriteReply is used. StartNotify and StopNotify
      // below are answered as soon as their handlers return.
      object.registerMethod("WriteValue")
          .onInterface(interface::gattCharacteristic)
          .implementedAs([onWrite = wanted.onWrite](sdbus::Result<>&& reply, std::vector<std::uint8_t> bytes,
                                                    std::map<std::string, sdbus::Variant> options) {
            onWrite(WriteReply(std::move(reply)), bytes, accessFrom(options));
          });
      // Either bit is enough. Such a spec must set both onStartNotify and onStopNotify, because
      // calling an empty std::function throws.
      if (wanted.properties & (ble::property::notify | ble::property::indicate)) {
        object.registerMethod("StartNotify")
            .onInterface(interface::gattCharacteristic)
            .implementedAs([onStart = wanted.onStartNotify] { onStart(); });
        object.registerMethod("StopNotify")
            .onInterface(interface::gattCharacteristic)
            .implementedAs([onStop = wanted.onStopNotify] { onStop(); });
        if (wanted.onAcquireNotify) {
          // Its presence makes bluetoothd hand every subscribing device a channel of its own.
          object.registerProperty("NotifyAcquired").onInterface(interface::gattCharacteristic).withGetter([] {
            return false;
          });
          object.registerMethod("AcquireNotify")
              .onInterface(interface::gattCharacteristic)
              .implementedAs([onAcquire = wanted.onAcquireNotify](sdbus::Result<sdbus::UnixFd, std::uint16_t>&& reply,
                                                                  std::map<std::string, sdbus::Variant> options) {
                onAcquire(NotifyChannelReply(std::move(reply)), accessFrom(options));
              });
        }
      }
      // Publishes the interfaces registered so far, so it has to follow the last registerProperty
      // and registerMethod for this object.
      object.finishRegistration();
    }
  } catch (const sdbus::Error&) {
    return nullptr;
  }
  return application;
}

BluezGattApplication::~BluezGattApplication() {
  // The characteristics go before their service, the service before the root.
  characteristics_.clear();
  service_.reset();
  root_.reset();
}

// An index past the end is ignored: with two characteristics, 2 does nothing. The signal carries
// the value obtained from the getter, so the shared bytes must already hold the new value when
// this is called.
void BluezGattApplication::announceValue(std::size_t characteristic) {
  if (characteristic >= characteristics_.size()) return;
  try {
    characteristics_[characteristic]->emitPropertiesChangedSignal(interface::gattCharacteristic, {"Value"});
  } catch (const sdbus::Error&) {
  }
}

}  // namespace nearby::bluez
