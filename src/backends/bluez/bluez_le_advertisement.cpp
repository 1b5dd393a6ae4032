/*
 * Publishes an advertisement as a D-Bus object whose properties bluetoothd reads back, and hands
 * its Release call to the owner. exportOn sets up the properties and the method before
 * finishRegistration makes the object visible, and the returned wrapper owns that object, so
 * destroying the wrapper takes it off the bus.
 */
#include "backends/bluez/bluez_le_advertisement.hpp"

#include "backends/bluez/bluez_mapping.hpp"
#include "backends/bluez/bluez_objects.hpp"

namespace nearby::bluez {

std::unique_ptr<BluezLeAdvertisement> BluezLeAdvertisement::exportOn(sdbus::IConnection& connection,
                                                                     const std::string& path,
                                                                     const std::vector<Uuid>& serviceUuids,
                                                                     std::function<void()> onRelease) {
  std::vector<std::string> uuids;
  for (const auto& uuid : serviceUuids) uuids.push_back(bluezUuidText(uuid));
  try {
    auto object = sdbus::createObject(connection, path);
    object->registerProperty("Type").onInterface(interface::advertisement).withGetter([] {
      return std::string("peripheral");
    });
    object->registerProperty("ServiceUUIDs").onInterface(interface::advertisement).withGetter([uuids] {
      return uuids;
    });
    object->registerProperty("Discoverable").onInterface(interface::advertisement).withGetter([] { return true; });
    // Called without a check, so onRelease must hold a function; an empty one would throw
    // std::bad_function_call.
    object->registerMethod("Release").onInterface(interface::advertisement).implementedAs([onRelease] { onRelease(); });
    object->finishRegistration();
    return std::unique_ptr<BluezLeAdvertisement>(new BluezLeAdvertisement(std::move(object)));
  } catch (const sdbus::Error&) {
    return nullptr;
  }
}

}  // namespace nearby::bluez
