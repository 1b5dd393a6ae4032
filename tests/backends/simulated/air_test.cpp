// Discovery, connections and the lifetime of hosts on the simulated air.

#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace nearby::sim {
namespace {

struct DiscoveryCase {
  const char* name;
  bool allowDuplicates;
  enum { matching, other, everything } filter;
  std::size_t discoveriesIn2Seconds;
};

class DiscoveryTest : public SimulatedAirTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTest, ReportsAdvertisementsThatPassTheScanFilter) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  auto recorder = std::make_shared<CentralRecorder>();
  auto central = clientHost.makeCentralManager(recorder, {});
  loop.runPending();
  ASSERT_EQ(central->state(), ble::ManagerState::poweredOn);

  std::vector<Uuid> filter;
  if (GetParam().filter == DiscoveryCase::matching) filter = {ids.service};
  if (GetParam().filter == DiscoveryCase::other) filter = {ids.request};
  central->scanForPeripherals(filter, {.allowDuplicates = GetParam().allowDuplicates});
  loop.advance(2.0);

  EXPECT_EQ(recorder->count("didDiscover"), GetParam().discoveriesIn2Seconds);
  for (const auto& event : recorder->events) {
    if (event.name == "didDiscover") {
      EXPECT_EQ(event.peripheral, clientHost.peripheralFor(serverHost));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scans, DiscoveryTest,
    ::testing::Values(DiscoveryCase{"DuplicatesEveryInterval", true, DiscoveryCase::matching, 4},
                      DiscoveryCase{"OncePerScanWithoutDuplicates", false, DiscoveryCase::matching, 1},
                      DiscoveryCase{"OtherServiceNotReported", true, DiscoveryCase::other, 0},
                      DiscoveryCase{"EmptyFilterSeesEveryone", true, DiscoveryCase::everything, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedAirTest, DiscoveryStopsWithAdvertisingOrScanningAndANewScanReportsAgain) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  ScriptedCentral client(loop, clientHost, ids);
  loop.runPending();
  client.manager().scanForPeripherals({ids.service}, {.allowDuplicates = false});
  loop.advance(1.0);
  EXPECT_EQ(client.events().count("didDiscover"), 1u);

  client.manager().scanForPeripherals({ids.service}, {.allowDuplicates = false});
  loop.advance(1.0);
  EXPECT_EQ(client.events().count("didDiscover"), 2u);

  server.manager().stopAdvertising();
  client.manager().scanForPeripherals({ids.service}, {.allowDuplicates = true});
  loop.advance(1.0);
  EXPECT_EQ(client.events().count("didDiscover"), 2u);
  EXPECT_FALSE(serverHost.isAdvertising());

  server.manager().startAdvertising({{ids.service}});
  client.manager().stopScan();
  loop.advance(1.0);
  EXPECT_EQ(client.events().count("didDiscover"), 2u);
  EXPECT_FALSE(clientHost.isScanning());
}

TEST_F(SimulatedAirTest, ConnectionLifecycleGivesFreshGattObjectsOnEveryConnection) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  ScriptedCentral client(loop, clientHost, ids);
  ASSERT_TRUE(client.connect(serverHost));
  auto peripheral = client.peripheral();
  auto identifier = peripheral->identifier();
  ASSERT_TRUE(client.discover());
  auto firstService = client.service();
  auto firstRequest = client.request();
  EXPECT_EQ(firstRequest->service(), firstService);
  EXPECT_EQ(firstRequest->properties(), ble::property::write);
  EXPECT_EQ(client.response()->properties(), ble::property::notify);

  client.manager().cancelPeripheralConnection(peripheral);
  EXPECT_EQ(peripheral->state(), ble::PeripheralState::disconnecting);
  ASSERT_TRUE(runUntil(loop, [&] { return client.events().count("didDisconnect") == 1; }));
  EXPECT_EQ(peripheral->state(), ble::PeripheralState::disconnected);
  EXPECT_FALSE(client.events().last("didDisconnect")->error) << "an asked-for disconnect is no error";

  client.manager().connect(peripheral);
  EXPECT_EQ(peripheral->state(), ble::PeripheralState::connecting);
  ASSERT_TRUE(runUntil(loop, [&] { return client.events().count("didConnect") == 2; }));
  EXPECT_EQ(peripheral->state(), ble::PeripheralState::connected);
  EXPECT_FALSE(peripheral->services()) << "nothing is known before discovery";
  ASSERT_TRUE(client.discover());

  EXPECT_EQ(client.peripheral(), peripheral);
  EXPECT_EQ(peripheral->identifier(), identifier);
  EXPECT_NE(client.service(), firstService);
  EXPECT_NE(client.request(), firstRequest);
  EXPECT_EQ(client.request()->uuid(), firstRequest->uuid());

  // An object of the earlier connection reaches nothing.
  EXPECT_EQ(client.write({1, 2}, {.target = firstRequest}), 0x0E);
  EXPECT_TRUE(server.writes().empty());
}

TEST_F(SimulatedAirTest, ConnectingToAHostThatDoesNotAdvertiseFails) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  ScriptedCentral client(loop, clientHost, ids);
  loop.runPending();
  client.manager().scanForPeripherals({}, {.allowDuplicates = false});
  loop.advance(1.0);
  auto peripheral = clientHost.peripheralFor(serverHost);
  ASSERT_TRUE(peripheral);

  server.manager().stopAdvertising();
  client.manager().connect(peripheral);
  loop.advance(0.1);
  EXPECT_EQ(client.events().names().back(), "didFailToConnect");
  EXPECT_EQ(peripheral->state(), ble::PeripheralState::disconnected);
  EXPECT_EQ(air.connectionCount(), 0u);
}

TEST_F(SimulatedAirTest, EveryCancellationIsAnswered) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  ScriptedCentral client(loop, clientHost, ids);
  loop.runPending();
  client.manager().scanForPeripherals({}, {.allowDuplicates = false});
  loop.advance(1.0);
  auto peripheral = clientHost.peripheralFor(serverHost);
  ASSERT_TRUE(peripheral);

  // No link at all.
  client.manager().cancelPeripheralConnection(peripheral);
  loop.runPending();
  EXPECT_EQ(client.events().names().back(), "didDisconnect");

  // While connecting: the attempt fails and the server never sees the central.
  client.manager().connect(peripheral);
  client.manager().cancelPeripheralConnection(peripheral);
  loop.advance(0.1);
  EXPECT_EQ(client.events().count("didFailToConnect"), 1u);
  EXPECT_EQ(client.events().count("didConnect"), 0u);
  EXPECT_FALSE(serverHost.centralFor(clientHost));
  EXPECT_EQ(air.connectionCount(), 0u);
}

TEST_F(SimulatedAirTest, IdentifiersAreStablePerPairOfHostsAndNewForAReturningHost) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  SimulatedHost& otherHost = air.addHost("other");
  ScriptedCentral client(loop, clientHost, ids);
  ScriptedCentral other(loop, otherHost, ids);
  ASSERT_TRUE(client.connect(serverHost));
  ASSERT_TRUE(other.connect(serverHost));
  auto seenByClient = clientHost.peripheralFor(serverHost)->identifier();
  EXPECT_NE(otherHost.peripheralFor(serverHost)->identifier(), seenByClient);

  // A later central manager of the same host still sees the same identifier.
  auto centralIdentifier = serverHost.centralFor(clientHost)->identifier();
  ScriptedCentral again(loop, clientHost, ids);
  ASSERT_TRUE(again.connect(serverHost));
  EXPECT_EQ(again.peripheral()->identifier(), seenByClient);
  EXPECT_EQ(serverHost.centralFor(clientHost)->identifier(), centralIdentifier);

  air.removeHost(serverHost);
  SimulatedHost& returned = air.addHost("server");
  ScriptedPeripheral server2(loop, returned);
  ASSERT_TRUE(server2.publish(ids));
  ASSERT_TRUE(again.connect(returned));
  EXPECT_NE(again.peripheral()->identifier(), seenByClient);
}

TEST_F(SimulatedAirTest, RemovedHostDropsItsConnectionsAndLeavesItsObjectsSafe) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  SimulatedHost& otherHost = air.addHost("other");
  ScriptedCentral client(loop, clientHost, ids);
  ScriptedCentral other(loop, otherHost, ids);
  ASSERT_TRUE(client.open(serverHost));
  ASSERT_TRUE(other.open(serverHost));

  air.removeHost(otherHost);
  loop.runPending();
  EXPECT_EQ(server.events().count("didUnsubscribe"), 1u) << "the vanished central's subscription ends";
  EXPECT_EQ(server.subscribers().size(), 1u);

  air.removeHost(serverHost);
  loop.runPending();
  auto disconnect = client.events().last("didDisconnect");
  ASSERT_NE(disconnect, nullptr);
  EXPECT_TRUE(disconnect->error);
  EXPECT_EQ(client.peripheral()->state(), ble::PeripheralState::disconnected);
  EXPECT_FALSE(client.response()->isNotifying());
  EXPECT_EQ(air.connectionCount(), 0u);

  // Objects of and on the removed hosts outlive them without reaching anything.
  EXPECT_EQ(client.write({1}), 0x0E);
  server.manager().startAdvertising({{ids.service}});
  server.manager().stopAdvertising();
  server.manager().removeAllServices();
  EXPECT_TRUE(server.manager().updateValue({1}, server.characteristic(ids.response), {}));
  other.manager().scanForPeripherals({}, {});
  other.manager().connect(other.peripheral());
  other.peripheral()->discoverServices({});
  other.peripheral()->writeValue({1}, other.request(), ble::WriteType::withResponse);
  loop.advance(1.0);
  EXPECT_EQ(other.events().count("didConnect"), 1u);
  EXPECT_EQ(client.events().count("didConnect"), 1u);
}

TEST_F(SimulatedAirTest, DroppedConnectionEndsBothSides) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  ScriptedCentral client(loop, clientHost, ids);
  ASSERT_TRUE(client.open(serverHost));

  air.dropConnections(serverHost, clientHost);
  loop.runPending();
  ASSERT_NE(client.events().last("didDisconnect"), nullptr);
  EXPECT_TRUE(client.events().last("didDisconnect")->error);
  EXPECT_EQ(server.events().count("didUnsubscribe"), 1u);
  EXPECT_FALSE(serverHost.centralFor(clientHost));

  // The host is still there: the client can come back.
  ASSERT_TRUE(client.open(serverHost));
}

TEST_F(SimulatedAirTest, ManagerDestructionEndsItsConnectionsTowardsPeers) {
  auto server = std::make_unique<ScriptedPeripheral>(loop, serverHost);
  ASSERT_TRUE(server->publish(ids));
  auto client = std::make_unique<ScriptedCentral>(loop, clientHost, ids);
  ASSERT_TRUE(client->open(serverHost));

  auto subscriptionEnded = [&] { return server->events().count("didUnsubscribe") == 1; };
  auto peripheral = client->peripheral();
  client.reset();
  EXPECT_EQ(peripheral->state(), ble::PeripheralState::disconnected);
  EXPECT_TRUE(runUntil(loop, subscriptionEnded));

  ScriptedCentral next(loop, clientHost, ids);
  ASSERT_TRUE(next.open(serverHost));
  server.reset();
  EXPECT_TRUE(runUntil(loop, [&] { return next.events().count("didDisconnect") == 1; }));
  EXPECT_EQ(air.connectionCount(), 0u);
}

TEST_F(SimulatedAirTest, CentralPowerLossDropsConnectionsAndScanning) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  ScriptedCentral client(loop, clientHost, ids);
  ASSERT_TRUE(client.open(serverHost));
  client.manager().scanForPeripherals({ids.service}, {.allowDuplicates = true});

  clientHost.setCentralState(ble::ManagerState::poweredOff);
  EXPECT_EQ(client.manager().state(), ble::ManagerState::poweredOff);
  EXPECT_FALSE(client.manager().isScanning());
  EXPECT_EQ(client.peripheral()->state(), ble::PeripheralState::disconnected);
  loop.advance(0.1);
  auto names = client.events().names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "didUpdateState"), 2);
  EXPECT_EQ(client.events().count("didDisconnect"), 1u);
  EXPECT_EQ(server.events().count("didUnsubscribe"), 1u);

  client.manager().scanForPeripherals({ids.service}, {.allowDuplicates = true});
  EXPECT_FALSE(client.manager().isScanning()) << "no scanning while powered off";
  clientHost.setCentralState(ble::ManagerState::poweredOn);
  loop.runPending();
  EXPECT_EQ(client.events().last("didUpdateState")->state, ble::ManagerState::poweredOn);
  ASSERT_TRUE(client.open(serverHost));
}

TEST_F(SimulatedAirTest, PeripheralPowerLossWithdrawsServicesAdvertisingAndLinks) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  ScriptedCentral client(loop, clientHost, ids);
  ASSERT_TRUE(client.open(serverHost));

  serverHost.setPeripheralState(ble::ManagerState::resetting);
  EXPECT_FALSE(server.manager().isAdvertising());
  loop.advance(0.1);
  EXPECT_EQ(server.events().last("didUpdateState")->state, ble::ManagerState::resetting);
  EXPECT_TRUE(client.events().last("didDisconnect")->error);

  // Back on: nothing is published until the owner adds it again.
  serverHost.setPeripheralState(ble::ManagerState::poweredOn);
  server.manager().startAdvertising({{ids.service}});
  ASSERT_TRUE(client.connect(serverHost));
  EXPECT_FALSE(client.discover());
  EXPECT_TRUE(client.peripheral()->services()->empty());
}

TEST_F(SimulatedAirTest, ManagersStartUnknownAndReportTheHostStateOnce) {
  serverHost.setPeripheralState(ble::ManagerState::unauthorized);
  clientHost.setCentralState(ble::ManagerState::unsupported);
  ScriptedPeripheral server(loop, serverHost);
  ScriptedCentral client(loop, clientHost, ids);
  EXPECT_EQ(server.manager().state(), ble::ManagerState::unknown);
  EXPECT_EQ(client.manager().state(), ble::ManagerState::unknown);
  // A change before the first report is carried by that report.
  clientHost.setCentralState(ble::ManagerState::poweredOff);
  loop.runPending();
  EXPECT_EQ(server.events().names(), std::vector<std::string>{"didUpdateState"});
  EXPECT_EQ(client.events().names(), std::vector<std::string>{"didUpdateState"});
  EXPECT_EQ(server.manager().state(), ble::ManagerState::unauthorized);
  EXPECT_EQ(client.manager().state(), ble::ManagerState::poweredOff);

  clientHost.setCentralState(ble::ManagerState::poweredOff);
  loop.runPending();
  EXPECT_EQ(client.events().count("didUpdateState"), 1u) << "no report without a change";
}

TEST_F(SimulatedAirTest, ANewManagerRetiresThePreviousOne) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  ScriptedCentral first(loop, clientHost, ids);
  ASSERT_TRUE(first.open(serverHost));
  ScriptedCentral second(loop, clientHost, ids);
  EXPECT_EQ(first.peripheral()->state(), ble::PeripheralState::disconnected);
  EXPECT_TRUE(runUntil(loop, [&] { return server.events().count("didUnsubscribe") == 1; }));
  ASSERT_TRUE(second.open(serverHost));
  EXPECT_NE(second.peripheral(), first.peripheral());
}

}  // namespace
}  // namespace nearby::sim
