// Callback delivery: delegates looked up when a callback runs, objects outliving the model, and
// the model on a real loop.

#include <gtest/gtest.h>

#include <tuple>

#include "loop/asio_loop.hpp"
#include "sim_fixture.hpp"

namespace nearby::sim {
namespace {

enum class Role { centralManager, peripheral, peripheralManager };
enum class Change { cleared, destroyed, replaced };
// When the delegate changes: while the operation is still on the air, or once its callback is
// already queued on the loop.
enum class Moment { onTheAir, queued };

class DelegateLookupTest : public SimulatedAirTest,
                           public ::testing::WithParamInterface<std::tuple<Role, Change, Moment>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.publish(ids));
    ASSERT_TRUE(client.open(serverHost));
  }

  // Starts an operation whose callback is on its way at the chosen moment when this returns;
  // names that callback.
  const char* startOperation() {
    bool queued = std::get<Moment>(GetParam()) == Moment::queued;
    const char* callback = nullptr;
    switch (std::get<Role>(GetParam())) {
      case Role::centralManager:
        // Without a link the answer is queued at once.
        if (queued) client.disconnect();
        client.manager().cancelPeripheralConnection(client.peripheral());
        callback = "didDisconnect";
        break;
      case Role::peripheral:
        if (queued) clientHost.setFault(SimOperation::writeValue, SimFault::failNext);
        client.send({1});
        callback = "didWriteValue";
        break;
      case Role::peripheralManager:
        if (queued) {
          server.manager().addService(ScriptedPeripheral::identityService(ids));
          callback = "didAddService";
        } else {
          client.send({1});
          callback = "didReceiveWriteRequests";
        }
        break;
    }
    if (!queued) loop.advance(0.005);
    return callback;
  }

  template <class Delegate>
  void change(const std::function<void(std::shared_ptr<Delegate>)>& setDelegate,
              std::shared_ptr<Delegate> replacement) {
    switch (std::get<Change>(GetParam())) {
      case Change::cleared: setDelegate(nullptr); break;
      case Change::destroyed: {
        auto doomed = std::make_shared<Delegate>();
        setDelegate(doomed);
        break;
      }
      case Change::replaced: setDelegate(std::move(replacement)); break;
    }
  }

  ScriptedPeripheral server{loop, serverHost};
  ScriptedCentral client{loop, clientHost, ids};
};

TEST_P(DelegateLookupTest, OnlyTheDelegateInPlaceWhenTheCallbackRunsGetsIt) {
  auto centralReplacement = std::make_shared<CentralRecorder>();
  auto peripheralReplacement = std::make_shared<PeripheralRecorder>();
  auto role = std::get<Role>(GetParam());
  bool serverSide = role == Role::peripheralManager;
  const char* callback = startOperation();

  auto original = [&] { return serverSide ? server.events().count(callback) : client.events().count(callback); };
  auto replacement = [&] {
    return serverSide ? peripheralReplacement->count(callback) : centralReplacement->count(callback);
  };
  auto before = original();
  switch (role) {
    case Role::centralManager:
      change<CentralRecorder>([&](auto delegate) { client.manager().setDelegate(delegate); }, centralReplacement);
      break;
    case Role::peripheral:
      change<CentralRecorder>([&](auto delegate) { client.peripheral()->setDelegate(delegate); }, centralReplacement);
      break;
    case Role::peripheralManager:
      change<PeripheralRecorder>([&](auto delegate) { server.manager().setDelegate(delegate); }, peripheralReplacement);
      break;
  }
  loop.advance(1.0);

  EXPECT_EQ(original(), before);
  EXPECT_EQ(replacement(), std::get<Change>(GetParam()) == Change::replaced ? 1u : 0u);
}

std::string lookupCaseName(const ::testing::TestParamInfo<DelegateLookupTest::ParamType>& info) {
  static const char* roles[] = {"CentralManager", "Peripheral", "PeripheralManager"};
  static const char* changes[] = {"Cleared", "Destroyed", "Replaced"};
  static const char* moments[] = {"OnTheAir", "Queued"};
  auto [role, change, moment] = info.param;
  return std::string(roles[static_cast<int>(role)]) + changes[static_cast<int>(change)] +
         moments[static_cast<int>(moment)];
}

INSTANTIATE_TEST_SUITE_P(Delegates, DelegateLookupTest,
                         ::testing::Combine(::testing::Values(Role::centralManager, Role::peripheral,
                                                              Role::peripheralManager),
                                            ::testing::Values(Change::cleared, Change::destroyed, Change::replaced),
                                            ::testing::Values(Moment::onTheAir, Moment::queued)),
                         lookupCaseName);

TEST_F(SimulatedAirTest, CallbacksOfADestroyedManagerAreDropped) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  auto recorder = std::make_shared<CentralRecorder>();
  auto central = clientHost.makeCentralManager(recorder, {});
  central.reset();
  loop.advance(1.0);
  EXPECT_TRUE(recorder->events.empty()) << "not even the first state report";
}

TEST(SimulatedObjectsTest, ObjectsOutliveTheirAirHostsAndManagers) {
  ManualLoop loop;
  IdentityUuids ids = testIds();
  auto air = std::make_unique<SimulatedAir>(loop);
  SimulatedHost& serverHost = air->addHost("server");
  SimulatedHost& clientHost = air->addHost("client");
  ScriptedPeripheral server(loop, serverHost);
  auto client = std::make_unique<ScriptedCentral>(loop, clientHost, ids);
  ASSERT_TRUE(server.publish(ids));
  ASSERT_TRUE(client->open(serverHost));
  ASSERT_EQ(client->write({1}), 0);
  auto request = server.writes().front();
  auto peripheral = client->peripheral();
  auto service = client->service();
  auto characteristic = client->request();

  air.reset();
  loop.advance(1.0);

  // Everything handed out stays safe to use and reaches nothing.
  EXPECT_EQ(peripheral->state(), ble::PeripheralState::disconnected);
  peripheral->discoverServices({});
  peripheral->discoverCharacteristics({}, service);
  peripheral->setNotifyValue(true, client->response());
  peripheral->writeValue({2}, characteristic, ble::WriteType::withResponse);
  client->manager().scanForPeripherals({}, {});
  client->manager().connect(peripheral);
  client->manager().cancelPeripheralConnection(peripheral);
  server.manager().respond(request, ble::AttResult::success);
  server.manager().addService(ScriptedPeripheral::identityService(ids));
  server.manager().startAdvertising({{ids.service}});
  EXPECT_TRUE(server.manager().updateValue({1}, request->characteristic, {request->central}));
  loop.advance(1.0);
  EXPECT_FALSE(client->manager().isScanning());
  EXPECT_EQ(client->events().count("didConnect"), 1u);

  // And they outlive the manager that made them.
  client.reset();
  EXPECT_EQ(characteristic->service(), service);
  peripheral->discoverServices({});
  peripheral->writeValue({3}, characteristic, ble::WriteType::withResponse);
  loop.advance(1.0);
  service.reset();
  peripheral.reset();
  EXPECT_EQ(characteristic->service(), nullptr) << "a characteristic does not keep its service alive";
}

// The model assumes no virtual time: one exchange end to end on the process's real loop.
TEST(SimulatedAsioTest, ExchangeRunsOnTheRealLoop) {
  AsioLoop loop;
  SimulatedAir air(loop);
  air.setLatency(0.001);
  air.setAdvertisingInterval(0.01);
  auto serviceId = testIds().service;
  auto characteristicId = testIds().request;
  auto characteristic = std::make_shared<ble::MutableCharacteristic>(
      characteristicId, ble::property::write | ble::property::notify, ble::permission::writeable);
  auto service = std::make_shared<ble::MutableService>(serviceId, true);
  service->setCharacteristics({characteristic});

  auto serverEvents = std::make_shared<PeripheralRecorder>();
  serverEvents->react = [&](ble::PeripheralManager& manager, const PeripheralEvent& event) {
    if (event.name == "didUpdateState") manager.addService(service);
    if (event.name == "didAddService") manager.startAdvertising({{serviceId}});
    if (event.name == "didReceiveWriteRequests") {
      manager.respond(event.requests.front(), ble::AttResult::success);
      auto echo = *event.requests.front()->value;
      echo.push_back(0xEE);
      manager.updateValue(echo, characteristic, {event.requests.front()->central});
    }
  };
  auto server = air.addHost("server").makePeripheralManager(serverEvents, {});

  std::unique_ptr<ble::CentralManager> client;
  auto clientEvents = std::make_shared<CentralRecorder>();
  clientEvents->react = [&](const CentralEvent& event) {
    const auto& peripheral = event.peripheral;
    if (event.name == "didUpdateState") client->scanForPeripherals({serviceId}, {});
    if (event.name == "didDiscover") {
      client->stopScan();
      peripheral->setDelegate(clientEvents);
      client->connect(peripheral);
    }
    if (event.name == "didConnect") peripheral->discoverServices({serviceId});
    if (event.name == "didDiscoverServices") peripheral->discoverCharacteristics({}, peripheral->services()->front());
    if (event.name == "didDiscoverCharacteristics") {
      peripheral->setNotifyValue(true, event.service->characteristics()->front());
    }
    if (event.name == "didUpdateNotificationState") {
      peripheral->writeValue({0x01, 0x02}, event.characteristic, ble::WriteType::withResponse);
    }
    if (event.name == "didUpdateValue") loop.stop();
  };
  client = air.addHost("client").makeCentralManager(clientEvents, {});
  auto giveUp = loop.startTimer(10.0, false, [&] { loop.stop(); });
  loop.run();

  ASSERT_NE(clientEvents->last("didUpdateValue"), nullptr);
  EXPECT_EQ(clientEvents->last("didUpdateValue")->value, (Bytes{0x01, 0x02, 0xEE}));
  EXPECT_FALSE(clientEvents->last("didWriteValue")->error);
}

}  // namespace
}  // namespace nearby::sim
