// The identity exchange the radio runs as a client: services and characteristics it accepts, the
// challenge it writes and how, the responses it believes, and how every failure ends it.

#include <algorithm>
#include <cstdio>
#include <span>

#include "backends/simulated/sim_central_manager.hpp"
#include "client_fixture.hpp"
#include "common/seeded_random.hpp"

namespace nearby {
namespace {

using sim::SimFault;
using sim::SimOperation;

std::string lowerHex(const Bytes& bytes) {
  std::string text;
  for (auto byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

Bytes ascending(std::uint8_t first) {
  Bytes bytes(32);
  for (std::size_t n = 0; n < bytes.size(); ++n) bytes[n] = static_cast<std::uint8_t>(first + n);
  return bytes;
}

// A source that gives the same known bytes every time.
SecureRandom counting(std::uint8_t first) {
  return [first](std::span<std::uint8_t> buffer) {
    for (std::size_t n = 0; n < buffer.size(); ++n) buffer[n] = static_cast<std::uint8_t>(first + n);
    return true;
  };
}

std::vector<Bytes> framesFor(const Bytes& message) { return sim::framesOf(message, 185); }

class ExchangeTest : public ClientRadioTest {};

// ---- Success ------------------------------------------------------------------------------------

TEST_F(ExchangeTest, AValidResponseIsReportedOnceThenTheExchangeEndsAndTheLinkIsCancelled) {
  random = counting(0xA0);
  startRadio();
  Peer& peer = advertisingPeer();
  answerWith(peer, "proof of the peer");
  std::optional<std::size_t> cancelsAtEvent;
  onEvent = [&](const EmittedEvent& event) {
    if (event.name == "onNearbyIdentity") cancelsAtEvent = usage().cancels;
  };
  loop.advanceTo(attempt + 1);

  auto identities = named("onNearbyIdentity");
  ASSERT_EQ(identities.size(), 1u);
  EXPECT_EQ(challengeWritten(peer), ascending(0xA0));
  const JsonObject& fields = identities[0].fields;
  EXPECT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields.at("challenge"), lowerHex(ascending(0xA0)));
  EXPECT_EQ(fields.at("payload"), "proof of the peer");
  EXPECT_EQ(fields.at("token"), radio->token());
  auto deviceId = fields.at("deviceId").get<std::string>();
  ASSERT_TRUE(Uuid::parse(deviceId));
  EXPECT_EQ(Uuid::parse(deviceId)->text(), deviceId);

  EXPECT_EQ(cancelsAtEvent, 0u);
  EXPECT_EQ(usage().cancels, 1u);
  // Subscribed once, unsubscribed when the exchange ended.
  EXPECT_EQ(usage().notifyChanges, 2u);
  EXPECT_EQ(radio->linkCount(), 0u);
}

// A peer's stack may send notifications over several bearers, and ours may hand them over in
// another order than they were sent.
TEST_F(ExchangeTest, AResponseWhoseFramesArriveInAnotherOrderIsReportedWhole) {
  random = counting(0x10);
  startRadio();
  Peer& peer = advertisingPeer();
  const std::string proof(2048, 'q');
  peer.server.respondToMessages([&proof](const Bytes& challenge, const ble::Central&) {
    auto frames = framesFor(responseMessage(challenge, proof));
    // 2080 bytes in 12 frames: the last one first, then the others with two swapped.
    std::rotate(frames.begin(), frames.end() - 1, frames.end());
    std::swap(frames[3], frames[4]);
    return frames;
  });
  loop.advanceTo(attempt + 1);

  auto identities = named("onNearbyIdentity");
  ASSERT_EQ(identities.size(), 1u);
  EXPECT_EQ(identities[0].fields.at("challenge"), lowerHex(ascending(0x10)));
  EXPECT_EQ(identities[0].fields.at("payload"), proof);
}

// The program closes the radio from inside an event when its output fails; the callback that
// raised the event must not touch the link afterwards.
TEST_F(ExchangeTest, AnEventHandlerMayCloseTheRadioWhileTheIdentityIsReported) {
  startRadio();
  Peer& peer = advertisingPeer();
  answerWith(peer, "proof");
  onEvent = [&](const EmittedEvent& event) {
    if (event.name == "onNearbyIdentity") radio->close();
  };
  loop.advanceTo(attempt + 1);
  EXPECT_EQ(events.count("onNearbyIdentity"), 1u);
  // Reported lost by the teardown: the device was already held as present when it was reported.
  EXPECT_EQ(events.count("onNearbyLost"), 1u);
  EXPECT_EQ(radio->linkCount(), 0u);
  EXPECT_EQ(radio->deviceCount(), 0u);
}

TEST_F(ExchangeTest, TwoIdentityServicesGiveTwoReportsWithTheirOwnChallengesForOneDevice) {
  startRadio();
  Peer& peer = advertisingPeer(
      {sim::ScriptedPeripheral::identityService(ids), sim::ScriptedPeripheral::identityService(ids)});
  loop.advanceTo(attempt + 1);

  std::vector<Bytes> challenges;
  for (std::size_t service = 0; service < 2; ++service) {
    auto frames = writesByCharacteristic(peer)[published(peer, service, ids.request).get()];
    auto challenge = sim::messageOf(frames);
    ASSERT_TRUE(challenge);
    challenges.push_back(*challenge);
  }
  EXPECT_NE(challenges[0], challenges[1]);

  peer.server.notify(framesFor(responseMessage(challenges[1], "second")), nullptr, published(peer, 1, ids.response));
  loop.advance(0.5);
  EXPECT_EQ(events.count("onNearbyIdentity"), 1u);
  EXPECT_EQ(usage().cancels, 0u);  // the other exchange still runs
  peer.server.notify(framesFor(responseMessage(challenges[0], "first")), nullptr, published(peer, 0, ids.response));
  loop.advance(0.5);

  auto identities = named("onNearbyIdentity");
  ASSERT_EQ(identities.size(), 2u);
  EXPECT_EQ(identities[0].fields.at("challenge"), lowerHex(challenges[1]));
  EXPECT_EQ(identities[0].fields.at("payload"), "second");
  EXPECT_EQ(identities[1].fields.at("challenge"), lowerHex(challenges[0]));
  EXPECT_EQ(identities[1].fields.at("payload"), "first");
  EXPECT_EQ(identities[0].fields.at("deviceId"), identities[1].fields.at("deviceId"));
  EXPECT_EQ(usage().cancels, 1u);
}

// ---- The challenge on the wire -------------------------------------------------------------------

struct WriteLimitCase {
  const char* name;
  std::size_t limit;
  std::vector<std::size_t> payloads;
};

class WriteLimitTest : public ExchangeTest, public testing::WithParamInterface<WriteLimitCase> {};

TEST_P(WriteLimitTest, ChallengeFramesAreAtMostTwentyBytesAndNeverAboveThePeersLimit) {
  startRadio();
  Peer& peer = addPeer();
  peer.host.setMaximumWriteLength(GetParam().limit);
  attempt = alignClock() + 0.5;
  advertise(peer);
  loop.advanceTo(attempt + 2);

  const auto& writes = peer.server.writes();
  ASSERT_EQ(writes.size(), GetParam().payloads.size());
  std::size_t offset = 0;
  Bytes payload;
  for (std::size_t n = 0; n < writes.size(); ++n) {
    const Bytes& value = *writes[n]->value;
    ASSERT_EQ(value.size(), 4 + GetParam().payloads[n]);
    EXPECT_EQ(Bytes(value.begin(), value.begin() + 4),
              (Bytes{0x00, 0x20, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset)}));
    payload.insert(payload.end(), value.begin() + 4, value.end());
    offset += GetParam().payloads[n];
  }
  if (writes.empty()) {
    EXPECT_EQ(usage().cancels, 1u);
  } else {
    EXPECT_EQ(payload.size(), 32u);
    EXPECT_EQ(usage().cancels, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, WriteLimitTest,
                         testing::Values(WriteLimitCase{"Large", 512, {16, 16}}, WriteLimitCase{"Twenty", 20, {16, 16}},
                                         WriteLimitCase{"Nineteen", 19, {15, 15, 2}},
                                         WriteLimitCase{"Five", 5, std::vector<std::size_t>(32, 1)},
                                         WriteLimitCase{"Four", 4, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, EachChallengeFrameWaitsForTheConfirmationOfThePreviousOne) {
  startRadio();
  Peer& peer = advertisingPeer();
  peer.server.answerWrites(std::nullopt);
  loop.advanceTo(attempt + 2);
  ASSERT_EQ(peer.server.writes().size(), 1u);

  peer.server.manager().respond(peer.server.writes()[0], ble::AttResult::success);
  loop.advance(1);
  ASSERT_EQ(peer.server.writes().size(), 2u);
  EXPECT_EQ(peer.server.writes()[1]->value->at(3), 0x10);
  peer.server.manager().respond(peer.server.writes()[1], ble::AttResult::success);
  loop.advance(1);
  EXPECT_EQ(peer.server.writes().size(), 2u);
}

TEST_F(ExchangeTest, AFailingRandomSourceEndsTheExchangeBeforeAnythingIsWritten) {
  // Fails for challenges only; ids still come from the seeded source, so the run repeats.
  random = [seeded = seededRandom(seed + 1)](std::span<std::uint8_t> buffer) {
    return buffer.size() != NearbyPacket::challengeBytes && seeded(buffer);
  };
  startRadio();
  Peer& peer = advertisingPeer();
  answerWith(peer, "unused");
  loop.advanceTo(attempt + 1);
  EXPECT_TRUE(peer.server.writes().empty());
  EXPECT_EQ(usage().cancels, 1u);
  EXPECT_EQ(events.count("onNearbyIdentity"), 0u);
}

// ---- What the peer must offer --------------------------------------------------------------------

struct PropertiesCase {
  const char* name;
  std::uint8_t request;
  std::uint8_t response;
  bool runs;
};

class CharacteristicPropertiesTest : public ExchangeTest, public testing::WithParamInterface<PropertiesCase> {};

TEST_P(CharacteristicPropertiesTest, TheExchangeNeedsAWritableRequestAndANotifyingResponse) {
  startRadio();
  Peer& peer = advertisingPeer(
      {sim::ScriptedPeripheral::identityService(ids, GetParam().request, GetParam().response)});
  answerWith(peer, "proof");
  loop.advanceTo(attempt + 1);

  EXPECT_EQ(events.count("onNearbyIdentity"), GetParam().runs ? 1u : 0u);
  EXPECT_EQ(usage().cancels, 1u);
  if (!GetParam().runs) {
    EXPECT_EQ(usage().notifyChanges, 0u);
    EXPECT_TRUE(peer.server.writes().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Properties, CharacteristicPropertiesTest,
    testing::Values(PropertiesCase{"WriteAndNotify", ble::property::write, ble::property::notify, true},
                    PropertiesCase{"EveryKind", ble::property::write | ble::property::writeWithoutResponse,
                                   ble::property::notify | ble::property::indicate, true},
                    PropertiesCase{"WriteWithoutResponseOnly", ble::property::writeWithoutResponse,
                                   ble::property::notify, false},
                    PropertiesCase{"IndicateOnly", ble::property::write, ble::property::indicate, false},
                    PropertiesCase{"NoRequest", 0, ble::property::notify, false},
                    PropertiesCase{"NoResponse", ble::property::write, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, APeerWithoutTheIdentityServiceIsLeftRightAfterServiceDiscovery) {
  startRadio();
  sim::IdentityUuids other{Uuid::random(random), ids.request, ids.response};
  advertisingPeer({sim::ScriptedPeripheral::identityService(other)});
  loop.advanceTo(attempt + 1);
  EXPECT_EQ(usage().serviceDiscoveries, 1u);
  EXPECT_EQ(usage().characteristicDiscoveries, 0u);
  EXPECT_EQ(usage().cancels, 1u);
  EXPECT_EQ(radio->linkCount(), 0u);
  EXPECT_EQ(events.all().size(), events.count("onNearbyState"));
}

TEST_F(ExchangeTest, SeventyIdentityServicesGiveSixtyFourExchanges) {
  startRadio();
  std::vector<std::shared_ptr<ble::MutableService>> services;
  for (int n = 0; n < 70; ++n) services.push_back(sim::ScriptedPeripheral::identityService(ids));
  Peer& peer = advertisingPeer(services);
  loop.advanceTo(attempt + 1);
  EXPECT_EQ(usage().characteristicDiscoveries, 64u);
  EXPECT_EQ(usage().notifyChanges, 64u);
  // The first 64 in the peer's order are the ones challenged.
  auto written = writesByCharacteristic(peer);
  EXPECT_EQ(written.size(), 64u);
  for (std::size_t service = 0; service < 70; ++service) {
    EXPECT_EQ(written.contains(published(peer, service, ids.request).get()), service < 64) << service;
  }
}

TEST_F(ExchangeTest, ASecondServicesReportOnTheSameLinkChangesNothing) {
  startRadio();
  Peer& peer = advertisingPeer();
  loop.advanceTo(attempt + 1);
  ASSERT_EQ(usage().characteristicDiscoveries, 1u);
  auto writes = peer.server.writes().size();

  peripheralOf(peer)->discoverServices({ids.service});
  loop.advance(1);
  EXPECT_EQ(usage().characteristicDiscoveries, 1u);
  EXPECT_EQ(usage().notifyChanges, 1u);
  EXPECT_EQ(peer.server.writes().size(), writes);
  EXPECT_EQ(usage().cancels, 0u);
}

// ---- Platform errors ----------------------------------------------------------------------------

struct PlatformErrorCase {
  const char* name;
  SimOperation operation;
  std::size_t characteristicDiscoveries;
  std::size_t notifyChanges;
};

class PlatformErrorTest : public ExchangeTest, public testing::WithParamInterface<PlatformErrorCase> {};

TEST_P(PlatformErrorTest, AnErrorEndsTheExchangeAndCancelsTheConnection) {
  startRadio();
  radioHost.setFault(GetParam().operation, SimFault::failNext);
  Peer& peer = advertisingPeer();
  answerWith(peer, "proof");
  loop.advanceTo(attempt + 1);
  EXPECT_EQ(usage().characteristicDiscoveries, GetParam().characteristicDiscoveries);
  EXPECT_EQ(usage().notifyChanges, GetParam().notifyChanges);
  EXPECT_TRUE(peer.server.writes().empty());
  EXPECT_EQ(usage().cancels, 1u);
  EXPECT_EQ(events.count("onNearbyIdentity"), 0u);
}

// Unsubscribing follows only where the subscription had taken effect.
INSTANTIATE_TEST_SUITE_P(Operations, PlatformErrorTest,
                         testing::Values(PlatformErrorCase{"ServiceDiscovery", SimOperation::discoverServices, 0, 0},
                                         PlatformErrorCase{"CharacteristicDiscovery",
                                                           SimOperation::discoverCharacteristics, 1, 0},
                                         PlatformErrorCase{"Subscription", SimOperation::setNotifyValue, 1, 1},
                                         PlatformErrorCase{"Write", SimOperation::writeValue, 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, AWriteAnsweredWithAnErrorEndsTheExchange) {
  startRadio();
  Peer& peer = advertisingPeer();
  peer.server.answerWrites(ble::AttResult::unlikelyError);
  loop.advanceTo(attempt + 1);
  EXPECT_EQ(peer.server.writes().size(), 1u);
  EXPECT_EQ(usage().cancels, 1u);
}

// ---- Callbacks out of step -----------------------------------------------------------------------

TEST_F(ExchangeTest, ARepeatedSubscriptionConfirmationMakesNoSecondChallenge) {
  startRadio();
  Peer& peer = advertisingPeer();
  peer.server.answerWrites(std::nullopt);
  answerWith(peer, "answer to the one challenge");
  loop.advanceTo(attempt + 1);
  ASSERT_EQ(peer.server.writes().size(), 1u);
  Bytes firstFrame = *peer.server.writes()[0]->value;

  auto response = discoveredCharacteristic(peer, ids.response);
  ASSERT_TRUE(response && response->isNotifying());
  peripheralOf(peer)->setNotifyValue(true, response);
  loop.advance(1);
  EXPECT_EQ(peer.server.writes().size(), 1u);

  peer.server.manager().respond(peer.server.writes()[0], ble::AttResult::success);
  loop.advance(1);
  ASSERT_EQ(peer.server.writes().size(), 2u);
  auto identities = named("onNearbyIdentity");
  ASSERT_EQ(identities.size(), 1u);
  Bytes challenge = challengeWritten(peer);
  EXPECT_TRUE(std::equal(firstFrame.begin() + 4, firstFrame.end(), challenge.begin()));
  EXPECT_EQ(identities[0].fields.at("challenge"), lowerHex(challenge));
}

TEST_F(ExchangeTest, AConfirmationThatNotificationsAreOffEndsTheExchange) {
  startRadio();
  Peer& peer = advertisingPeer();
  peer.server.answerWrites(std::nullopt);
  loop.advanceTo(attempt + 1);
  ASSERT_EQ(peer.server.writes().size(), 1u);

  peripheralOf(peer)->setNotifyValue(false, discoveredCharacteristic(peer, ids.response));
  loop.advance(1);
  EXPECT_EQ(usage().cancels, 1u);
}

struct StrayWriteCase {
  const char* name;
  ble::OptionalError error;
};

class StrayWriteConfirmationTest : public ExchangeTest, public testing::WithParamInterface<StrayWriteCase> {};

TEST_P(StrayWriteConfirmationTest, AWriteConfirmationWithNoWriteOutstandingIsIgnored) {
  startRadio();
  Peer& peer = advertisingPeer();
  loop.advanceTo(attempt + 1);
  ASSERT_EQ(peer.server.writes().size(), 2u);

  radio->didWriteValue(peripheralOf(peer), discoveredCharacteristic(peer, ids.request), GetParam().error);
  loop.advance(1);
  EXPECT_EQ(peer.server.writes().size(), 2u);
  EXPECT_EQ(usage().cancels, 0u);

  peer.server.notify(framesFor(responseMessage(challengeWritten(peer), "late but fine")));
  loop.advance(1);
  EXPECT_EQ(events.count("onNearbyIdentity"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Confirmations, StrayWriteConfirmationTest,
                         testing::Values(StrayWriteCase{"Success", std::nullopt},
                                         StrayWriteCase{"Error", ble::Error{"stray"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The simulated stack keeps a connection's order, so the value is handed over directly, as a stack
// may deliver it when the peer notifies before the subscription is confirmed.
TEST_F(ExchangeTest, AResponseBeforeTheChallengeEndsTheExchange) {
  NEARBY_ONLY_ON_SIMULATED_OBJECTS();
  startRadio();
  radioHost.setFault(SimOperation::setNotifyValue, SimFault::stall);
  Peer& peer = advertisingPeer();
  loop.advanceTo(attempt + 1);
  auto response = discoveredCharacteristic(peer, ids.response);
  ASSERT_TRUE(response);
  std::dynamic_pointer_cast<sim::SimCharacteristic>(response)->setValue(
      framesFor(responseMessage(ascending(0), "too early"))[0]);

  radio->didUpdateValue(peripheralOf(peer), response, std::nullopt);
  EXPECT_EQ(usage().cancels, 1u);
  EXPECT_TRUE(peer.server.writes().empty());
  EXPECT_EQ(events.count("onNearbyIdentity"), 0u);
}

// ---- Responses that do not count -----------------------------------------------------------------

enum class Flaw {
  wrongOffset,
  laterFrameOffset,
  repeatedFrame,
  shortenedFrame,
  totalAboveMaximum,
  wrongEcho,
  onlyTheChallenge,
  invalidUtf8
};

struct FlawCase {
  const char* name;
  Flaw flaw;
};

class FlawedResponseTest : public ExchangeTest, public testing::WithParamInterface<FlawCase> {};

TEST_P(FlawedResponseTest, EndsTheExchangeWithoutAReportAndWithoutASecondChance) {
  startRadio();
  Peer& peer = advertisingPeer();
  peer.server.respondToMessages([flaw = GetParam().flaw](const Bytes& challenge, const ble::Central&) {
    Bytes message = responseMessage(challenge, "a proof");
    std::vector<Bytes> frames;
    switch (flaw) {
      case Flaw::wrongOffset: frames = {sim::frame(static_cast<std::uint16_t>(message.size()), 1, message)}; break;
      case Flaw::laterFrameOffset: {
        message = responseMessage(challenge, std::string(300, 'p'));
        frames = framesFor(message);
        frames[1][3] = static_cast<std::uint8_t>(frames[1][3] + 1);
        break;
      }
      case Flaw::repeatedFrame: {
        message = responseMessage(challenge, std::string(300, 'p'));
        frames = framesFor(message);
        frames.insert(frames.begin() + 1, frames[0]);
        break;
      }
      case Flaw::shortenedFrame: {
        // A middle frame one byte short leaves a gap no frame could fill.
        message = responseMessage(challenge, std::string(300, 'p'));
        frames = framesFor(message);
        frames[0].pop_back();
        break;
      }
      case Flaw::totalAboveMaximum: frames = {sim::frame(2081, 0, message)}; break;
      case Flaw::wrongEcho: {
        Bytes echo = challenge;
        echo[31] ^= 0x01;
        frames = framesFor(responseMessage(echo, "a proof"));
        break;
      }
      case Flaw::onlyTheChallenge: frames = framesFor(challenge); break;
      case Flaw::invalidUtf8: frames = framesFor(responseMessage(challenge, "\xff")); break;
    }
    // A correct response right behind the flawed one finds the exchange over.
    for (auto& good : framesFor(message)) frames.push_back(good);
    return frames;
  });
  loop.advanceTo(attempt + 1);

  EXPECT_EQ(peer.server.writes().size(), 2u);
  EXPECT_EQ(events.count("onNearbyIdentity"), 0u);
  EXPECT_EQ(usage().cancels, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Flaws, FlawedResponseTest,
    testing::Values(FlawCase{"WrongOffset", Flaw::wrongOffset}, FlawCase{"LaterFrameOffset", Flaw::laterFrameOffset},
                    FlawCase{"RepeatedFrame", Flaw::repeatedFrame}, FlawCase{"ShortenedFrame", Flaw::shortenedFrame},
                    FlawCase{"TotalAboveMaximum", Flaw::totalAboveMaximum}, FlawCase{"WrongEcho", Flaw::wrongEcho},
                    FlawCase{"OnlyTheChallenge", Flaw::onlyTheChallenge}, FlawCase{"InvalidUtf8", Flaw::invalidUtf8}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Invalidated services ------------------------------------------------------------------------

TEST_F(ExchangeTest, APeerWithdrawingItsServicesEndsTheConnection) {
  startRadio();
  Peer& peer = advertisingPeer();
  loop.advanceTo(attempt + 1);
  ASSERT_EQ(peer.server.writes().size(), 2u);

  peer.server.manager().removeAllServices();
  loop.advance(1);
  EXPECT_EQ(usage().cancels, 1u);
  EXPECT_EQ(events.count("onNearbyIdentity"), 0u);
}

TEST_F(ExchangeTest, AnInvalidatedServiceEndsOnlyItsOwnExchange) {
  NEARBY_ONLY_ON_SIMULATED_OBJECTS();
  startRadio();
  Peer& peer = advertisingPeer(
      {sim::ScriptedPeripheral::identityService(ids), sim::ScriptedPeripheral::identityService(ids)});
  loop.advanceTo(attempt + 1);
  std::vector<Bytes> challenges;
  for (std::size_t service = 0; service < 2; ++service) {
    challenges.push_back(
        sim::messageOf(writesByCharacteristic(peer)[published(peer, service, ids.request).get()]).value_or(Bytes{}));
  }
  auto invalidated = peripheralOf(peer)->services()->at(0);

  radio->didModifyServices(peripheralOf(peer), {invalidated});
  EXPECT_EQ(usage().cancels, 0u);
  peer.server.notify(framesFor(responseMessage(challenges[0], "first")), nullptr, published(peer, 0, ids.response));
  peer.server.notify(framesFor(responseMessage(challenges[1], "second")), nullptr, published(peer, 1, ids.response));
  loop.advance(1);

  auto identities = named("onNearbyIdentity");
  ASSERT_EQ(identities.size(), 1u);
  EXPECT_EQ(identities[0].fields.at("payload"), "second");
  EXPECT_EQ(usage().cancels, 1u);
}

}  // namespace
}  // namespace nearby
