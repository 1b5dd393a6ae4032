// Peer discovery and links: which discoveries make records and connection attempts, the table
// limits, the attempt interval and what becomes of a link when its connection fails or drops.

#include <set>

#include "client_fixture.hpp"

namespace nearby {
namespace {

using sim::SimFault;
using sim::SimOperation;

bool isCanonicalUuidText(const std::string& text) {
  auto parsed = Uuid::parse(text);
  return parsed && parsed->text() == text;
}

std::set<std::string> deviceIdsOf(const std::vector<EmittedEvent>& events) {
  std::set<std::string> ids;
  for (const auto& event : events) ids.insert(event.fields.at("deviceId").get<std::string>());
  return ids;
}

// ---- Which discoveries count --------------------------------------------------------------------

enum class RadioCondition { scanning, advertisingOnly, peripheralRoleOff, closed };

struct DiscoveryCase {
  const char* name;
  RadioCondition condition;
  std::size_t devices;
  std::size_t attempts;
};

class DiscoveryConditionTest : public ClientRadioTest, public testing::WithParamInterface<DiscoveryCase> {};

// The callback is handed over directly: the simulated stack stops scanning together with the radio,
// so only a report already under way could reach a radio in these conditions.
TEST_P(DiscoveryConditionTest, ADiscoveryCountsOnlyWhileTheRadioIsReadyAndScanning) {
  radio = makeRadio();
  switch (GetParam().condition) {
    case RadioCondition::scanning: radio->configure(false, true); break;
    case RadioCondition::advertisingOnly: radio->configure(true, false); break;
    case RadioCondition::peripheralRoleOff:
      radioHost.setPeripheralState(ble::ManagerState::poweredOff);
      radio->configure(true, true);
      break;
    case RadioCondition::closed:
      radio->configure(false, true);
      loop.runPending();
      radio->close();
      break;
  }
  loop.runPending();

  RecordingCentralManager manager;
  auto peer = std::make_shared<ForeignPeripheral>(Uuid::random(random));
  radio->didDiscover(manager, peer, {{ids.service}}, -40);

  EXPECT_EQ(radio->deviceCount(), GetParam().devices);
  EXPECT_EQ(manager.connected.size(), GetParam().attempts);
}

INSTANTIATE_TEST_SUITE_P(Conditions, DiscoveryConditionTest,
                         testing::Values(DiscoveryCase{"Scanning", RadioCondition::scanning, 1, 1},
                                         DiscoveryCase{"AdvertisingOnly", RadioCondition::advertisingOnly, 0, 0},
                                         DiscoveryCase{"PeripheralRoleOff", RadioCondition::peripheralRoleOff, 0, 0},
                                         DiscoveryCase{"Closed", RadioCondition::closed, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientRadioTest, APeerThatIsNotDisconnectedGetsNoAttemptUntilALaterDiscovery) {
  startRadio();
  RecordingCentralManager manager;
  auto peer = std::make_shared<ForeignPeripheral>(Uuid::random(random));
  peer->reportedState = ble::PeripheralState::disconnecting;
  radio->didDiscover(manager, peer, {{ids.service}}, -40);
  EXPECT_EQ(radio->deviceCount(), 1u);
  EXPECT_TRUE(manager.connected.empty());

  // The refusal did not move the next attempt.
  peer->reportedState = ble::PeripheralState::disconnected;
  radio->didDiscover(manager, peer, {{ids.service}}, -40);
  EXPECT_EQ(manager.connected.size(), 1u);
  EXPECT_EQ(radio->linkCount(), 1u);
}

// ---- Table limits -------------------------------------------------------------------------------

TEST_F(ClientRadioTest, KeepsAtMostSixtyFourDevicesAndTakesANewOneOnceTheSweepFreesARecord) {
  startRadio();
  for (int n = 0; n < 65; ++n) answerWith(addPeer(), "peer " + std::to_string(n));
  alignClock();
  for (auto& peer : peers) advertise(*peer);
  loop.advance(10);

  EXPECT_EQ(radio->deviceCount(), 64u);
  std::vector<Peer*> unchallenged;
  for (auto& peer : peers) {
    if (peer->server.writes().empty()) unchallenged.push_back(peer.get());
  }
  ASSERT_EQ(unchallenged.size(), 1u);
  auto identities = named("onNearbyIdentity");
  EXPECT_EQ(deviceIdsOf(identities).size(), 64u);
  for (const auto& id : deviceIdsOf(identities)) EXPECT_TRUE(isCanonicalUuidText(id)) << id;

  // One peer falls silent; once the sweep has forgotten it, the ignored peer is taken up.
  Peer& silent = *(peers[0].get() == unchallenged[0] ? peers[1] : peers[0]);
  stopAdvertising(silent);
  loop.advance(46);
  sweep();
  EXPECT_EQ(radio->deviceCount(), 63u);
  loop.advance(2);
  EXPECT_EQ(radio->deviceCount(), 64u);
  EXPECT_FALSE(unchallenged[0]->server.writes().empty());
}

TEST_F(ClientRadioTest, OpensAtMostEightLinksAndAttemptsAWaitingDeviceAsSoonAsASlotFrees) {
  startRadio();
  // Peers that never answer a write keep their links open.
  for (int n = 0; n < 9; ++n) addPeer().server.answerWrites(std::nullopt);
  double start = alignClock();
  for (auto& peer : peers) advertise(*peer);
  loop.advanceTo(start + 2);

  EXPECT_EQ(radio->linkCount(), 8u);
  EXPECT_EQ(radio->deviceCount(), 9u);
  EXPECT_EQ(usage().connects, 8u);
  std::vector<Peer*> waiting;
  for (auto& peer : peers) {
    if (!peer->host.centralFor(radioHost)) waiting.push_back(peer.get());
  }
  ASSERT_EQ(waiting.size(), 1u);

  // The waiting device keeps being seen although no attempt is made for it: long after its first
  // discovery the sweep still keeps its record.
  loop.advanceTo(start + 46);
  EXPECT_EQ(usage().connects, 8u);
  sweep();
  EXPECT_EQ(radio->deviceCount(), 9u);

  // The sweep ended the stalled links; with the others silent, the waiting device is attempted at
  // its next discovery, its attempt time never having been moved by the refusals.
  for (auto& peer : peers) {
    if (peer.get() != waiting[0]) stopAdvertising(*peer);
  }
  loop.advance(0.75);
  EXPECT_EQ(usage().connects, 9u);
  EXPECT_EQ(radio->linkCount(), 1u);
  EXPECT_NE(waiting[0]->host.centralFor(radioHost), nullptr);
}

// ---- Attempts -----------------------------------------------------------------------------------

struct AttemptCase {
  const char* name;
  double offset;  // of the next discovery after a failed attempt
  std::size_t attempts;
};

class AttemptIntervalTest : public ClientRadioTest, public testing::WithParamInterface<AttemptCase> {};

TEST_P(AttemptIntervalTest, AFailedAttemptIsRepeatedTwentySecondsLaterAtTheEarliest) {
  startRadio();
  radioHost.setFault(SimOperation::connect, SimFault::failNext);
  Peer& peer = advertisingPeer();
  loop.advanceTo(attempt);
  stopAdvertising(peer);
  ASSERT_EQ(usage().connects, 1u);
  ASSERT_EQ(radio->linkCount(), 0u);

  // Advertising again half a second before the chosen instant puts the next discovery on it.
  loop.advanceTo(attempt + GetParam().offset - 0.5);
  advertise(peer);
  loop.advanceTo(attempt + GetParam().offset + 0.25);
  EXPECT_EQ(usage().connects, GetParam().attempts);
  EXPECT_EQ(radio->deviceCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Offsets, AttemptIntervalTest,
                         testing::Values(AttemptCase{"JustBefore", 19.9, 1}, AttemptCase{"Exactly", 20.0, 2},
                                         AttemptCase{"Later", 31.5, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Failed and lost connections ----------------------------------------------------------------

enum class Loss { attemptFails, peerRefuses, droppedDiscoveringServices, droppedAwaitingWrite };

struct LossCase {
  const char* name;
  Loss loss;
};

class ConnectionLossTest : public ClientRadioTest, public testing::WithParamInterface<LossCase> {};

TEST_P(ConnectionLossTest, RemovesTheLinkSilentlyAndKeepsTheDevicesAttemptTime) {
  startRadio();
  Peer& peer = advertisingPeer();
  answerWith(peer, "never read");
  switch (GetParam().loss) {
    case Loss::attemptFails: radioHost.setFault(SimOperation::connect, SimFault::failNext); break;
    case Loss::peerRefuses: break;
    case Loss::droppedDiscoveringServices: radioHost.setFault(SimOperation::discoverServices, SimFault::stall); break;
    case Loss::droppedAwaitingWrite: peer.server.answerWrites(std::nullopt); break;
  }
  loop.advanceTo(attempt);
  ASSERT_EQ(usage().connects, 1u);
  if (GetParam().loss == Loss::peerRefuses) {
    // A peer that stopped advertising takes no connection.
    stopAdvertising(peer);
    loop.advanceTo(attempt + 0.5);
    advertise(peer);
  } else if (GetParam().loss != Loss::attemptFails) {
    loop.advance(0.25);
    ASSERT_EQ(radio->linkCount(), 1u);
    air.dropConnections(radioHost, peer.host);
  }
  radioHost.setFault(SimOperation::discoverServices, SimFault::none);
  loop.advance(0.25);

  EXPECT_EQ(radio->linkCount(), 0u);
  EXPECT_EQ(radio->deviceCount(), 1u);
  EXPECT_EQ(events.count("onNearbyIdentity"), 0u);
  EXPECT_EQ(events.count("onNearbyLost"), 0u);
  loop.advanceTo(attempt + 19.5);
  EXPECT_EQ(usage().connects, 1u);
  loop.advanceTo(attempt + 20);
  EXPECT_EQ(usage().connects, 2u);
}

INSTANTIATE_TEST_SUITE_P(Stages, ConnectionLossTest,
                         testing::Values(LossCase{"AttemptFails", Loss::attemptFails},
                                         LossCase{"PeerRefuses", Loss::peerRefuses},
                                         LossCase{"DroppedDiscoveringServices", Loss::droppedDiscoveringServices},
                                         LossCase{"DroppedAwaitingWrite", Loss::droppedAwaitingWrite}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Callbacks that belong to no active link -----------------------------------------------------

TEST_F(ClientRadioTest, ConnectedCallbackForAFinishedLinkCancelsAndRequestsNoServices) {
  startRadio();
  Peer& peer = advertisingPeer();
  peer.server.answerWrites(std::nullopt);
  loop.advanceTo(attempt + 12);
  sweep();
  ASSERT_EQ(usage().cancels, 1u);
  ASSERT_EQ(radio->linkCount(), 1u);  // until the disconnect is reported

  RecordingCentralManager manager;
  auto discoveries = usage().serviceDiscoveries;
  radio->didConnect(manager, peripheralOf(peer));
  ASSERT_EQ(manager.cancelled.size(), 1u);
  EXPECT_EQ(manager.cancelled[0], peripheralOf(peer));
  EXPECT_EQ(usage().serviceDiscoveries, discoveries);
}

TEST_F(ClientRadioTest, CallbacksForAnotherObjectLeaveTheLinkAlone) {
  startRadio();
  Peer& peer = advertisingPeer();
  answerWith(peer, "still answered");
  loop.advanceTo(attempt);
  ASSERT_EQ(radio->linkCount(), 1u);

  RecordingCentralManager manager;
  auto stranger = std::make_shared<ForeignPeripheral>(Uuid::random(random));
  auto impostor = std::make_shared<ForeignPeripheral>(peripheralOf(peer)->identifier());
  radio->didDisconnect(manager, stranger, std::nullopt);
  radio->didFailToConnect(manager, impostor, ble::Error{"elsewhere"});
  radio->didDisconnect(manager, impostor, std::nullopt);
  EXPECT_EQ(radio->linkCount(), 1u);

  radio->didConnect(manager, impostor);
  radio->didConnect(manager, stranger);
  EXPECT_EQ(manager.cancelled, (std::vector<std::shared_ptr<ble::Peripheral>>{impostor, stranger}));
  EXPECT_EQ(impostor->serviceDiscoveries + stranger->serviceDiscoveries, 0u);

  // The real link runs on as if nothing had happened.
  loop.advance(1);
  EXPECT_EQ(events.count("onNearbyIdentity"), 1u);
}

TEST_F(ClientRadioTest, ARemovedPeerDiscoveredAgainIsReportedUnderANewDeviceId) {
  startRadio();
  Peer& peer = addPeer();
  answerWith(peer, "the same peer");
  alignClock();
  advertise(peer);
  loop.advance(1);
  stopAdvertising(peer);
  ASSERT_EQ(events.count("onNearbyIdentity"), 1u);

  loop.advance(46);
  sweep();
  ASSERT_EQ(radio->deviceCount(), 0u);
  advertise(peer);
  loop.advance(1);

  auto identities = named("onNearbyIdentity");
  ASSERT_EQ(identities.size(), 2u);
  EXPECT_NE(identities[0].fields.at("deviceId"), identities[1].fields.at("deviceId"));
  // The platform's identifier of the peer never leaves the radio.
  for (const auto& identity : identities) {
    EXPECT_NE(identity.fields.at("deviceId").get<std::string>(), peripheralOf(peer)->identifier().text());
  }
}

}  // namespace
}  // namespace nearby
