#pragma once

// What we know of bluetoothd's objects, kept up to date from GetManagedObjects,
// InterfacesAdded/Removed and PropertiesChanged. Only the properties the backend uses are kept.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "common/uuid.hpp"

namespace nearby::bluez {

namespace interface {
inline constexpr const char* adapter = "org.bluez.Adapter1";
inline constexpr const char* device = "org.bluez.Device1";
inline constexpr const char* gattService = "org.bluez.GattService1";
inline constexpr const char* gattCharacteristic = "org.bluez.GattCharacteristic1";
inline constexpr const char* gattManager = "org.bluez.GattManager1";
inline constexpr const char* advertisingManager = "org.bluez.LEAdvertisingManager1";
inline constexpr const char* advertisement = "org.bluez.LEAdvertisement1";
inline constexpr const char* properties = "org.freedesktop.DBus.Properties";
inline constexpr const char* objectManager = "org.freedesktop.DBus.ObjectManager";
}  // namespace interface

// The Device1 properties the managers follow beyond the records below.
namespace device_property {
inline constexpr const char* connected = "Connected";
inline constexpr const char* servicesResolved = "ServicesResolved";
}  // namespace device_property

// Whether a change of this Device1 property means that the device has just advertised.
bool isAdvertisementProperty(const std::string& name);

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

struct AdapterRecord {
  bool powered = false;
  std::string modalias;
  std::string address;
};

struct DeviceRecord {
  std::string adapter;  // object path
  std::string address;
  std::string addressType;
  bool connected = false;
  bool servicesResolved = false;
  bool paired = false;
  std::vector<Uuid> uuids;
  std::optional<std::int16_t> rssi;
};

struct GattServiceRecord {
  std::string device;  // object path
  std::optional<Uuid> uuid;
};

struct GattCharacteristicRecord {
  std::string service;  // object path
  std::optional<Uuid> uuid;
  std::vector<std::string> flags;
  std::optional<std::uint16_t> mtu;
};

struct BluezObject {
  std::optional<AdapterRecord> adapter;
  std::optional<DeviceRecord> device;
  std::optional<GattServiceRecord> service;
  std::optional<GattCharacteristicRecord> characteristic;
  // Every interface the object has, also those not kept above.
  std::set<std::string> interfaces;
};

// Copies the known properties of `changed` into the record; values of the wrong type are skipped.
void applyAdapterProperties(AdapterRecord& record, const Properties& changed);
void applyDeviceProperties(DeviceRecord& record, const Properties& changed);
void applyServiceProperties(GattServiceRecord& record, const Properties& changed);
void applyCharacteristicProperties(GattCharacteristicRecord& record, const Properties& changed);

class ObjectCache {
 public:
  void reset(const ManagedObjects& objects);
  void clear() { objects_.clear(); }
  void addInterfaces(const std::string& path, const Interfaces& interfaces);
  // Drops the object when no interface is left.
  void removeInterfaces(const std::string& path, const std::vector<std::string>& interfaces);
  void changeProperties(const std::string& path, const std::string& interface, const Properties& changed);

  const BluezObject* find(const std::string& path) const;
  // Whether there is, right below `parentPath`, a service (below a device) or characteristic
  // (below a service) of each of `uuids`; of any UUID when none is given.
  enum class Kind { services, characteristics };
  bool holdsBelow(Kind kind, const std::string& parentPath, const std::vector<Uuid>& uuids) const;
  const std::map<std::string, BluezObject>& objects() const { return objects_; }

 private:
  std::map<std::string, BluezObject> objects_;
};

}  // namespace nearby::bluez
