// The periodic sweep, run by hand at the exact instants around each deadline: link deadlines,
// lapsed and forgotten devices, stalled subscribers, expired requests and request times.

#include <algorithm>

#include "client_fixture.hpp"
#include "support/sim/scripted_central.hpp"

namespace nearby {
namespace {

class SweepTest : public ClientRadioTest {
 protected:
  // The one identity the radio reported so far.
  const EmittedEvent& onlyIdentity() {
    auto identities = named("onNearbyIdentity");
    EXPECT_EQ(identities.size(), 1u);
    identity_ = identities.empty() ? EmittedEvent{} : identities[0];
    return identity_;
  }

 private:
  EmittedEvent identity_;
};

// ---- Links --------------------------------------------------------------------------------------

TEST_F(SweepTest, ALinkIsFinishedByThePassAtItsDeadlineAndCancelledOnlyOnce) {
  startRadio();
  Peer& peer = advertisingPeer();
  peer.server.answerWrites(std::nullopt);
  // Silent after the connection was taken, so no later discovery makes another attempt.
  loop.advanceTo(attempt + 0.25);
  stopAdvertising(peer);
  loop.advanceTo(attempt + 1);
  ASSERT_EQ(radio->linkCount(), 1u);
  // The cancelled connection takes long to come down, so the finished link lives through the
  // later passes.
  air.setLatency(30);

  loop.advanceTo(attempt + 11.9);
  sweep();
  EXPECT_EQ(usage().cancels, 0u);
  loop.advanceTo(attempt + 12);
  sweep();
  EXPECT_EQ(usage().cancels, 1u);
  loop.advanceTo(attempt + 14);
  sweep();
  EXPECT_EQ(usage().cancels, 1u);
  EXPECT_EQ(radio->linkCount(), 1u);

  loop.advanceTo(attempt + 43);
  EXPECT_EQ(radio->linkCount(), 0u);
}

// ---- Presence -----------------------------------------------------------------------------------

TEST_F(SweepTest, AnObservationLapsesExactlyFortyFiveSecondsAfterItsConfirmationAndIsReportedOnce) {
  startRadio();
  Peer& peer = advertisingPeer();
  answerWith(peer, "present");
  loop.advanceTo(attempt + 1);
  double confirmed = onlyIdentity().time;
  std::string deviceId = onlyIdentity().fields.at("deviceId").get<std::string>();
  // The peer stays in sight but never proves itself again.
  peer.server.respondToMessages({});

  loop.advanceTo(confirmed + 44.9);
  sweep();
  EXPECT_EQ(events.count("onNearbyLost"), 0u);
  loop.advanceTo(confirmed + 45);
  sweep();
  auto losses = named("onNearbyLost");
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].fields, (JsonObject{{"deviceId", deviceId}, {"token", radio->token()}}));
  loop.advanceTo(confirmed + 47);
  sweep();
  EXPECT_EQ(events.count("onNearbyLost"), 1u);
  EXPECT_EQ(radio->deviceCount(), 1u);
}

TEST_F(SweepTest, DevicesLapsingInOnePassAreEachReportedInTheTablesOrder) {
  startRadio();
  std::vector<Peer*> both{&addPeer(), &addPeer()};
  answerWith(*both[0], "zero");
  answerWith(*both[1], "one");
  double start = alignClock();
  for (auto* peer : both) advertise(*peer);
  loop.advanceTo(start + 1);
  for (auto* peer : both) stopAdvertising(*peer);
  auto identities = named("onNearbyIdentity");
  ASSERT_EQ(identities.size(), 2u);

  std::map<std::string, std::string> deviceOf;  // proof -> deviceId
  double latest = 0;
  for (const auto& identity : identities) {
    deviceOf[identity.fields.at("payload").get<std::string>()] = identity.fields.at("deviceId").get<std::string>();
    latest = std::max(latest, identity.time);
  }
  // The radio keys its devices by the platform's identifier of each peer.
  std::sort(both.begin(), both.end(), [&](const Peer* first, const Peer* second) {
    return peripheralOf(*first)->identifier() < peripheralOf(*second)->identifier();
  });
  std::vector<std::string> expected;
  for (auto* peer : both) expected.push_back(deviceOf[peer == peers[0].get() ? "zero" : "one"]);

  loop.advanceTo(latest + 45);
  sweep();
  auto losses = named("onNearbyLost");
  ASSERT_EQ(losses.size(), 2u);
  for (std::size_t n = 0; n < 2; ++n) {
    EXPECT_EQ(losses[n].fields.at("deviceId"), expected[n]);
    EXPECT_EQ(losses[n].fields.at("token"), radio->token());
  }
}

TEST_F(SweepTest, AnEventHandlerMayCloseTheRadioWhileLapsesAreReported) {
  startRadio();
  std::vector<Peer*> both;
  double start = 0;
  ASSERT_NO_FATAL_FAILURE(identifyPeers(2, both, start));
  for (auto* peer : both) peer->server.respondToMessages({});
  onEvent = [&](const EmittedEvent& event) {
    if (event.name == "onNearbyLost") radio->close();
  };

  loop.advanceTo(start + 50);
  sweep();
  // The first lapse closed the radio, which reported the other device as it tore down.
  EXPECT_EQ(events.count("onNearbyLost"), 2u);
  EXPECT_EQ(radio->deviceCount(), 0u);
}

// ---- Forgetting ---------------------------------------------------------------------------------

struct ForgetCase {
  const char* name;
  double unseen;
  std::size_t devices;
};

class ForgetTest : public SweepTest, public testing::WithParamInterface<ForgetCase> {};

TEST_P(ForgetTest, ADeviceIsForgottenOnlyWhenUnseenForMoreThanFortyFiveSeconds) {
  startRadio();
  // Without an identity service the link ends at once, so only the time unseen decides.
  Peer& peer = advertisingPeer(
      {sim::ScriptedPeripheral::identityService({Uuid::random(random), ids.request, ids.response})});
  double lastSeen = attempt + 0.5;
  loop.advanceTo(lastSeen);
  stopAdvertising(peer);
  loop.advance(1);
  ASSERT_EQ(radio->linkCount(), 0u);

  loop.advanceTo(lastSeen + GetParam().unseen);
  sweep();
  EXPECT_EQ(radio->deviceCount(), GetParam().devices);
  EXPECT_EQ(events.count("onNearbyLost"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Unseen, ForgetTest,
                         testing::Values(ForgetCase{"Exactly45", 45.0, 1}, ForgetCase{"Just45Point1", 45.1, 0},
                                         ForgetCase{"Long", 300, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SweepTest, ADeviceIsKeptWhileAFinishedLinkRemainsUnderItsIdentifier) {
  startRadio();
  Peer& peer = advertisingPeer();
  peer.server.answerWrites(std::nullopt);
  // Last seen at the attempt; silent once the connection was taken.
  loop.advanceTo(attempt + 0.25);
  stopAdvertising(peer);

  // This pass finishes the stalled link; its disconnect is still to come.
  loop.advanceTo(attempt + 46);
  sweep();
  EXPECT_EQ(usage().cancels, 1u);
  EXPECT_EQ(radio->linkCount(), 1u);
  EXPECT_EQ(radio->deviceCount(), 1u);

  loop.advance(1);
  ASSERT_EQ(radio->linkCount(), 0u);
  sweep();
  EXPECT_EQ(radio->deviceCount(), 0u);
}

TEST_F(SweepTest, ADeviceThatLapsesAndIsForgottenInOnePassIsReportedBeforeItGoes) {
  startRadio();
  Peer& peer = advertisingPeer();
  answerWith(peer, "present");
  // Seen once more after the confirmation.
  double lastSeen = attempt + 1;
  loop.advanceTo(lastSeen);
  stopAdvertising(peer);
  double confirmed = onlyIdentity().time;
  ASSERT_LT(confirmed, lastSeen);
  std::optional<std::size_t> devicesAtReport;
  onEvent = [&](const EmittedEvent& event) {
    if (event.name == "onNearbyLost") devicesAtReport = radio->deviceCount();
  };

  loop.advanceTo(lastSeen + 45.5);
  sweep();
  EXPECT_EQ(events.count("onNearbyLost"), 1u);
  EXPECT_EQ(devicesAtReport, 1u);
  EXPECT_EQ(radio->deviceCount(), 0u);
}

// A record forgotten in silence would leave the parent holding a device that is gone, under an id
// that nothing will ever report again; the sweep reports it lost as it forgets it.
TEST_F(SweepTest, ADeviceForgottenWhileStillPublishedIsReportedLostAsItGoes) {
  startRadio();
  Peer& peer = advertisingPeer();
  answerWith(peer, "present");
  // Last seen at the attempt, silent once the connection was taken; the proof arrives afterwards
  // over the open connection.
  loop.advanceTo(attempt + 0.25);
  stopAdvertising(peer);
  loop.advance(1);
  double confirmed = onlyIdentity().time;
  ASSERT_GT(confirmed, attempt);

  // Unseen for more than 45 seconds, yet confirmed less than 45 seconds ago.
  loop.advanceTo(attempt + 45 + (confirmed - attempt) / 2);
  sweep();
  auto losses = named("onNearbyLost");
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].fields.at("deviceId"), onlyIdentity().fields.at("deviceId"));
  EXPECT_EQ(radio->deviceCount(), 0u);

  loop.advanceTo(confirmed + 50);
  sweep();
  EXPECT_EQ(events.count("onNearbyLost"), 1u);
}

// ---- Readiness ----------------------------------------------------------------------------------

TEST_F(SweepTest, APassOnARadioThatIsNoLongerReadyOnlyReconciles) {
  startRadio();
  Peer& peer = advertisingPeer();
  answerWith(peer, "present");
  loop.advanceTo(attempt + 1);
  std::string deviceId = onlyIdentity().fields.at("deviceId").get<std::string>();
  auto before = events.all().size();

  // The power report is still on its way when the pass runs.
  radioHost.setCentralState(ble::ManagerState::poweredOff);
  sweep();
  std::vector<EmittedEvent> raised(events.all().begin() + static_cast<std::ptrdiff_t>(before), events.all().end());
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0].name, "onNearbyState");
  EXPECT_EQ(raised[0].fields.at("available"), false);
  EXPECT_EQ(raised[1].name, "onNearbyLost");
  EXPECT_EQ(raised[1].fields.at("deviceId"), deviceId);
  EXPECT_EQ(radio->deviceCount(), 0u);
  EXPECT_EQ(radioLoop.liveTimers(), 0u);

  loop.advance(1);
  EXPECT_EQ(events.all().size(), before + 2);
}

// ---- The server's records -----------------------------------------------------------------------

class ServerSweepTest : public SweepTest {
 protected:
  void SetUp() override {
    startRadio(true, false);
    ASSERT_TRUE(client.open(radioHost));
    alignClock();
  }

  // Sends one frame at a whole second and returns the instant it reaches the radio.
  double sendAtWholeSecond(const Bytes& frame) {
    double sent = alignClock();
    client.send(frame);
    loop.advance(0.5);
    return sent + latency;
  }

  sim::SimulatedHost& clientHost = air.addHost("client");
  sim::ScriptedCentral client{loop, clientHost, ids};
  std::vector<Bytes> challengeFrames = sim::framesOf(Bytes(32, 0x5A), 20);
};

TEST_F(ServerSweepTest, ARequestTimeIsKeptSixtySecondsAndDroppedAfter) {
  ASSERT_EQ(client.write(challengeFrames[0]), 0);
  sendAtWholeSecond(challengeFrames[1]);
  auto requests = named("onNearbyIdentityRequest");
  ASSERT_EQ(requests.size(), 1u);
  double accepted = requests[0].time;
  ASSERT_EQ(radio->requestTimeCount(), 1u);

  loop.advanceTo(accepted + 60);
  sweep();
  EXPECT_EQ(radio->requestTimeCount(), 1u);
  loop.advanceTo(accepted + 60.5);
  sweep();
  EXPECT_EQ(radio->requestTimeCount(), 0u);
  EXPECT_EQ(radio->subscriberCount(), 1u);
}

struct StallCase {
  const char* name;
  double after;  // since the first frame arrived
  std::uint8_t secondFrameAnswer;
  std::size_t requests;
};

class StalledSubscriberTest : public ServerSweepTest, public testing::WithParamInterface<StallCase> {};

TEST_P(StalledSubscriberTest, APartialChallengeIsDroppedByThePassAtItsDeadline) {
  double firstFrame = sendAtWholeSecond(challengeFrames[0]);
  ASSERT_EQ(client.answers(), std::vector<std::uint8_t>{0});

  loop.advanceTo(firstFrame + GetParam().after);
  sweep();
  EXPECT_EQ(radio->subscriberCount(), 1u);
  EXPECT_EQ(client.write(challengeFrames[1]), GetParam().secondFrameAnswer);
  EXPECT_EQ(events.count("onNearbyIdentityRequest"), GetParam().requests);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, StalledSubscriberTest,
                         testing::Values(StallCase{"Before", 11.9, 0x00, 1}, StallCase{"AtDeadline", 12.0, 0x0D, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerSweepTest, AnUnansweredRequestIsRemovedByThePassAtItsDeadline) {
  ASSERT_EQ(client.write(challengeFrames[0]), 0);
  sendAtWholeSecond(challengeFrames[1]);
  auto requests = named("onNearbyIdentityRequest");
  ASSERT_EQ(requests.size(), 1u);
  double made = requests[0].time;
  std::string id = requests[0].fields.at("id").get<std::string>();

  loop.advanceTo(made + 11.9);
  sweep();
  EXPECT_EQ(radio->requestCount(), 1u);
  loop.advanceTo(made + 12);
  sweep();
  EXPECT_EQ(radio->requestCount(), 0u);
  EXPECT_FALSE(radio->respond(id, "too late"));

  // The central is idle again and may challenge anew.
  EXPECT_EQ(client.writeMessage(Bytes(32, 0x6B)), 0);
  EXPECT_EQ(events.count("onNearbyIdentityRequest"), 2u);
}

}  // namespace
}  // namespace nearby
