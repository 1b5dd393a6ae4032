#include "backends/bluez/bluez_objects.hpp"

#include <algorithm>

namespace nearby::bluez {
namespace {

template <typename T, typename Target>
void take(const Properties& properties, const char* name, Target& target) {
  auto it = properties.find(name);
  if (it == properties.end() || !it->second.containsValueOfType<T>()) return;
  target = it->second.get<T>();
}

void takeUuid(const Properties& properties, const char* name, std::optional<Uuid>& target) {
  std::optional<std::string> text;
  take<std::string>(properties, name, text);
  if (text) target = Uuid::parse(*text);
}

void takeUuids(const Properties& properties, const char* name, std::vector<Uuid>& target) {
  std::optional<std::vector<std::string>> texts;
  take<std::vector<std::string>>(properties, name, texts);
  if (!texts) return;
  target.clear();
  for (const auto& text : *texts) {
    if (auto uuid = Uuid::parse(text)) target.push_back(*uuid);
  }
}

void takePath(const Properties& properties, const char* name, std::string& target) {
  std::optional<sdbus::ObjectPath> path;
  take<sdbus::ObjectPath>(properties, name, path);
  if (path) target = *path;
}

void apply(BluezObject& object, const std::string& interface, const Properties& properties) {
  if (interface == interface::adapter) {
    if (!object.adapter) object.adapter.emplace();
    applyAdapterProperties(*object.adapter, properties);
  } else if (interface == interface::device) {
    if (!object.device) object.device.emplace();
    applyDeviceProperties(*object.device, properties);
  } else if (interface == interface::gattService) {
    if (!object.service) object.service.emplace();
    applyServiceProperties(*object.service, properties);
  } else if (interface == interface::gattCharacteristic) {
    if (!object.characteristic) object.characteristic.emplace();
    applyCharacteristicProperties(*object.characteristic, properties);
  }
}

}  // namespace

bool isAdvertisementProperty(const std::string& name) {
  return name == "RSSI" || name == "ManufacturerData" || name == "ServiceData" || name == "TxPower" ||
         name == "AdvertisingData" || name == "AdvertisingFlags";
}

void applyAdapterProperties(AdapterRecord& record, const Properties& changed) {
  take<bool>(changed, "Powered", record.powered);
  take<std::string>(changed, "Modalias", record.modalias);
  take<std::string>(changed, "Address", record.address);
}

void applyDeviceProperties(DeviceRecord& record, const Properties& changed) {
  takePath(changed, "Adapter", record.adapter);
  take<std::string>(changed, "Address", record.address);
  take<std::string>(changed, "AddressType", record.addressType);
  take<bool>(changed, device_property::connected, record.connected);
  take<bool>(changed, device_property::servicesResolved, record.servicesResolved);
  take<bool>(changed, "Paired", record.paired);
  takeUuids(changed, "UUIDs", record.uuids);
  take<std::int16_t>(changed, "RSSI", record.rssi);
}

void applyServiceProperties(GattServiceRecord& record, const Properties& changed) {
  takePath(changed, "Device", record.device);
  takeUuid(changed, "UUID", record.uuid);
}

void applyCharacteristicProperties(GattCharacteristicRecord& record, const Properties& changed) {
  takePath(changed, "Service", record.service);
  takeUuid(changed, "UUID", record.uuid);
  take<std::vector<std::string>>(changed, "Flags", record.flags);
  take<std::uint16_t>(changed, "MTU", record.mtu);
}

void ObjectCache::reset(const ManagedObjects& objects) {
  objects_.clear();
  for (const auto& [path, interfaces] : objects) addInterfaces(path, interfaces);
}

void ObjectCache::addInterfaces(const std::string& path, const Interfaces& interfaces) {
  auto& object = objects_[path];
  for (const auto& [name, properties] : interfaces) {
    object.interfaces.insert(name);
    apply(object, name, properties);
  }
}

void ObjectCache::removeInterfaces(const std::string& path, const std::vector<std::string>& interfaces) {
  auto it = objects_.find(path);
  if (it == objects_.end()) return;
  auto& object = it->second;
  for (const auto& name : interfaces) {
    object.interfaces.erase(name);
    if (name == interface::adapter) object.adapter.reset();
    if (name == interface::device) object.device.reset();
    if (name == interface::gattService) object.service.reset();
    if (name == interface::gattCharacteristic) object.characteristic.reset();
  }
  if (object.interfaces.empty()) objects_.erase(it);
}

void ObjectCache::changeProperties(const std::string& path, const std::string& interface, const Properties& changed) {
  auto it = objects_.find(path);
  // A change for an object we have not heard of yet is completed by its InterfacesAdded.
  if (it == objects_.end() || !it->second.interfaces.contains(interface)) return;
  apply(it->second, interface, changed);
}

const BluezObject* ObjectCache::find(const std::string& path) const {
  auto it = objects_.find(path);
  return it == objects_.end() ? nullptr : &it->second;
}

bool ObjectCache::holdsBelow(Kind kind, const std::string& parentPath, const std::vector<Uuid>& uuids) const {
  auto holds = [&](const std::optional<Uuid>& uuid) {
    return std::any_of(objects_.begin(), objects_.end(), [&](const auto& entry) {
      const BluezObject& object = entry.second;
      const std::string* parent = nullptr;
      std::optional<Uuid> found;
      if (kind == Kind::services && object.service) {
        parent = &object.service->device;
        found = object.service->uuid;
      } else if (kind == Kind::characteristics && object.characteristic) {
        parent = &object.characteristic->service;
        found = object.characteristic->uuid;
      }
      return parent && *parent == parentPath && found && (!uuid || found == uuid);
    });
  };
  if (uuids.empty()) return holds(std::nullopt);
  return std::all_of(uuids.begin(), uuids.end(), [&](const Uuid& uuid) { return holds(uuid); });
}

}  // namespace nearby::bluez
