// Our central role against the stand-in bluetoothd.

#include "bus_fixture.hpp"

#include "backends/bluez/connect_turn.hpp"

namespace nearby::bluez::testing {
namespace {

TEST_F(BluezBusTest, CentralDiscoversConnectsAndExchanges) {
  auto recorder = std::make_shared<CentralRecorder>();
  auto central = platform->makeCentralManager(recorder, {});
  ASSERT_TRUE(runUntil([&] { return central->state() == ble::ManagerState::poweredOn; }));

  central->scanForPeripherals({serviceId}, ble::ScanOptions{true});
  ASSERT_TRUE(runUntil([&] { return recorder->discovered != nullptr; }));
  const auto filter = fake->inspect<std::map<std::string, sdbus::Variant>>(
      [](const FakeRecord& record) { return record.discoveryFilter; });
  ASSERT_TRUE(filter.contains("UUIDs") && filter.contains("Transport") && filter.contains("DuplicateData"));
  EXPECT_EQ(filter.at("UUIDs").get<std::vector<std::string>>(),
            std::vector<std::string>{"8bd02d79-b379-4942-8da6-15b6f14afa20"});
  EXPECT_EQ(filter.at("Transport").get<std::string>(), "le");
  EXPECT_TRUE(filter.at("DuplicateData").get<bool>());
  EXPECT_EQ(recorder->advertisement.serviceUuids, std::vector<Uuid>{serviceId});

  auto peripheral = recorder->discovered;
  EXPECT_EQ(peripheral->identifier(), peerIdentifier("hci0", "11:22:33:44:55:66", "random"));
  peripheral->setDelegate(recorder);
  central->connect(peripheral);
  ASSERT_TRUE(runUntil([&] { return recorder->count("connect") == 1; }));
  EXPECT_EQ(peripheral->state(), ble::PeripheralState::connected);

  peripheral->discoverServices({serviceId});
  ASSERT_TRUE(runUntil([&] { return recorder->count("services") == 1; }));
  ASSERT_TRUE(peripheral->services().has_value());
  ASSERT_EQ(peripheral->services()->size(), 1u);
  auto service = peripheral->services()->front();
  EXPECT_EQ(service->uuid(), serviceId);

  peripheral->discoverCharacteristics({requestId, responseId}, service);
  ASSERT_TRUE(runUntil([&] { return recorder->count("characteristics") == 1; }));
  ASSERT_TRUE(service->characteristics().has_value());
  ASSERT_EQ(service->characteristics()->size(), 2u);
  auto request = service->characteristics()->at(0);
  auto response = service->characteristics()->at(1);
  EXPECT_EQ(request->uuid(), requestId);
  EXPECT_EQ(request->properties(), ble::property::write);
  EXPECT_EQ(response->properties(), ble::property::notify);
  EXPECT_EQ(response->service(), service);
  EXPECT_EQ(peripheral->maximumWriteValueLength(ble::WriteType::withResponse), 512u);
  EXPECT_EQ(peripheral->maximumWriteValueLength(ble::WriteType::withoutResponse), 182u);

  peripheral->setNotifyValue(true, response);
  ASSERT_TRUE(runUntil([&] { return recorder->count("notifying") == 1; }));
  EXPECT_TRUE(response->isNotifying());

  // Two writes in a row: bluetoothd gets them one after the other, each with its own answer.
  peripheral->writeValue({1, 2, 3}, request, ble::WriteType::withResponse);
  peripheral->writeValue({4, 5}, request, ble::WriteType::withResponse);
  ASSERT_TRUE(runUntil([&] { return recorder->count("written") == 2 && recorder->count("value") == 2; }));
  const auto writes = fake->inspect<std::vector<std::pair<std::vector<std::uint8_t>, std::string>>>(
      [](const FakeRecord& record) { return record.clientWrites; });
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], std::make_pair(std::vector<std::uint8_t>{1, 2, 3}, std::string("request")));
  EXPECT_EQ(writes[1].first, (std::vector<std::uint8_t>{4, 5}));
  // Each notification reaches the radio with its own value.
  EXPECT_EQ(recorder->values, (std::vector<Bytes>{{3, 2, 1}, {5, 4}}));
  EXPECT_TRUE(recorder->errors.empty()) << ::testing::PrintToString(recorder->errors);

  central->cancelPeripheralConnection(peripheral);
  ASSERT_TRUE(runUntil([&] { return recorder->count("disconnect") == 1; }));
  EXPECT_EQ(peripheral->state(), ble::PeripheralState::disconnected);
  // Our use ends at once; the link goes a moment later, as the peer's central may be about to
  // use our server over it.
  EXPECT_FALSE(fakeHasSeen("Disconnect"));
  EXPECT_TRUE(fakeSaw("Disconnect"));
  // Objects of the ended connection are refused.
  peripheral->writeValue({9}, request, ble::WriteType::withResponse);
  ASSERT_TRUE(runUntil([&] { return recorder->count("written") == 3; }));
  EXPECT_EQ(recorder->errors.size(), 1u);

  // Cancelling without a link still ends with the callback.
  central->cancelPeripheralConnection(peripheral);
  ASSERT_TRUE(runUntil([&] { return recorder->count("disconnect") == 2; }));

  central->stopScan();
  EXPECT_FALSE(central->isScanning());
  EXPECT_TRUE(fakeSaw("StopDiscovery"));
}

// Both helpers connect to each other at once: the peer's link comes up while our Connect is
// still waiting, and bluetoothd answers that call only when the link ends, or later still. It
// may even take the peer's link for ours and announce only ServicesResolved, never Connected.
TEST_F(BluezBusTest, CentralUsesThePeersLinkWhileItsConnectWaits) {
  auto recorder = std::make_shared<CentralRecorder>();
  auto peer = discoverPeer(recorder);
  auto& central = peer.first;
  auto& peripheral = peer.second;
  ASSERT_TRUE(peripheral);
  fake->post([](FakeBluez& bluez) { bluez.holdConnect(true); });
  ASSERT_TRUE(fakeSaw("hold Connect"));

  struct Case {
    const char* name;
    bool onlyServicesAnnounced;
    std::optional<std::string> lateAnswer;
  };
  const Case cases[] = {
      {"link announced, late failure", false, "org.bluez.Error.Failed"},
      {"link announced, late success", false, std::nullopt},
      {"only the services announced", true, std::nullopt},
  };
  std::size_t connects = 0;
  for (const auto& current : cases) {
    SCOPED_TRACE(current.name);
    recorder->events.clear();
    central->connect(peripheral);
    ++connects;
    ASSERT_TRUE(runUntil([&] { return fakeCalls("Connect") == connects; }));
    EXPECT_EQ(peripheral->state(), ble::PeripheralState::connecting);

    fake->post([only = current.onlyServicesAnnounced](FakeBluez& bluez) {
      if (only) {
        bluez.connectAnnouncingOnlyServices(FakeBluez::devicePath);
      } else {
        bluez.setDeviceConnected(FakeBluez::devicePath, true);
      }
    });
    ASSERT_TRUE(runUntil([&] { return recorder->count("connect") == 1; }));
    EXPECT_EQ(peripheral->state(), ble::PeripheralState::connected);
    peripheral->discoverServices({serviceId});
    ASSERT_TRUE(runUntil([&] { return recorder->count("services") == 1; }));
    ASSERT_TRUE(peripheral->services().has_value());
    EXPECT_EQ(peripheral->services()->size(), 1u);

    // The late answer changes nothing; the link going down ends the connection.
    fake->post([lateAnswer = current.lateAnswer](FakeBluez& bluez) {
      bluez.answerHeldConnects(lateAnswer);
      bluez.setDeviceConnected(FakeBluez::devicePath, false);
    });
    ASSERT_TRUE(runUntil([&] { return recorder->count("disconnect") == 1; }));
    // Discovery comes back once the attempt is over and may report the device again meanwhile.
    std::erase(recorder->events, "discover");
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"connect", "services", "disconnect"}));
    EXPECT_TRUE(recorder->errors.empty()) << ::testing::PrintToString(recorder->errors);
    EXPECT_EQ(peripheral->state(), ble::PeripheralState::disconnected);
  }
}

// Two adapters connecting to each other at once each stop advertising for their own attempt, so
// neither succeeds: the adapter with the higher address waits its turn. A link the peer makes
// meanwhile is taken without a Connect of ours; without one, the Connect goes out once the turn
// has come.
TEST_F(BluezBusTest, TheHigherAddressWaitsItsTurnAndTakesThePeersLink) {
  // Before the first manager, so that the adapter's address comes with bluetoothd's objects: a
  // change announced later could reach the central after its first attempt.
  fake->post([](FakeBluez& bluez) {
    bluez.setAdapterAddress("FF:00:00:00:00:01");
    bluez.holdConnect(true);
  });
  ASSERT_TRUE(fakeSaw("hold Connect"));
  auto recorder = std::make_shared<CentralRecorder>();
  auto peer = discoverPeer(recorder);
  auto& central = peer.first;
  auto& peripheral = peer.second;
  ASSERT_TRUE(peripheral);
  const auto connects = [&] { return fakeCalls("Connect"); };

  // The peer's link, coming up while we wait, is taken as it is.
  central->connect(peripheral);
  runFor(1.0);
  EXPECT_EQ(connects(), 0u);
  EXPECT_EQ(peripheral->state(), ble::PeripheralState::connecting);
  fake->post([](FakeBluez& bluez) { bluez.setDeviceConnected(FakeBluez::devicePath, true); });
  ASSERT_TRUE(runUntil([&] { return recorder->count("connect") == 1; }));
  runFor(connect_turn::turnWait);
  EXPECT_EQ(connects(), 0u) << "a Connect went out over a link already there";
  central->cancelPeripheralConnection(peripheral);
  fake->post([](FakeBluez& bluez) { bluez.setDeviceConnected(FakeBluez::devicePath, false); });
  ASSERT_TRUE(runUntil([&] { return recorder->count("disconnect") == 1; }));
  runFor(0.5);  // until the link's end has reached the central's objects too

  // Without a link from the peer, the Connect goes out when the turn has come; after an attempt
  // that did not reach the peer, the turn is the long one (two attempts in step with the peer's
  // would otherwise stay in step).
  const auto unansweredAttempt = [&](double turn, std::size_t attempt) {
    const auto started = std::chrono::steady_clock::now();
    central->connect(peripheral);
    ASSERT_TRUE(runUntil([&] { return connects() == attempt; }));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(waited, turn - 0.05);
    EXPECT_LT(waited, turn + 1.0);
    fake->post([](FakeBluez& bluez) { bluez.answerHeldConnects("org.bluez.Error.Failed"); });
    ASSERT_TRUE(runUntil([&] { return recorder->count("fail") == attempt; }));
  };
  unansweredAttempt(connect_turn::turnWait, 1);
  unansweredAttempt(connect_turn::longTurnWait, 2);

  // A link the peer made before we asked is taken at once: a Connect at the end of the turn would
  // meet it just as the peer drops it.
  fake->post([](FakeBluez& bluez) { bluez.setDeviceConnected(FakeBluez::devicePath, true); });
  runFor(0.5);
  const auto asked = std::chrono::steady_clock::now();
  central->connect(peripheral);
  ASSERT_TRUE(runUntil([&] { return recorder->count("connect") == 2; }));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(),
            connect_turn::turnWait / 2);
  runFor(connect_turn::turnWait);
  EXPECT_EQ(connects(), 2u) << "a Connect went out over a link already there";
}

// A link the peer already has up with its services resolved (its own attempt at us) is taken
// without a Connect by the lower address too, which never waits a turn: a Connect would meet
// that link just as the peer drops it, and bluetoothd can then count the device connected with
// no link for good.
TEST_F(BluezBusTest, ALinkThePeerAlreadyHasUpIsTakenWithoutAConnect) {
  fake->post([](FakeBluez& bluez) { bluez.holdConnect(true); });
  ASSERT_TRUE(fakeSaw("hold Connect"));
  auto recorder = std::make_shared<CentralRecorder>();
  auto [central, peripheral] = discoverPeer(recorder);
  ASSERT_TRUE(peripheral);
  fake->post([](FakeBluez& bluez) { bluez.setDeviceConnected(FakeBluez::devicePath, true); });
  runFor(0.5);  // until the link has reached the central's objects

  central->connect(peripheral);
  ASSERT_TRUE(runUntil([&] { return recorder->count("connect") == 1; }));
  runFor(0.5);
  EXPECT_EQ(fakeCalls("Connect"), 0u) << "a Connect went out over a link already there";
  EXPECT_EQ(peripheral->state(), ble::PeripheralState::connected);
}

// Once bluetoothd has resolved a peer's services it shows those as the peer's UUIDs, also after
// the link is gone: a peer whose application left while a link was up is shown without our
// service from then on. An advertisement that still comes through our discovery filter has the
// device forgotten, once, so that bluetoothd makes it anew; a device shown with our service, or
// with advertised UUIDs only, is kept.
TEST_F(BluezBusTest, APeerShownWithResolvedServicesWithoutOursIsForgottenAtItsNextAdvertisement) {
  auto recorder = std::make_shared<CentralRecorder>();
  auto [central, peripheral] = discoverPeer(recorder);
  ASSERT_TRUE(peripheral);
  const std::string ours = "8bd02d79-b379-4942-8da6-15b6f14afa20";
  const std::string genericAccess = "00001800-0000-1000-8000-00805f9b34fb";
  const std::string genericAttribute = "00001801-0000-1000-8000-00805f9b34fb";
  const auto advertisedWith = [&](std::vector<std::string> uuids) {
    fake->post([uuids = std::move(uuids)](FakeBluez& bluez) {
      bluez.setDeviceUuids(FakeBluez::devicePath, uuids);
      bluez.reportAdvertisement(FakeBluez::devicePath);
    });
    runFor(0.5);
  };

  advertisedWith({genericAccess, genericAttribute, ours});
  advertisedWith({"0000180d-0000-1000-8000-00805f9b34fb"});
  EXPECT_EQ(fakeCalls("RemoveDevice"), 0u) << "a device not shown with resolved services only was forgotten";

  advertisedWith({genericAccess, genericAttribute, "0000180a-0000-1000-8000-00805f9b34fb"});
  EXPECT_TRUE(runUntil([&] { return fakeCalls("RemoveDevice") == 1; }));
  advertisedWith({genericAccess, genericAttribute, "0000180a-0000-1000-8000-00805f9b34fb"});
  EXPECT_EQ(fakeCalls("RemoveDevice"), 1u) << "asked to forget the device twice";
}

// Service and characteristic objects that bluetoothd has not announced yet are read from it
// before they are reported (they are reported from what was announced when it is all there).
TEST_F(BluezBusTest, ObjectsNotYetAnnouncedAreReadBeforeTheyAreReported) {
  fake->post([](FakeBluez& bluez) { bluez.publishServicesOnlyOnConnect(); });
  ASSERT_TRUE(fakeSaw("services hidden"));
  auto recorder = std::make_shared<CentralRecorder>();
  auto peer = discoverPeer(recorder);
  auto& central = peer.first;
  auto& peripheral = peer.second;
  ASSERT_TRUE(peripheral);
  central->connect(peripheral);
  ASSERT_TRUE(runUntil([&] { return recorder->count("connect") == 1; }));

  peripheral->discoverServices({serviceId});
  ASSERT_TRUE(runUntil([&] { return recorder->count("services") == 1; }));
  ASSERT_TRUE(peripheral->services().has_value());
  ASSERT_EQ(peripheral->services()->size(), 1u);
  auto service = peripheral->services()->front();
  peripheral->discoverCharacteristics({requestId, responseId}, service);
  ASSERT_TRUE(runUntil([&] { return recorder->count("characteristics") == 1; }));
  ASSERT_TRUE(service->characteristics().has_value());
  EXPECT_EQ(service->characteristics()->size(), 2u);
  EXPECT_TRUE(recorder->errors.empty()) << ::testing::PrintToString(recorder->errors);
}

// The kernel connects only at a fresh advertising report, which a running discovery does not
// deliver: discovery is off while a connection attempt waits, and on again once it is over, or
// once it has waited too long.
TEST_F(BluezBusTest, DiscoveryPausesWhileAConnectionAttemptWaits) {
  auto recorder = std::make_shared<CentralRecorder>();
  auto peer = discoverPeer(recorder);
  auto& central = peer.first;
  auto& peripheral = peer.second;
  ASSERT_TRUE(peripheral);
  fake->post([](FakeBluez& bluez) { bluez.holdConnect(true); });
  ASSERT_TRUE(fakeSaw("hold Connect"));
  // Discovery calls since the latest Connect.
  auto sinceConnect = [&] {
    return fake->inspect<std::vector<std::string>>([](const FakeRecord& record) {
      std::vector<std::string> calls;
      auto connect = std::find(record.calls.rbegin(), record.calls.rend(), "Connect");
      for (auto it = connect.base(); it != record.calls.end(); ++it) {
        if (it->find("Discovery") != std::string::npos) calls.push_back(*it);
      }
      return calls;
    });
  };
  auto connectsSeen = [&] { return fakeCalls("Connect"); };

  // Connected by the peer's link.
  central->connect(peripheral);
  ASSERT_TRUE(runUntil([&] { return connectsSeen() == 1 && !sinceConnect().empty(); }));
  EXPECT_EQ(sinceConnect(), std::vector<std::string>{"StopDiscovery"});
  const auto paused = std::chrono::steady_clock::now();
  // Well short of the longest hold, and of the next restart.
  loop.context().run_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(sinceConnect(), std::vector<std::string>{"StopDiscovery"});
  fake->post([](FakeBluez& bluez) { bluez.setDeviceConnected(FakeBluez::devicePath, true); });
  ASSERT_TRUE(runUntil([&] { return recorder->count("connect") == 1; }));
  // Connected, services resolved: discovery stays off while the link is in use...
  loop.context().run_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sinceConnect(), std::vector<std::string>{"StopDiscovery"});
  // ...and comes back as soon as the link is no longer ours, well before the longest hold.
  fake->post([](FakeBluez& bluez) {
    bluez.answerHeldConnects(std::nullopt);
    bluez.setDeviceConnected(FakeBluez::devicePath, false);
  });
  ASSERT_TRUE(runUntil([&] { return recorder->count("disconnect") == 1; }));
  ASSERT_TRUE(runUntil([&] { return sinceConnect().size() == 2; }));
  // bluetoothd keeps the filter across stops: it is not sent again.
  EXPECT_EQ(sinceConnect(), (std::vector<std::string>{"StopDiscovery", "StartDiscovery"}));
  EXPECT_LT(std::chrono::steady_clock::now() - paused, std::chrono::milliseconds(3500));

  // An attempt that never gets an answer holds discovery back for a bounded time only.
  central->connect(peripheral);
  ASSERT_TRUE(runUntil([&] { return connectsSeen() == 2 && !sinceConnect().empty(); }));
  const auto heldAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil([&] { return sinceConnect().size() >= 2; }));
  const auto held = std::chrono::steady_clock::now() - heldAt;
  EXPECT_EQ(sinceConnect().back(), "StartDiscovery");
  EXPECT_GT(held, std::chrono::milliseconds(3000));
  EXPECT_EQ(peripheral->state(), ble::PeripheralState::connecting);

  // Cancelling the attempt ends it; discovery keeps running.
  central->cancelPeripheralConnection(peripheral);
  ASSERT_TRUE(runUntil([&] { return recorder->count("disconnect") == 2; }));
  EXPECT_TRUE(central->isScanning());
  EXPECT_TRUE(recorder->errors.empty()) << ::testing::PrintToString(recorder->errors);
}

// A link our central is done with is not dropped when the central goes: the peer's server may
// still be answering our last write.
TEST_F(BluezBusTest, ALinkLeftUpStaysUpWhenTheCentralGoes) {
  auto recorder = std::make_shared<CentralRecorder>();
  auto [central, peripheral] = discoverPeer(recorder);
  ASSERT_TRUE(peripheral);
  central->connect(peripheral);
  ASSERT_TRUE(runUntil([&] { return recorder->count("connect") == 1; }));
  central->cancelPeripheralConnection(peripheral);
  ASSERT_TRUE(runUntil([&] { return recorder->count("disconnect") == 1; }));
  central.reset();
  // Past the grace the link would have had while the central ran.
  loop.context().run_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(fakeHasSeen("Disconnect"));
}

// The peer's central using our server over the link keeps the link up after our central is
// done with it, and after our central has gone: bluetoothd must not drop a link under a
// request it serves.
TEST_F(BluezBusTest, ALinkOurServerServesOutlivesOurCentral) {
  auto serverRecorder = std::make_shared<PeripheralRecorder>();
  std::shared_ptr<ble::MutableCharacteristic> request, response;
  auto server = publishIdentityService(serverRecorder, request, response);
  ASSERT_EQ(serverRecorder->count("added"), 1u);

  auto recorder = std::make_shared<CentralRecorder>();
  auto [central, peripheral] = discoverPeer(recorder);
  ASSERT_TRUE(peripheral);
  central->connect(peripheral);
  ASSERT_TRUE(runUntil([&] { return recorder->count("connect") == 1; }));
  fake->post([](FakeBluez& bluez) {
    bluez.callApplication(bluez.applicationCharacteristic("write"), "org.bluez.GattCharacteristic1", "WriteValue",
                          std::vector<std::uint8_t>{0, 32, 0, 0}, FakeBluez::devicePath);
  });
  ASSERT_TRUE(runUntil([&] { return serverRecorder->count("write") == 1; }));
  server->respond(serverRecorder->writes.at(0), ble::AttResult::success);

  central->cancelPeripheralConnection(peripheral);
  ASSERT_TRUE(runUntil([&] { return recorder->count("disconnect") == 1; }));
  // Well past the grace a link gets when our server has not served it.
  loop.context().run_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(fakeHasSeen("Disconnect"));
  central.reset();
  loop.context().run_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(fakeHasSeen("Disconnect"));
  EXPECT_TRUE(recorder->errors.empty()) << ::testing::PrintToString(recorder->errors);
}

// An attempt given up before any link came up is called off in bluetoothd at once, though the
// peer's central used our server a moment ago: a Connect left pending keeps the adapter
// connecting, and so not advertising, and the peer's own attempts fail on it.
TEST_F(BluezBusTest, AnAttemptWithoutALinkIsCalledOffAtOnceAfterThePeerUsedOurServer) {
  auto serverRecorder = std::make_shared<PeripheralRecorder>();
  std::shared_ptr<ble::MutableCharacteristic> request, response;
  auto server = publishIdentityService(serverRecorder, request, response);
  ASSERT_EQ(serverRecorder->count("added"), 1u);
  fake->post([](FakeBluez& bluez) {
    bluez.callApplication(bluez.applicationCharacteristic("write"), "org.bluez.GattCharacteristic1", "WriteValue",
                          std::vector<std::uint8_t>{0, 32, 0, 0}, FakeBluez::devicePath);
  });
  ASSERT_TRUE(runUntil([&] { return serverRecorder->count("write") == 1; }));
  server->respond(serverRecorder->writes.at(0), ble::AttResult::success);

  fake->post([](FakeBluez& bluez) { bluez.holdConnect(true); });
  ASSERT_TRUE(fakeSaw("hold Connect"));
  auto recorder = std::make_shared<CentralRecorder>();
  auto [central, peripheral] = discoverPeer(recorder);
  ASSERT_TRUE(peripheral);
  central->connect(peripheral);
  ASSERT_TRUE(fakeSaw("Connect"));
  central->cancelPeripheralConnection(peripheral);
  EXPECT_TRUE(fakeSaw("Disconnect")) << "the attempt was left pending in bluetoothd";
  EXPECT_TRUE(runUntil([&] { return recorder->count("disconnect") == 1; }));
}

}  // namespace
}  // namespace nearby::bluez::testing
