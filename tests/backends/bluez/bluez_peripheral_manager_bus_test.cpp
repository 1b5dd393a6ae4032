// Our peripheral role against the stand-in bluetoothd.

#include "bus_fixture.hpp"

namespace nearby::bluez::testing {
namespace {

TEST_F(BluezBusTest, PeripheralPublishesAnswersWritesAndNotifies) {
  auto recorder = std::make_shared<PeripheralRecorder>();
  std::shared_ptr<ble::MutableCharacteristic> request, response;
  auto manager = publishIdentityService(recorder, request, response);
  ASSERT_EQ(recorder->count("added"), 1u);
  EXPECT_FALSE(recorder->addError.has_value());

  // What bluetoothd read of our application.
  const auto objects = fake->inspect<std::map<std::string, std::vector<std::string>>>([](const FakeRecord& record) {
    std::map<std::string, std::vector<std::string>> flags;
    for (const auto& [path, interfaces] : record.application) {
      if (auto it = interfaces.find("org.bluez.GattCharacteristic1"); it != interfaces.end()) {
        EXPECT_FALSE(it->second.contains("NotifyAcquired")) << "no per-device channels before 5.76";
        flags[it->second.at("UUID").get<std::string>()] = it->second.at("Flags").get<std::vector<std::string>>();
      }
      if (auto it = interfaces.find("org.bluez.GattService1"); it != interfaces.end()) {
        flags["service " + it->second.at("UUID").get<std::string>()] = {};
      }
    }
    return flags;
  });
  EXPECT_EQ(objects, (std::map<std::string, std::vector<std::string>>{
                         {"service 8bd02d79-b379-4942-8da6-15b6f14afa20", {}},
                         {"8bd02d79-b379-4942-8da6-15b6f14afa21", {"write"}},
                         {"8bd02d79-b379-4942-8da6-15b6f14afa22", {"notify"}},
                     }));

  manager->startAdvertising(ble::AdvertisementData{{serviceId}});
  ASSERT_TRUE(fakeSaw("RegisterAdvertisement"));
  const auto advertisement = fake->inspect<std::map<std::string, sdbus::Variant>>(
      [](const FakeRecord& record) { return record.advertisement; });
  EXPECT_EQ(advertisement.at("Type").get<std::string>(), "peripheral");
  EXPECT_EQ(advertisement.at("ServiceUUIDs").get<std::vector<std::string>>(),
            std::vector<std::string>{"8bd02d79-b379-4942-8da6-15b6f14afa20"});
  EXPECT_TRUE(advertisement.at("Discoverable").get<bool>());
  EXPECT_TRUE(manager->isAdvertising());

  // A device enables notifications, then writes: it counts as subscribed before its write.
  fake->post([](FakeBluez& bluez) {
    bluez.callApplication(bluez.applicationCharacteristic("notify"), "org.bluez.GattCharacteristic1", "StartNotify",
                          std::nullopt, "");
    bluez.callApplication(bluez.applicationCharacteristic("write"), "org.bluez.GattCharacteristic1", "WriteValue",
                          std::vector<std::uint8_t>{0, 32, 0, 0}, FakeBluez::devicePath);
  });
  ASSERT_TRUE(runUntil([&] { return recorder->count("write") == 1; }));
  ASSERT_EQ(recorder->events, (std::vector<std::string>{"state", "state", "added", "subscribe", "write"}));
  const auto write = recorder->writes.at(0);
  EXPECT_EQ(write->central, recorder->subscriber);
  EXPECT_EQ(write->characteristic, request);
  EXPECT_EQ(write->offset, 0u);
  EXPECT_EQ(write->value, (Bytes{0, 32, 0, 0}));
  EXPECT_EQ(write->central->identifier(), peerIdentifier("hci0", "11:22:33:44:55:66", "random"));
  EXPECT_EQ(write->central->maximumUpdateValueLength(), 180u);

  manager->respond(write, ble::AttResult::invalidAttributeValueLength);
  EXPECT_TRUE(fakeSaw("result WriteValue org.bluez.Error.InvalidValueLength Invalid value length"));

  // Another device writing while the first one's exchange holds the notifications is turned away
  // without reaching the radio.
  fake->post([](FakeBluez& bluez) {
    bluez.callApplication(bluez.applicationCharacteristic("write"), "org.bluez.GattCharacteristic1", "WriteValue",
                          std::vector<std::uint8_t>{1}, FakeBluez::devicePath);
  });
  ASSERT_TRUE(runUntil([&] { return recorder->count("write") == 2; }));
  manager->respond(recorder->writes.at(1), ble::AttResult::success);
  EXPECT_TRUE(fakeSaw("result WriteValue ok"));
  fake->post([](FakeBluez& bluez) {
    bluez.callApplication(bluez.applicationCharacteristic("write"), "org.bluez.GattCharacteristic1", "WriteValue",
                          std::vector<std::uint8_t>{2}, FakeBluez::secondDevicePath);
  });
  EXPECT_TRUE(fakeSaw("result WriteValue org.bluez.Error.Failed 0x0e"));
  EXPECT_EQ(recorder->count("write"), 2u);

  // Notifications go out through the Value property, in order, and a full queue refuses more
  // until it has drained.
  std::vector<std::shared_ptr<ble::Central>> to{recorder->subscriber};
  std::size_t accepted = 0;
  for (std::uint8_t i = 0; i < 40 && manager->updateValue(Bytes{i}, response, to); ++i) ++accepted;
  EXPECT_GT(accepted, 0u);
  EXPECT_LT(accepted, 40u);
  ASSERT_TRUE(runUntil([&] { return recorder->count("ready") == 1; }));
  ASSERT_TRUE(runUntil([&] {
    return fake->inspect<std::size_t>([](const FakeRecord& record) { return record.notifications.size(); }) == accepted;
  }));
  const auto notified = fake->inspect<std::vector<std::vector<std::uint8_t>>>(
      [](const FakeRecord& record) { return record.notifications; });
  for (std::size_t i = 0; i < notified.size(); ++i) EXPECT_EQ(notified[i], std::vector<std::uint8_t>{std::uint8_t(i)});

  // Once the central's pacing gap has passed, a lone notification leaves on the loop's next
  // turn: only ready handlers run here, before any tick of the pacing could come due, and the
  // loop does not run again while the fake waits for it.
  loop.context().run_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(manager->updateValue(Bytes{200}, response, to));
  loop.context().poll();
  const auto notifiedCount = [&] {
    return fake->inspect<std::size_t>([](const FakeRecord& record) { return record.notifications.size(); });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (notifiedCount() == accepted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(notifiedCount(), accepted + 1);
  EXPECT_EQ(
      fake->inspect<std::vector<std::uint8_t>>([](const FakeRecord& record) { return record.notifications.back(); }),
      std::vector<std::uint8_t>{200});

  // The device going away ends its subscription.
  fake->post([](FakeBluez& bluez) { bluez.setDeviceConnected(FakeBluez::devicePath, false); });
  ASSERT_TRUE(runUntil([&] { return recorder->count("unsubscribe") == 1; }));
  EXPECT_TRUE(manager->updateValue(Bytes{1}, response, to));  // nobody to send to: nothing is queued

  manager->stopAdvertising();
  manager->removeAllServices();
  EXPECT_FALSE(manager->isAdvertising());
  EXPECT_TRUE(fakeSaw("UnregisterAdvertisement"));
  EXPECT_TRUE(fakeSaw("UnregisterApplication"));
}

// Before 5.67 an MTU above the largest ATT MTU is an enhanced bearer's, while the link's fixed
// bearer may still have the default at the central: notifications are sized for the default.
TEST_F(BluezBusTest, On566AnEnhancedBearersMtuSizesNotificationsForTheDefault) {
  auto recorder = std::make_shared<PeripheralRecorder>();
  std::shared_ptr<ble::MutableCharacteristic> request, response;
  auto manager = publishIdentityService(recorder, request, response);
  ASSERT_EQ(recorder->count("added"), 1u);
  const std::vector<std::pair<std::uint16_t, std::size_t>> cases = {{672, 18}, {517, 512}};
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const auto [mtu, length] = cases[index];
    fake->post([mtu = mtu](FakeBluez& bluez) {
      bluez.callApplication(bluez.applicationCharacteristic("write"), "org.bluez.GattCharacteristic1", "WriteValue",
                            std::vector<std::uint8_t>{0, 32, 0, 0}, FakeBluez::devicePath, mtu);
    });
    ASSERT_TRUE(runUntil([&] { return recorder->count("write") == index + 1; }));
    const auto write = recorder->writes.at(index);
    EXPECT_EQ(write->central->maximumUpdateValueLength(), length) << mtu;
    manager->respond(write, ble::AttResult::success);
    ASSERT_TRUE(runUntil([&] { return fakeCalls("result WriteValue ok") == index + 1; }));
  }
}

TEST_F(BluezBusTest, FromBluez576EachCentralGetsItsOwnChannel) {
  fake.reset();
  fake = std::make_unique<FakeBluez>(bus.address(), "usb:v1D6Bp0246d054C");
  auto recorder = std::make_shared<PeripheralRecorder>();
  std::shared_ptr<ble::MutableCharacteristic> request, response;
  auto manager = publishIdentityService(recorder, request, response);
  ASSERT_EQ(recorder->count("added"), 1u);
  EXPECT_TRUE(fake->inspect<bool>([](const FakeRecord& record) {
    for (const auto& [path, interfaces] : record.application) {
      auto it = interfaces.find("org.bluez.GattCharacteristic1");
      if (it != interfaces.end() && it->second.contains("NotifyAcquired")) return true;
    }
    return false;
  }));

  fake->post([](FakeBluez& bluez) {
    bluez.acquireNotify(bluez.applicationCharacteristic("notify"), FakeBluez::devicePath);
    bluez.acquireNotify(bluez.applicationCharacteristic("notify"), FakeBluez::secondDevicePath);
  });
  ASSERT_TRUE(runUntil([&] { return recorder->count("subscribe") == 2; }));
  EXPECT_EQ(recorder->subscriber->maximumUpdateValueLength(), 95u);  // the mtu option minus 5

  // Both centrals write at once: no gate is needed when notifications reach one device each.
  fake->post([](FakeBluez& bluez) {
    bluez.callApplication(bluez.applicationCharacteristic("write"), "org.bluez.GattCharacteristic1", "WriteValue",
                          std::vector<std::uint8_t>{7}, FakeBluez::secondDevicePath);
  });
  ASSERT_TRUE(runUntil([&] { return recorder->count("write") == 1; }));
  const auto second = recorder->writes.at(0)->central;
  manager->respond(recorder->writes.at(0), ble::AttResult::success);
  ASSERT_TRUE(fakeSaw("result WriteValue ok"));

  ASSERT_TRUE(manager->updateValue(Bytes{1, 2}, response, {second}));
  ASSERT_TRUE(manager->updateValue(Bytes{3}, response, {second}));
  auto heardBySecond = [&] {
    return fake->inspect<std::size_t>([](const FakeRecord& record) {
      auto it = record.channelNotifications.find(FakeBluez::secondDevicePath);
      return it == record.channelNotifications.end() ? 0 : it->second.size();
    });
  };
  // The frames leave on the drain timer; keep reading the channels until both have arrived.
  ASSERT_TRUE(runUntil([&] {
    if (heardBySecond() >= 2) return true;
    std::atomic<bool> read{false};
    fake->post([&read](FakeBluez& bluez) {
      bluez.readChannels();
      read = true;
    });
    return runUntil([&] { return read.load(); }) && heardBySecond() >= 2;
  }));
  const auto channels = fake->inspect<std::map<std::string, std::vector<std::vector<std::uint8_t>>>>(
      [](const FakeRecord& record) { return record.channelNotifications; });
  EXPECT_EQ(channels.at(FakeBluez::secondDevicePath), (std::vector<std::vector<std::uint8_t>>{{1, 2}, {3}}));
  EXPECT_FALSE(channels.contains(FakeBluez::devicePath));  // the other central heard nothing
  EXPECT_TRUE(fake->inspect<bool>([](const FakeRecord& record) { return record.notifications.empty(); }));

  // bluetoothd closing a channel is that central unsubscribing.
  fake->post([](FakeBluez& bluez) { bluez.closeChannel(FakeBluez::devicePath); });
  ASSERT_TRUE(runUntil([&] { return recorder->count("unsubscribe") == 1; }));
}

}  // namespace
}  // namespace nearby::bluez::testing
