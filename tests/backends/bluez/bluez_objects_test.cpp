/*
 * Checks the cache that mirrors bluetoothd's object tree, without a bus. A handmade snapshot of
 * one adapter, device, service and characteristic is loaded before each test. The tests then feed
 * in property changes and added or removed interfaces, and read the typed records back through
 * find. Together they fix the cache's rules: values of the wrong type and changes for unknown
 * objects are ignored, and an object lives as long as it has an interface left.
 */
#include "backends/bluez/bluez_objects.hpp"

#include <gtest/gtest.h>

namespace nearby::bluez {
namespace {

const std::string adapterPath = "/org/bluez/hci0";
const std::string devicePath = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
// Each path extends the one above it, so these constants must stay in this order: within a file
// they are initialised from top to bottom.
const std::string servicePath = devicePath + "/service000a";
const std::string characteristicPath = servicePath + "/char000b";
const std::string identityService = "8bd02d79-b379-4942-8da6-15b6f14afa20";

// Builds a fresh snapshot linked upwards by paths: the characteristic names its service, the
// service its device, the device its adapter. The integer widths matter, since the cache takes
// RSSI as a 16-bit value and ignores a 32-bit one.
ManagedObjects sampleObjects() {
  ManagedObjects objects;
  // The two manager interfaces carry no properties; their presence alone is the information. They
  // also give the adapter three interfaces, which the removal test takes away in two steps.
  objects[sdbus::ObjectPath(adapterPath)] = {
      {interface::adapter,
       {{"Powered", sdbus::Variant(true)}, {"Modalias", sdbus::Variant(std::string("usb:v1D6Bp0246d0542"))}}},
      {interface::gattManager, {}},
      {interface::advertisingManager, {}},
  };
  // Connected starts as false so that a later change is visible, and the UUID list holds one
  // unreadable entry to show that it does not spoil the rest.
  objects[sdbus::ObjectPath(devicePath)] = {
      {interface::device,
       {{"Adapter", sdbus::Variant(sdbus::ObjectPath(adapterPath))},
        {"Address", sdbus::Variant(std::string("AA:BB:CC:DD:EE:FF"))},
        {"AddressType", sdbus::Variant(std::string("random"))},
        {"Connected", sdbus::Variant(false)},
        {"UUIDs", sdbus::Variant(std::vector<std::string>{identityService, "not-a-uuid"})},
        {"RSSI", sdbus::Variant(std::int16_t{-60})}}},
  };
  objects[sdbus::ObjectPath(servicePath)] = {
      {interface::gattService,
       {{"Device", sdbus::Variant(sdbus::ObjectPath(devicePath))}, {"UUID", sdbus::Variant(identityService)}}},
  };
  objects[sdbus::ObjectPath(characteristicPath)] = {
      {interface::gattCharacteristic,
       {{"Service", sdbus::Variant(sdbus::ObjectPath(servicePath))},
        {"UUID", sdbus::Variant(std::string("8bd02d79-b379-4942-8da6-15b6f14afa22"))},
        {"Flags", sdbus::Variant(std::vector<std::string>{"notify"})},
        {"MTU", sdbus::Variant(std::uint16_t{185})}}},
  };
  return objects;
}

class ObjectCacheTest : public ::testing::Test {
 protected:
  // Reloading the snapshot for each test keeps changes made by one from reaching another.
  void SetUp() override { cache.reset(sampleObjects()); }
  ObjectCache cache;
};

TEST_F(ObjectCacheTest, KeepsTheRecordsOfASnapshot) {
  const auto* adapter = cache.find(adapterPath);
  // Both the object and its adapter record must exist before the lines below dereference them,
  // hence ASSERT rather than EXPECT.
  ASSERT_TRUE(adapter && adapter->adapter);
  EXPECT_TRUE(adapter->adapter->powered);
  EXPECT_EQ(adapter->adapter->modalias, "usb:v1D6Bp0246d0542");
  EXPECT_TRUE(adapter->interfaces.contains(interface::gattManager));

  const auto* device = cache.find(devicePath);
  ASSERT_TRUE(device && device->device);
  EXPECT_EQ(device->device->adapter, adapterPath);
  EXPECT_EQ(device->device->address, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(device->device->addressType, "random");
  EXPECT_FALSE(device->device->connected);
  EXPECT_EQ(device->device->uuids, std::vector<Uuid>{*Uuid::parse(identityService)});  // unreadable ones dropped
  EXPECT_EQ(device->device->rssi, -60);

  const auto* service = cache.find(servicePath);
  ASSERT_TRUE(service && service->service);
  EXPECT_EQ(service->service->device, devicePath);
  EXPECT_EQ(service->service->uuid, Uuid::parse(identityService));

  const auto* characteristic = cache.find(characteristicPath);
  ASSERT_TRUE(characteristic && characteristic->characteristic);
  EXPECT_EQ(characteristic->characteristic->service, servicePath);
  EXPECT_EQ(characteristic->characteristic->flags, std::vector<std::string>{"notify"});
  EXPECT_EQ(characteristic->characteristic->mtu, 185);
}

TEST_F(ObjectCacheTest, FollowsPropertyChanges) {
  cache.changeProperties(devicePath, interface::device,
                         {{"Connected", sdbus::Variant(true)}, {"ServicesResolved", sdbus::Variant(true)}});
  cache.changeProperties(adapterPath, interface::adapter, {{"Powered", sdbus::Variant(false)}});
  // The record is looked up again after the change, so the test does not depend on an earlier
  // pointer staying valid.
  EXPECT_TRUE(cache.find(devicePath)->device->connected);
  EXPECT_TRUE(cache.find(devicePath)->device->servicesResolved);
  EXPECT_EQ(cache.find(devicePath)->device->address, "AA:BB:CC:DD:EE:FF");  // untouched
  EXPECT_FALSE(cache.find(adapterPath)->adapter->powered);
}

TEST_F(ObjectCacheTest, IgnoresValuesOfTheWrongTypeAndUnknownObjects) {
  cache.changeProperties(
      devicePath, interface::device,
      {{"Connected", sdbus::Variant(std::string("yes"))}, {"RSSI", sdbus::Variant(std::int32_t{5})}});
  // A string where a bool belongs leaves the old false in place. The RSSI of 5 would fit into 16
  // bits, but it arrives as a 32-bit integer, so -60 stays.
  EXPECT_FALSE(cache.find(devicePath)->device->connected);
  EXPECT_EQ(cache.find(devicePath)->device->rssi, -60);
  // A change for an interface the object lacks, or for an object we never saw, adds nothing.
  cache.changeProperties(devicePath, interface::adapter, {{"Powered", sdbus::Variant(true)}});
  EXPECT_FALSE(cache.find(devicePath)->adapter.has_value());
  cache.changeProperties("/org/bluez/hci9", interface::adapter, {{"Powered", sdbus::Variant(true)}});
  EXPECT_EQ(cache.find("/org/bluez/hci9"), nullptr);
}

TEST_F(ObjectCacheTest, ObjectsComeAndGoByInterface) {
  const std::string second = "/org/bluez/hci1";
  // Adding interfaces to an unknown path creates the object, whereas a property change for one
  // does not.
  cache.addInterfaces(second, {{interface::adapter, {{"Powered", sdbus::Variant(false)}}}});
  ASSERT_NE(cache.find(second), nullptr);
  EXPECT_FALSE(cache.find(second)->adapter->powered);

  // Losing one of its three interfaces leaves the adapter object in place with its adapter record.
  // Only when the other two go as well does the object disappear.
  cache.removeInterfaces(adapterPath, {interface::gattManager});
  ASSERT_NE(cache.find(adapterPath), nullptr);
  EXPECT_TRUE(cache.find(adapterPath)->adapter.has_value());
  cache.removeInterfaces(adapterPath, {interface::adapter, interface::advertisingManager});
  EXPECT_EQ(cache.find(adapterPath), nullptr);

  // Removal does not spread down the path: the characteristic below the service stays until its
  // own interface is removed.
  cache.removeInterfaces(servicePath, {interface::gattService});
  EXPECT_EQ(cache.find(servicePath), nullptr);
  EXPECT_NE(cache.find(characteristicPath), nullptr);

  // A reset replaces the whole content, so an empty snapshot leaves nothing of the earlier
  // objects.
  cache.reset({});
  EXPECT_TRUE(cache.objects().empty());
}

}  // namespace
}  // namespace nearby::bluez
