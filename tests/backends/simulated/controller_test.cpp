// What the simulated air keeps of a real controller: a peripheral takes one new connection per
// advertising event, a central sets up one connection at a time, and a controller that holds all
// the links it can neither advertises nor connects.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

namespace nearby::sim {
namespace {

// When each connection attempt went on the air and when its peripheral answered.
class AttemptLog final : public AirObserver {
 public:
  explicit AttemptLog(const MainLoop& loop) : loop_(loop) {}
  void connecting(ConnectionId id, const HostAddress& central, const HostAddress& peripheral) override {
    attempts[id] = {central, peripheral, loop_.uptime(), 0, false};
  }
  void established(ConnectionId id, bool accepted) override {
    attempts[id].answeredAt = loop_.uptime();
    attempts[id].accepted = accepted;
  }

  struct Attempt {
    HostAddress central;
    HostAddress peripheral;
    double startedAt = 0;
    double answeredAt = 0;
    bool accepted = false;
  };
  std::map<ConnectionId, Attempt> attempts;

 private:
  const MainLoop& loop_;
};

class ControllerTest : public SimulatedAirTest {
 protected:
  ControllerTest() { air.setObserver(&log); }
  ~ControllerTest() override { air.setObserver(nullptr); }

  // A central on its own host that has discovered every published server.
  ScriptedCentral& addScanningClient(const std::vector<SimulatedHost*>& servers) {
    auto& host = air.addHost("client" + std::to_string(clients.size()));
    clientHosts.push_back(&host);
    auto& client = *clients.emplace_back(std::make_unique<ScriptedCentral>(loop, host, ids));
    loop.runPending();
    client.manager().scanForPeripherals({ids.service}, {.allowDuplicates = true});
    EXPECT_TRUE(runUntil(
        loop,
        [&] {
          for (auto* server : servers) {
            if (!host.peripheralFor(*server)) return false;
          }
          return true;
        },
        2.0));
    return client;
  }

  AttemptLog log{loop};
  std::vector<std::unique_ptr<ScriptedCentral>> clients;
  std::vector<SimulatedHost*> clientHosts;
};

TEST_F(ControllerTest, APeripheralTakesOneNewConnectionPerAdvertisingEvent) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  for (int n = 0; n < 3; ++n) addScanningClient({&serverHost});
  // All three ask in the same instant.
  for (std::size_t n = 0; n < clients.size(); ++n) {
    clients[n]->manager().connect(clientHosts[n]->peripheralFor(serverHost));
  }
  loop.advance(0.2);

  std::vector<double> answers;
  for (const auto& [id, attempt] : log.attempts) {
    EXPECT_TRUE(attempt.accepted);
    answers.push_back(attempt.answeredAt);
  }
  ASSERT_EQ(answers.size(), 3u);
  std::sort(answers.begin(), answers.end());
  // Without advDelay the events follow one latency apart; the first answers after one latency.
  EXPECT_NEAR(answers[0] - log.attempts.begin()->second.startedAt, air.latency(), 1e-9);
  EXPECT_GE(answers[1] - answers[0], air.latency() - 1e-9);
  EXPECT_GE(answers[2] - answers[1], air.latency() - 1e-9);
  for (auto& client : clients) EXPECT_EQ(client->events().count("didConnect"), 1u);
}

TEST_F(ControllerTest, ACentralSetsUpOneConnectionAtATime) {
  ScriptedPeripheral first(loop, serverHost);
  ASSERT_TRUE(first.publish(ids));
  auto& otherHost = air.addHost("other server");
  ScriptedPeripheral second(loop, otherHost);
  ASSERT_TRUE(second.publish(ids));
  auto& client = addScanningClient({&serverHost, &otherHost});
  auto& host = *clientHosts[0];

  client.manager().connect(host.peripheralFor(serverHost));
  client.manager().connect(host.peripheralFor(otherHost));
  // Both wait as connecting; only one is on the air.
  EXPECT_EQ(host.peripheralFor(otherHost)->state(), ble::PeripheralState::connecting);
  EXPECT_EQ(log.attempts.size(), 1u);
  loop.advance(0.2);

  ASSERT_EQ(log.attempts.size(), 2u);
  const auto& [firstId, firstAttempt] = *log.attempts.begin();
  const auto& [secondId, secondAttempt] = *log.attempts.rbegin();
  EXPECT_EQ(firstAttempt.peripheral, serverHost.address());
  EXPECT_EQ(secondAttempt.peripheral, otherHost.address());
  EXPECT_GE(secondAttempt.startedAt, firstAttempt.answeredAt);
  EXPECT_EQ(client.events().count("didConnect"), 2u);

  // A queued attempt that is cancelled never goes on the air, and the one after it does.
  client.manager().cancelPeripheralConnection(host.peripheralFor(serverHost));
  client.manager().cancelPeripheralConnection(host.peripheralFor(otherHost));
  loop.advance(0.2);
  auto& third = air.addHost("third server");
  ScriptedPeripheral thirdServer(loop, third);
  ASSERT_TRUE(thirdServer.publish(ids));
  client.manager().scanForPeripherals({ids.service}, {.allowDuplicates = true});
  ASSERT_TRUE(runUntil(
      loop, [&] { return host.peripheralFor(third) != nullptr; }, 2.0));
  client.manager().connect(host.peripheralFor(serverHost));
  client.manager().connect(host.peripheralFor(otherHost));
  client.manager().connect(host.peripheralFor(third));
  client.manager().cancelPeripheralConnection(host.peripheralFor(otherHost));
  loop.advance(0.2);
  EXPECT_EQ(log.attempts.size(), 4u);
  EXPECT_EQ(log.attempts.rbegin()->second.peripheral, third.address());
  EXPECT_EQ(host.peripheralFor(third)->state(), ble::PeripheralState::connected);
  EXPECT_EQ(host.peripheralFor(otherHost)->state(), ble::PeripheralState::disconnected);
}

TEST_F(ControllerTest, AControllerWithoutALinkLeftNeitherAdvertisesNorConnects) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  serverHost.setControllerLimits({.connections = 1});
  auto& first = addScanningClient({&serverHost});
  auto& second = addScanningClient({&serverHost});
  auto& firstHost = *clientHosts[0];
  auto& secondHost = *clientHosts[1];

  first.manager().connect(firstHost.peripheralFor(serverHost));
  loop.advance(0.1);
  ASSERT_EQ(firstHost.peripheralFor(serverHost)->state(), ble::PeripheralState::connected);

  // The server is silent while full, and whoever asks anyway is turned away.
  auto heard = second.events().count("didDiscover");
  loop.advance(2.0);
  EXPECT_EQ(second.events().count("didDiscover"), heard);
  second.manager().connect(secondHost.peripheralFor(serverHost));
  loop.advance(0.1);
  EXPECT_EQ(second.events().count("didFailToConnect"), 1u);

  // Once the link ends it advertises and connects again.
  first.manager().cancelPeripheralConnection(firstHost.peripheralFor(serverHost));
  loop.advance(1.0);
  EXPECT_GT(second.events().count("didDiscover"), heard);
  second.manager().connect(secondHost.peripheralFor(serverHost));
  loop.advance(0.1);
  EXPECT_EQ(secondHost.peripheralFor(serverHost)->state(), ble::PeripheralState::connected);

  // A central without a link left fails at once, before anything goes on the air.
  secondHost.setControllerLimits({.connections = 1});
  auto& otherServerHost = air.addHost("other server");
  ScriptedPeripheral otherServer(loop, otherServerHost);
  ASSERT_TRUE(otherServer.publish(ids));
  ASSERT_TRUE(runUntil(
      loop, [&] { return secondHost.peripheralFor(otherServerHost) != nullptr; }, 2.0));
  auto attempts = log.attempts.size();
  second.manager().connect(secondHost.peripheralFor(otherServerHost));
  loop.runPending();
  EXPECT_EQ(second.events().count("didFailToConnect"), 2u);
  EXPECT_EQ(log.attempts.size(), attempts);
}

}  // namespace
}  // namespace nearby::sim
