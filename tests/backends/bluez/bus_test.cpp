// The backend against a stand-in for bluetoothd on a private bus: the D-Bus calls, their
// arguments and the callbacks they turn into.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "backends/bluez/bluez_mapping.hpp"
#include "backends/bluez/bluez_platform.hpp"
#include "backends/bluez/connect_turn.hpp"
#include "fake_bluez.hpp"

namespace nearby::bluez {
namespace {

using testing::FakeBluez;
using testing::FakeRecord;
using testing::PrivateBus;

const Uuid serviceId = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA20");
const Uuid requestId = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA21");
const Uuid responseId = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA22");

class CentralRecorder final : public ble::CentralManagerDelegate, public ble::PeripheralDelegate {
 public:
  std::vector<std::string> events;
  std::shared_ptr<ble::Peripheral> discovered;
  ble::AdvertisementData advertisement;
  std::vector<std::string> errors;
  std::vector<Bytes> values;

  void didUpdateState(ble::CentralManager&) override { events.push_back("state"); }
  void didDiscover(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral,
                   const ble::AdvertisementData& data, int) override {
    events.push_back("discover");
    discovered = peripheral;
    advertisement = data;
  }
  void didConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>&) override {
    events.push_back("connect");
  }
  void didFailToConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>&,
                        const ble::OptionalError&) override {
    events.push_back("fail");
  }
  void didDisconnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>&,
                     const ble::OptionalError&) override {
    events.push_back("disconnect");
  }
  void didDiscoverServices(const std::shared_ptr<ble::Peripheral>&, const ble::OptionalError& error) override {
    note("services", error);
  }
  void didDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>&, const std::shared_ptr<ble::Service>&,
                                  const ble::OptionalError& error) override {
    note("characteristics", error);
  }
  void didUpdateNotificationState(const std::shared_ptr<ble::Peripheral>&, const std::shared_ptr<ble::Characteristic>&,
                                  const ble::OptionalError& error) override {
    note("notifying", error);
  }
  void didWriteValue(const std::shared_ptr<ble::Peripheral>&, const std::shared_ptr<ble::Characteristic>&,
                     const ble::OptionalError& error) override {
    note("written", error);
  }
  void didUpdateValue(const std::shared_ptr<ble::Peripheral>&, const std::shared_ptr<ble::Characteristic>& characteristic,
                      const ble::OptionalError& error) override {
    note("value", error);
    values.push_back(characteristic->value().value_or(Bytes{}));
  }
  void didModifyServices(const std::shared_ptr<ble::Peripheral>&, const std::vector<std::shared_ptr<ble::Service>>&) override {
    events.push_back("modified");
  }

  std::size_t count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }

 private:
  void note(const std::string& event, const ble::OptionalError& error) {
    events.push_back(event);
    if (error) errors.push_back(event + ": " + error->message);
  }
};

class PeripheralRecorder final : public ble::PeripheralManagerDelegate {
 public:
  std::vector<std::string> events;
  std::vector<std::shared_ptr<ble::AttRequest>> writes;
  std::shared_ptr<ble::Central> subscriber;
  ble::OptionalError addError;

  void didUpdateState(ble::PeripheralManager&) override { events.push_back("state"); }
  void didAddService(ble::PeripheralManager&, const std::shared_ptr<ble::MutableService>&,
                     const ble::OptionalError& error) override {
    events.push_back("added");
    addError = error;
  }
  void didSubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>& central,
                    const std::shared_ptr<ble::MutableCharacteristic>&) override {
    events.push_back("subscribe");
    subscriber = central;
  }
  void didUnsubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>&,
                      const std::shared_ptr<ble::MutableCharacteristic>&) override {
    events.push_back("unsubscribe");
  }
  void didReceiveWriteRequests(ble::PeripheralManager&, const std::vector<std::shared_ptr<ble::AttRequest>>& requests) override {
    events.push_back("write");
    writes.insert(writes.end(), requests.begin(), requests.end());
  }
  void isReadyToUpdateSubscribers(ble::PeripheralManager&) override { events.push_back("ready"); }

  std::size_t count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }
};

class BluezBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    fake = std::make_unique<FakeBluez>(bus.address(), "usb:v1D6Bp0246d0542");
    platform = makeBluezPlatform(loop, BluezOptions{"", bus.address()});
  }

  // Runs the loop until the condition holds; false after a generous limit.
  bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop.context().run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // A scanning central that has discovered the fake's peer, with `recorder` as the peer's delegate.
  std::pair<std::unique_ptr<ble::CentralManager>, std::shared_ptr<ble::Peripheral>> discoverPeer(
      const std::shared_ptr<CentralRecorder>& recorder) {
    auto central = platform->makeCentralManager(recorder, {});
    EXPECT_TRUE(runUntil([&] { return central->state() == ble::ManagerState::poweredOn; }));
    central->scanForPeripherals({serviceId}, ble::ScanOptions{true});
    EXPECT_TRUE(runUntil([&] { return recorder->discovered != nullptr; }));
    auto peripheral = recorder->discovered;
    if (peripheral) peripheral->setDelegate(recorder);
    return {std::move(central), std::move(peripheral)};
  }

  // A powered peripheral manager that has published the identity service, with `recorder` as
  // its delegate.
  std::unique_ptr<ble::PeripheralManager> publishIdentityService(
      const std::shared_ptr<PeripheralRecorder>& recorder, std::shared_ptr<ble::MutableCharacteristic>& request,
      std::shared_ptr<ble::MutableCharacteristic>& response);

  // Whether the fake has seen the call by now; fakeSaw waits for it.
  bool fakeHasSeen(const std::string& call) {
    return fake->inspect<bool>([&](const FakeRecord& record) {
      return std::find(record.calls.begin(), record.calls.end(), call) != record.calls.end();
    });
  }
  bool fakeSaw(const std::string& call) {
    return runUntil([&] { return fakeHasSeen(call); });
  }
  // How many times the fake has seen the call by now.
  std::size_t fakeCalls(const std::string& call) {
    return fake->inspect<std::size_t>(
        [&](const FakeRecord& record) { return std::count(record.calls.begin(), record.calls.end(), call); });
  }

  PrivateBus bus;
  std::unique_ptr<FakeBluez> fake;
  AsioLoop loop;
  std::unique_ptr<ble::Platform> platform;
};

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
  auto recorder = std::make_shared<CentralRecorder>();
  auto peer = discoverPeer(recorder);
  auto& central = peer.first;
  auto& peripheral = peer.second;
  ASSERT_TRUE(peripheral);
  fake->post([](FakeBluez& bluez) {
    bluez.setAdapterAddress("FF:00:00:00:00:01");
    bluez.holdConnect(true);
  });
  ASSERT_TRUE(fakeSaw("hold Connect"));
  const auto connects = [&] { return fakeCalls("Connect"); };
  const auto runFor = [&](double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) loop.context().run_for(std::chrono::milliseconds(5));
  };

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

  // Without a link from the peer, the Connect goes out when the turn has come.
  const auto started = std::chrono::steady_clock::now();
  central->connect(peripheral);
  ASSERT_TRUE(runUntil([&] { return connects() == 1; }));
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
            connect_turn::turnWait - 0.05);
  fake->post([](FakeBluez& bluez) { bluez.answerHeldConnects("org.bluez.Error.Failed"); });
  ASSERT_TRUE(runUntil([&] { return recorder->count("fail") == 1; }));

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
  EXPECT_EQ(connects(), 1u) << "a Connect went out over a link already there";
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

std::shared_ptr<ble::MutableService> identityService(std::shared_ptr<ble::MutableCharacteristic>& request,
                                                     std::shared_ptr<ble::MutableCharacteristic>& response) {
  request = std::make_shared<ble::MutableCharacteristic>(requestId, ble::property::write, ble::permission::writeable);
  response = std::make_shared<ble::MutableCharacteristic>(responseId, ble::property::notify, ble::permission::readable);
  auto service = std::make_shared<ble::MutableService>(serviceId, true);
  service->setCharacteristics({request, response});
  return service;
}

std::unique_ptr<ble::PeripheralManager> BluezBusTest::publishIdentityService(
    const std::shared_ptr<PeripheralRecorder>& recorder, std::shared_ptr<ble::MutableCharacteristic>& request,
    std::shared_ptr<ble::MutableCharacteristic>& response) {
  auto manager = platform->makePeripheralManager(recorder, {});
  EXPECT_TRUE(runUntil([&] { return manager->state() == ble::ManagerState::poweredOn; }));
  manager->addService(identityService(request, response));
  EXPECT_TRUE(runUntil([&] { return recorder->count("added") == 1; }));
  return manager;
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
  EXPECT_EQ(write->central->maximumUpdateValueLength(), 182u);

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
  EXPECT_EQ(fake->inspect<std::vector<std::uint8_t>>(
                [](const FakeRecord& record) { return record.notifications.back(); }),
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

TEST_F(BluezBusTest, FollowsBluetoothdLeavingAndComingBack) {
  auto centralRecorder = std::make_shared<CentralRecorder>();
  auto peripheralRecorder = std::make_shared<PeripheralRecorder>();
  auto central = platform->makeCentralManager(centralRecorder, {});
  auto manager = platform->makePeripheralManager(peripheralRecorder, {});
  ASSERT_TRUE(runUntil([&] {
    return central->state() == ble::ManagerState::poweredOn && manager->state() == ble::ManagerState::poweredOn;
  }));
  std::shared_ptr<ble::MutableCharacteristic> request, response;
  manager->addService(identityService(request, response));
  ASSERT_TRUE(runUntil([&] { return peripheralRecorder->count("added") == 1; }));

  fake->post([](FakeBluez& bluez) { bluez.leaveBus(); });
  ASSERT_TRUE(runUntil([&] {
    return central->state() == ble::ManagerState::unknown && manager->state() == ble::ManagerState::unknown;
  }));

  fake->post([](FakeBluez& bluez) { bluez.joinBus(); });
  ASSERT_TRUE(runUntil([&] {
    return central->state() == ble::ManagerState::poweredOn && manager->state() == ble::ManagerState::poweredOn;
  }));
  // The service added before is registered again with the new bluetoothd, without a second callback.
  ASSERT_TRUE(runUntil(
      [&] { return fake->inspect<int>([](const FakeRecord& record) { return record.registrations; }) == 2; }));
  EXPECT_EQ(peripheralRecorder->count("added"), 1u);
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
  EXPECT_EQ(recorder->subscriber->maximumUpdateValueLength(), 97u);  // the mtu option minus 3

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
  EXPECT_EQ(channels.at(FakeBluez::secondDevicePath),
            (std::vector<std::vector<std::uint8_t>>{{1, 2}, {3}}));
  EXPECT_FALSE(channels.contains(FakeBluez::devicePath));  // the other central heard nothing
  EXPECT_TRUE(fake->inspect<bool>([](const FakeRecord& record) { return record.notifications.empty(); }));

  // bluetoothd closing a channel is that central unsubscribing.
  fake->post([](FakeBluez& bluez) { bluez.closeChannel(FakeBluez::devicePath); });
  ASSERT_TRUE(runUntil([&] { return recorder->count("unsubscribe") == 1; }));
}

TEST(BluezWithoutBluetoothd, ManagersReportUnknownAndRefuseServices) {
  PrivateBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
  AsioLoop loop;
  auto platform = makeBluezPlatform(loop, BluezOptions{"", bus.address()});
  auto recorder = std::make_shared<PeripheralRecorder>();
  auto manager = platform->makePeripheralManager(recorder, {});
  std::shared_ptr<ble::MutableCharacteristic> request, response;
  manager->addService(identityService(request, response));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (recorder->count("added") == 0 && std::chrono::steady_clock::now() < deadline) {
    loop.context().run_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(manager->state(), ble::ManagerState::unknown);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"state", "added"}));
  EXPECT_TRUE(recorder->addError.has_value());
}

}  // namespace
}  // namespace nearby::bluez
