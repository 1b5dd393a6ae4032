// The radio as GATT server of the identity service: challenge writes and their ATT results, the
// subscriber, rate and request-time limits, "respond" in every outcome, and notifications under
// the platform's flow control.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "radio_fixture.hpp"
#include "support/sim/frames.hpp"
#include "support/sim/scripted_central.hpp"

namespace nearby {
namespace {

constexpr std::uint8_t success = 0x00;
constexpr std::uint8_t writeNotPermitted = 0x03;
constexpr std::uint8_t invalidLength = 0x0D;

Bytes challengeOf(std::uint8_t seed) {
  Bytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return bytes;
}

// The whole challenge in one frame.
Bytes singleFrame(const Bytes& message) { return sim::framesOf(message, message.size() + 4).front(); }

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes concat(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::string lowerHex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (auto byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

std::string repeated(const std::string& unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

class IdentityServiceTest : public RadioFixture {
 protected:
  void SetUp() override {
    // Frequent advertisements keep connecting many clients quick in virtual time.
    air.setAdvertisingInterval(0.05);
    ASSERT_TRUE(startRadio(true, false));
  }

  // A client on a host of its own that takes `updateLength` bytes per notification.
  sim::ScriptedCentral& addClient(std::size_t updateLength = 185) {
    auto& host = air.addHost("client " + std::to_string(clients_.size() + 1));
    host.setMaximumUpdateLength(updateLength);
    clients_.push_back(std::make_unique<sim::ScriptedCentral>(loop, host, ids));
    return *clients_.back();
  }
  sim::ScriptedCentral& addSubscribedClient(std::size_t updateLength = 185) {
    auto& client = addClient(updateLength);
    EXPECT_TRUE(client.open(radioHost));
    return client;
  }

  std::size_t requestEvents() const { return events.count("onNearbyIdentityRequest"); }
  const EmittedEvent& lastRequest() const { return *events.last("onNearbyIdentityRequest"); }
  std::string lastRequestId() const { return lastRequest().fields.at("id").get<std::string>(); }

  // Writes a whole challenge in frames of `mtu` bytes, expects exactly one request for it and
  // returns the request's id.
  std::string requestFrom(sim::ScriptedCentral& client, const Bytes& challenge, std::size_t mtu = 20) {
    const auto before = requestEvents();
    EXPECT_EQ(client.writeMessage(challenge, mtu), success);
    EXPECT_EQ(requestEvents(), before + 1);
    return requestEvents() > before ? lastRequestId() : std::string();
  }

  // Runs until the client holds a whole message; long enough for the longest at small frames.
  static std::optional<Bytes> messageFor(ManualLoop& loop, const sim::ScriptedCentral& client) {
    sim::runUntil(
        loop, [&] { return sim::messageOf(client.notifications()).has_value(); }, 5.0);
    return sim::messageOf(client.notifications());
  }

  // Responds and waits for the client to hold the whole response message.
  std::optional<Bytes> answer(sim::ScriptedCentral& client, const std::string& id, const std::string& proof) {
    EXPECT_TRUE(radio->respond(id, proof));
    return messageFor(loop, client);
  }

  std::vector<std::unique_ptr<sim::ScriptedCentral>> clients_;
};

// ---- Challenges ------------------------------------------------------------------------------

TEST_F(IdentityServiceTest, ChallengeInTwoFramesBecomesOneIdentityRequest) {
  auto& client = addSubscribedClient();
  const Bytes challenge = challengeOf(1);
  const auto frames = sim::framesOf(challenge, 20);
  ASSERT_EQ(frames.size(), 2u);

  EXPECT_EQ(client.write(frames[0]), success);
  EXPECT_EQ(requestEvents(), 0u);
  EXPECT_EQ(client.write(frames[1]), success);
  ASSERT_EQ(requestEvents(), 1u);

  const auto& fields = lastRequest().fields;
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields.at("challenge"), lowerHex(challenge));
  const std::string id = fields.at("id").get<std::string>();
  ASSERT_TRUE(Uuid::isTextual(id));
  EXPECT_EQ(id, Uuid::parse(id)->text()) << "canonical upper-case form";
  EXPECT_EQ(fields.at("token"), radio->token());
  EXPECT_EQ(radio->requestCount(), 1u);
  EXPECT_EQ(radio->requestTimeCount(), 1u);
}

TEST_F(IdentityServiceTest, EachChallengeGetsItsOwnRequestId) {
  auto& first = addSubscribedClient();
  auto& second = addSubscribedClient();
  const auto firstId = requestFrom(first, challengeOf(1));
  const auto secondId = requestFrom(second, challengeOf(2));
  EXPECT_NE(firstId, secondId);
  EXPECT_EQ(radio->requestCount(), 2u);
}

// A write that fails its batch, sent while a challenge is half written.
struct BadWriteCase {
  const char* name;
  std::function<Bytes(const std::vector<Bytes>& frames)> value;
  std::function<sim::WriteOptions(const sim::ScriptedCentral& client)> options;
};

sim::WriteOptions plain(const sim::ScriptedCentral&) { return {}; }

class BadWriteTest : public IdentityServiceTest, public ::testing::WithParamInterface<BadWriteCase> {};

TEST_P(BadWriteTest, IsAnsweredInvalidLengthAndResetsTheWriter) {
  auto& client = addSubscribedClient();
  const Bytes challenge = challengeOf(3);
  const auto frames = sim::framesOf(challenge, 20);
  ASSERT_EQ(client.write(frames[0]), success);

  EXPECT_EQ(client.write(GetParam().value(frames), GetParam().options(client)), invalidLength);
  // The half-written challenge is gone: its second half no longer continues anything.
  EXPECT_EQ(client.write(frames[1]), invalidLength);
  EXPECT_EQ(requestEvents(), 0u);
  EXPECT_EQ(radio->requestTimeCount(), 0u);

  // Idle again, not wedged: a whole challenge goes through.
  requestFrom(client, challenge);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, BadWriteTest,
    ::testing::Values(
        BadWriteCase{"ToTheResponseCharacteristic", [](const auto& frames) { return frames[1]; },
                     [](const sim::ScriptedCentral& client) { return sim::WriteOptions{.target = client.response()}; }},
        BadWriteCase{"WithNonZeroOffset", [](const auto& frames) { return frames[1]; },
                     [](const sim::ScriptedCentral&) { return sim::WriteOptions{.offset = 1}; }},
        BadWriteCase{"Empty", [](const auto&) { return Bytes{}; }, plain},
        BadWriteCase{"HeaderOnly",
                     [](const auto&) {
                       return Bytes{0x00, 0x20, 0x00, 0x10};
                     },
                     plain},
        BadWriteCase{"RepeatedFirstFrame", [](const auto& frames) { return frames[0]; }, plain},
        BadWriteCase{"TotalChangesMidMessage",
                     [](const auto& frames) {
                       Bytes value = frames[1];
                       value[1] = 0x1F;
                       return value;
                     },
                     plain},
        BadWriteCase{"PayloadRunsPastTheEnd", [](const auto& frames) { return concat(frames[1], Bytes{0x01}); }, plain},
        BadWriteCase{"TotalAbove32", [](const auto&) { return sim::frame(33, 0, Bytes(16, 0x01)); }, plain}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedMessageCase {
  const char* name;
  Bytes value;
};

class RefusedMessageTest : public IdentityServiceTest, public ::testing::WithParamInterface<RefusedMessageCase> {};

TEST_P(RefusedMessageTest, FromAnIdleCentralIsAnsweredInvalidLength) {
  auto& client = addSubscribedClient();
  EXPECT_EQ(client.write(GetParam().value), invalidLength);
  EXPECT_EQ(requestEvents(), 0u);
  EXPECT_EQ(radio->requestTimeCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RefusedMessageTest,
    ::testing::Values(RefusedMessageCase{"SixteenByteMessage", singleFrame(Bytes(16, 0x05))},
                      RefusedMessageCase{"OneByteMessage", singleFrame(Bytes{0x05})},
                      RefusedMessageCase{"FirstFrameAnnouncing33", sim::frame(33, 0, Bytes(16, 0x05))},
                      RefusedMessageCase{"FirstFrameWithOffset", sim::frame(32, 16, Bytes(16, 0x05))},
                      RefusedMessageCase{"TotalOfZero", sim::frame(0, 0, Bytes(4, 0x05))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityServiceTest, CentralWithoutSubscriptionIsRefused) {
  auto& stranger = addClient();
  ASSERT_TRUE(stranger.connect(radioHost));
  ASSERT_TRUE(stranger.discover());
  EXPECT_EQ(stranger.write(singleFrame(challengeOf(1))), invalidLength);

  auto& leaver = addSubscribedClient();
  ASSERT_TRUE(leaver.unsubscribe());
  EXPECT_EQ(radio->subscriberCount(), 0u);
  EXPECT_EQ(leaver.write(singleFrame(challengeOf(2))), invalidLength);
  EXPECT_EQ(requestEvents(), 0u);
}

TEST_F(IdentityServiceTest, WriteWhileAwaitingTheAnswerLosesTheRequest) {
  auto& client = addSubscribedClient();
  const auto id = requestFrom(client, challengeOf(1));
  loop.advance(2.5);
  EXPECT_EQ(client.write(singleFrame(challengeOf(2))), invalidLength);
  EXPECT_EQ(radio->requestCount(), 0u);
  EXPECT_FALSE(radio->respond(id, "proof"));
  EXPECT_EQ(requestEvents(), 1u);
}

TEST_F(IdentityServiceTest, WriteWhileSendingAbandonsTheResponse) {
  auto& client = addSubscribedClient();
  const auto id = requestFrom(client, challengeOf(1));
  radioHost.setTransmitQueueCapacity(0);
  ASSERT_TRUE(radio->respond(id, "proof"));
  loop.advance(2.5);
  EXPECT_EQ(client.write(singleFrame(challengeOf(2))), invalidLength);

  radioHost.setTransmitQueueCapacity(4);
  loop.advance(1.0);
  EXPECT_TRUE(client.notifications().empty());
  EXPECT_EQ(requestEvents(), 1u);
}

// ---- Limits ----------------------------------------------------------------------------------

struct RateCase {
  const char* name;
  double after;  // seconds after the previous challenge was accepted
  std::uint8_t result;
};

class RateLimitTest : public IdentityServiceTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateLimitTest, NextChallengeOfACentralWaitsTwoSeconds) {
  auto& client = addSubscribedClient();
  // Without latency each write is handled at the very time it is sent.
  air.setLatency(0);
  requestFrom(client, challengeOf(1), 36);
  const double accepted = lastRequest().time;
  // The parent answers and the response goes out at once: the central is idle again.
  ASSERT_TRUE(answer(client, lastRequestId(), "proof"));

  loop.advanceTo(accepted + GetParam().after);
  EXPECT_EQ(client.write(singleFrame(challengeOf(2))), GetParam().result);
  EXPECT_EQ(requestEvents(), GetParam().result == success ? 2u : 1u);

  // A refusal does not extend the wait.
  loop.advanceTo(std::max(loop.uptime(), accepted + 2.0));
  if (GetParam().result != success) requestFrom(client, challengeOf(3), 36);
}

INSTANTIATE_TEST_SUITE_P(Intervals, RateLimitTest,
                         ::testing::Values(RateCase{"JustBefore", 1.999, invalidLength},
                                           RateCase{"Exactly", 2.0, success}, RateCase{"After", 2.5, success}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityServiceTest, SixteenSubscribersAtMost) {
  std::vector<sim::ScriptedCentral*> subscribed;
  for (int i = 0; i < 16; ++i) subscribed.push_back(&addSubscribedClient());
  auto& seventeenth = addSubscribedClient();
  EXPECT_EQ(radio->subscriberCount(), 16u);
  EXPECT_EQ(seventeenth.write(singleFrame(challengeOf(17))), invalidLength);

  ASSERT_TRUE(subscribed.front()->unsubscribe());
  EXPECT_EQ(radio->subscriberCount(), 15u);
  ASSERT_TRUE(seventeenth.unsubscribe());
  ASSERT_TRUE(seventeenth.subscribe());
  EXPECT_EQ(radio->subscriberCount(), 16u);
  requestFrom(seventeenth, challengeOf(17));
  requestFrom(*subscribed.back(), challengeOf(16));
}

TEST_F(IdentityServiceTest, SixtyFourCentralsHeldInRequestTimesAtMost) {
  // Every client stays connected; no controller of ours holds 65 links, this one must.
  radioHost.setControllerLimits({.connections = 128});
  const double start = loop.uptime();
  std::vector<sim::ScriptedCentral*> known;
  for (int i = 0; i < 64; ++i) {
    auto& client = addSubscribedClient();
    requestFrom(client, challengeOf(static_cast<std::uint8_t>(i)), 36);
    // Leaving frees the subscriber slot; the request time stays.
    ASSERT_TRUE(client.unsubscribe());
    known.push_back(&client);
  }
  ASSERT_EQ(radio->requestTimeCount(), 64u);
  ASSERT_LT(loop.uptime() - start, 50.0) << "no entry may age out during the set-up";

  auto& newcomer = addSubscribedClient();
  // Refused before its frame is even read: a first half is refused as well.
  EXPECT_EQ(newcomer.write(sim::framesOf(challengeOf(100), 20).front()), invalidLength);
  EXPECT_EQ(radio->requestTimeCount(), 64u);

  auto& returning = *known.front();
  ASSERT_TRUE(returning.subscribe());
  requestFrom(returning, challengeOf(101), 36);

  // Once the oldest entries are more than 60 s old the sweep forgets them and room is made.
  loop.advanceTo(start + 64.0);
  EXPECT_LT(radio->requestTimeCount(), 64u);
  requestFrom(newcomer, challengeOf(102));
}

// ---- Batches ---------------------------------------------------------------------------------

struct BatchCase {
  const char* name;
  bool firstGood;    // the first client's whole challenge, or that write with an offset
  bool secondGood;   // the second client's completing frame, or that frame with an offset
  bool secondFirst;  // the second client's write comes first in the batch
  std::uint8_t result;
  std::size_t requests;
  std::size_t requestTimes;
  std::uint8_t firstAgainAtOnce;  // the first client's next challenge, right after the batch
};

class BatchTest : public IdentityServiceTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchTest, IsAnsweredOnceForAllItsWrites) {
  const auto& param = GetParam();
  auto& first = addSubscribedClient();
  auto& second = addSubscribedClient();
  const Bytes firstChallenge = challengeOf(1);
  const Bytes secondChallenge = challengeOf(2);
  const auto secondFrames = sim::framesOf(secondChallenge, 20);
  ASSERT_EQ(second.write(secondFrames[0]), success);

  radioHost.batchIncomingWrites(2);
  auto sendFirst = [&] { first.send(singleFrame(firstChallenge), {.offset = param.firstGood ? 0u : 1u}); };
  auto sendSecond = [&] { second.send(secondFrames[1], {.offset = param.secondGood ? 0u : 1u}); };
  if (param.secondFirst) {
    sendSecond();
    sendFirst();
  } else {
    sendFirst();
    sendSecond();
  }
  ASSERT_TRUE(sim::runUntil(loop, [&] { return !first.answers().empty() && !second.answers().empty(); }));

  EXPECT_EQ(first.answers().back(), param.result);
  EXPECT_EQ(second.answers().back(), param.result);
  EXPECT_EQ(radioHost.usage().responses, 2u) << "one answer for the earlier write, one for the batch";
  ASSERT_EQ(requestEvents(), param.requests);
  if (param.requests == 2) {
    const auto& all = events.all();
    EXPECT_EQ(all[all.size() - 2].fields.at("challenge"),
              lowerHex(param.secondFirst ? secondChallenge : firstChallenge));
    EXPECT_EQ(all.back().fields.at("challenge"), lowerHex(param.secondFirst ? firstChallenge : secondChallenge));
  }
  EXPECT_EQ(radio->requestCount(), param.requests);
  EXPECT_EQ(radio->requestTimeCount(), param.requestTimes);

  EXPECT_EQ(first.write(singleFrame(challengeOf(3))), param.firstAgainAtOnce);
  if (param.result != success) {
    // Every central of a failed batch is reset: the second client's first half is gone too.
    EXPECT_EQ(second.write(secondFrames[1]), invalidLength);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Compositions, BatchTest,
    ::testing::Values(
        // The first client's challenge completed, then the batch failed: no request, but rate-limited.
        BatchCase{"GoodChallengeThenBadWrite", true, false, false, invalidLength, 0, 1, invalidLength},
        // Checking stops at the bad write, so the challenge after it was never read.
        BatchCase{"BadWriteThenGoodChallenge", true, false, true, invalidLength, 0, 0, success},
        BatchCase{"BadChallengeThenGoodFrame", false, true, false, invalidLength, 0, 0, success},
        BatchCase{"TwoGoodChallenges", true, true, false, success, 2, 2, invalidLength},
        BatchCase{"TwoGoodChallengesOtherOrder", true, true, true, success, 2, 2, invalidLength}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityServiceTest, FailedBatchRateLimitsTheCompletedChallengeForTwoSeconds) {
  auto& first = addSubscribedClient();
  auto& second = addSubscribedClient();
  air.setLatency(0);
  radioHost.batchIncomingWrites(2);
  const double sent = loop.uptime();
  first.send(singleFrame(challengeOf(1)));
  second.send(Bytes{0x00});
  ASSERT_TRUE(sim::runUntil(loop, [&] { return !first.answers().empty(); }));
  EXPECT_EQ(first.answers().back(), invalidLength);

  loop.advanceTo(sent + 1.999);
  EXPECT_EQ(first.write(singleFrame(challengeOf(2))), invalidLength);
  loop.advanceTo(sent + 2.0);
  requestFrom(first, challengeOf(3), 36);
  EXPECT_EQ(requestEvents(), 1u);
}

TEST_F(IdentityServiceTest, CloseFromInsideAnIdentityRequestEndsTheBatchThere) {
  onEvent = [this](const EmittedEvent& event) {
    if (event.name == "onNearbyIdentityRequest") radio->close();
  };
  auto& first = addSubscribedClient();
  auto& second = addSubscribedClient();
  events.clear();
  radioHost.batchIncomingWrites(2);
  first.send(singleFrame(challengeOf(1)));
  second.send(singleFrame(challengeOf(2)));
  loop.advance(5.0);

  // The closed radio reports nothing more and keeps no record.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"onNearbyIdentityRequest", "onNearbyState"}));
  EXPECT_EQ(radio->requestCount(), 0u);
  EXPECT_EQ(radio->subscriberCount(), 0u);
  EXPECT_EQ(radio->requestTimeCount(), 0u);
}

// ---- Not ready, not advertising --------------------------------------------------------------

// Stands in for the platform where a batch must reach a radio that can no longer be reached
// through the simulation: its service is withdrawn whenever it stops being ready.
class AnswerLog final : public ble::PeripheralManager {
 public:
  std::vector<std::pair<std::shared_ptr<ble::AttRequest>, ble::AttResult>> answers;

  ble::ManagerState state() const override { return ble::ManagerState::poweredOn; }
  void setDelegate(std::weak_ptr<ble::PeripheralManagerDelegate>) override {}
  void addService(const std::shared_ptr<ble::MutableService>&) override {}
  void removeAllServices() override {}
  void startAdvertising(const ble::AdvertisementData&) override {}
  bool isAdvertising() const override { return false; }
  void stopAdvertising() override {}
  void respond(const std::shared_ptr<ble::AttRequest>& request, ble::AttResult result) override {
    answers.emplace_back(request, result);
  }
  bool updateValue(const Bytes&, const std::shared_ptr<ble::MutableCharacteristic>&,
                   const std::vector<std::shared_ptr<ble::Central>>&) override {
    return true;
  }
};

class FixedCentral final : public ble::Central {
 public:
  Uuid identifier() const override { return identifier_; }
  std::size_t maximumUpdateValueLength() const override { return 185; }

 private:
  Uuid identifier_ = *Uuid::parse("5E1F0000-0000-4000-8000-000000000001");
};

class UnavailableTest;

struct UnavailableCase {
  const char* name;
  std::function<void(UnavailableTest&)> prepare;
};

class UnavailableTest : public RadioFixture, public ::testing::WithParamInterface<UnavailableCase> {
 public:
  using RadioFixture::radio;
  using RadioFixture::radioHost;
  using RadioFixture::startRadio;
};

TEST_P(UnavailableTest, WritesAreAnsweredNotPermittedThroughTheFirstRequest) {
  GetParam().prepare(*this);
  AnswerLog manager;
  auto central = std::make_shared<FixedCentral>();
  auto characteristic = std::make_shared<ble::MutableCharacteristic>(NearbyAppleRadio::requestId, ble::property::write,
                                                                     ble::permission::writeable);
  const auto frames = sim::framesOf(challengeOf(1), 20);
  std::vector<std::shared_ptr<ble::AttRequest>> batch{
      std::make_shared<ble::AttRequest>(ble::AttRequest{central, characteristic, 0, frames[0]}),
      std::make_shared<ble::AttRequest>(ble::AttRequest{central, characteristic, 0, frames[1]})};

  radio->didReceiveWriteRequests(manager, batch);
  ASSERT_EQ(manager.answers.size(), 1u);
  EXPECT_EQ(manager.answers[0].first, batch[0]);
  EXPECT_EQ(static_cast<std::uint8_t>(manager.answers[0].second), writeNotPermitted);

  radio->didReceiveWriteRequests(manager, {});
  EXPECT_EQ(manager.answers.size(), 1u) << "an empty batch is not answered";
  EXPECT_EQ(events.count("onNearbyIdentityRequest"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    States, UnavailableTest,
    ::testing::Values(UnavailableCase{"NeverConfigured", [](UnavailableTest&) {}},
                      UnavailableCase{"ScanningOnly",
                                      [](UnavailableTest& test) { ASSERT_TRUE(test.startRadio(false, true)); }},
                      UnavailableCase{"PeripheralPoweredOff",
                                      [](UnavailableTest& test) {
                                        test.radioHost.setPeripheralState(ble::ManagerState::poweredOff);
                                        ASSERT_FALSE(test.startRadio(true, false));
                                      }},
                      UnavailableCase{"Closed",
                                      [](UnavailableTest& test) {
                                        ASSERT_TRUE(test.startRadio(true, false));
                                        test.radio->close();
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityServiceTest, EmptyBatchIsNotAnswered) {
  AnswerLog manager;
  radio->didReceiveWriteRequests(manager, {});
  EXPECT_TRUE(manager.answers.empty());
  EXPECT_EQ(events.names(), (std::vector<std::string>{"onNearbyState", "onNearbyState"}));
}

// ---- respond ---------------------------------------------------------------------------------

struct AnswerCase {
  const char* name;
  std::string proof;
  std::size_t updateLength;
  double delay;  // seconds between the request and the answer
};

class AnswerTest : public IdentityServiceTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, IsNotifiedInFramesThatReassembleToChallengeAndProof) {
  const auto& param = GetParam();
  auto& client = addSubscribedClient(param.updateLength);
  const Bytes challenge = challengeOf(9);
  const auto id = requestFrom(client, challenge);
  loop.advanceTo(lastRequest().time + param.delay);
  const double answered = loop.uptime();

  ASSERT_TRUE(radio->respond(id, param.proof));
  const auto message = messageFor(loop, client);
  const Bytes expected = concat(challenge, bytesOf(param.proof));
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, expected);
  // Frames exactly as large as the central takes, each sent once, in order.
  EXPECT_EQ(client.notifications(), sim::framesOf(expected, param.updateLength));
  EXPECT_EQ(radio->requestCount(), 0u);

  EXPECT_FALSE(radio->respond(id, param.proof)) << "an id is answered once";
  // Idle once the last frame was taken, with no deadline left over: a challenge begun 11 s after
  // the answer has its own 12 s.
  const auto frames = sim::framesOf(challengeOf(10), 20);
  loop.advanceTo(answered + 11.0);
  EXPECT_EQ(client.write(frames[0]), success);
  loop.advanceTo(answered + 14.5);
  EXPECT_EQ(client.write(frames[1]), success);
  EXPECT_EQ(requestEvents(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Proofs, AnswerTest,
                         ::testing::Values(AnswerCase{"OneByteInOneFrame", "p", 185, 0.0},
                                           AnswerCase{"ManyFramesAtTwentyBytes", repeated("proof-", 20), 20, 0.0},
                                           AnswerCase{"SmallestFrames", "proof", 5, 0.0},
                                           AnswerCase{"LongestProof", repeated("x", 2048), 23, 0.0},
                                           AnswerCase{"LongestProofInTwoByteCharacters", repeated("\xC3\xA9", 1024),
                                                      185, 0.0},
                                           AnswerCase{"JustBeforeTheDeadline", "proof", 185, 11.999}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityServiceTest, RespondMatchesTheRequestIdExactly) {
  auto& client = addSubscribedClient();
  const auto id = requestFrom(client, challengeOf(1));
  std::string lower = id;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  ASSERT_NE(lower, id);

  EXPECT_FALSE(radio->respond(lower, "proof"));
  EXPECT_FALSE(radio->respond(Uuid::random(random).text(), "proof"));
  EXPECT_FALSE(radio->respond("", "proof"));
  EXPECT_EQ(radio->requestCount(), 1u) << "refusing an unknown id leaves the real one alone";
  EXPECT_TRUE(answer(client, id, "proof"));
}

class RefusedAnswerTest;

// What happens between the request and the answer, and the answer given.
struct RefusedAnswerCase {
  const char* name;
  std::function<void(RefusedAnswerTest&, sim::ScriptedCentral&)> before;
  std::optional<std::string> payload;
  // The central stays subscribed and idle: it may challenge again after the rate limit.
  bool idleAfterwards;
  std::size_t updateLength = 185;
};

class RefusedAnswerTest : public IdentityServiceTest, public ::testing::WithParamInterface<RefusedAnswerCase> {
 public:
  using IdentityServiceTest::lastRequest;
  using IdentityServiceTest::loop;
  using IdentityServiceTest::radio;
  using IdentityServiceTest::radioHost;
};

TEST_P(RefusedAnswerTest, ReturnsFalseAndDropsTheRequest) {
  const auto& param = GetParam();
  auto& client = addSubscribedClient(param.updateLength);
  const auto id = requestFrom(client, challengeOf(1));
  const double requested = lastRequest().time;
  param.before(*this, client);
  const auto reported = events.all().size();

  EXPECT_FALSE(radio->respond(id, param.payload));
  EXPECT_EQ(events.all().size(), reported);
  EXPECT_FALSE(radio->respond(id, "proof"));
  loop.advance(0.5);
  EXPECT_EQ(radio->requestCount(), 0u);
  EXPECT_TRUE(client.notifications().empty());

  if (param.idleAfterwards) {
    // Idle, with no deadline left over: a challenge begun 11 s after the request has its own 12 s.
    const auto frames = sim::framesOf(challengeOf(2), 20);
    loop.advanceTo(requested + 11.0);
    EXPECT_EQ(client.write(frames[0]), success);
    loop.advanceTo(requested + 14.5);
    EXPECT_EQ(client.write(frames[1]), success);
    EXPECT_EQ(requestEvents(), 2u);
  }
}

void nothing(RefusedAnswerTest&, sim::ScriptedCentral&) {}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RefusedAnswerTest,
    ::testing::Values(
        RefusedAnswerCase{"NullPayload", nothing, std::nullopt, true},
        RefusedAnswerCase{"EmptyProof", nothing, "", true},
        RefusedAnswerCase{"ProofOf2049Bytes", nothing, repeated("x", 2049), true},
        RefusedAnswerCase{"ProofOf2050BytesIn1025Characters", nothing, repeated("\xC3\xA9", 1025), true},
        RefusedAnswerCase{"CentralTakesFourBytes", nothing, "proof", true, 4},
        // Dead from its deadline on, even before the sweep removed it; its subscriber is left to
        // the sweep.
        RefusedAnswerCase{"AtTheDeadline",
                          [](RefusedAnswerTest& test, sim::ScriptedCentral&) {
                            test.loop.advanceTo(test.lastRequest().time + 12.0);
                            ASSERT_EQ(test.radio->requestCount(), 1u) << "the sweep has not run yet";
                          },
                          "proof", false},
        // Leaving removes the central's outstanding request at once.
        RefusedAnswerCase{"CentralUnsubscribed",
                          [](RefusedAnswerTest& test, sim::ScriptedCentral& client) {
                            ASSERT_TRUE(client.unsubscribe());
                            EXPECT_EQ(test.radio->requestCount(), 0u);
                          },
                          "proof", false},
        RefusedAnswerCase{"CentralDisconnected",
                          [](RefusedAnswerTest& test, sim::ScriptedCentral& client) {
                            ASSERT_TRUE(client.disconnect());
                            EXPECT_EQ(test.radio->requestCount(), 0u);
                          },
                          "proof", false},
        RefusedAnswerCase{"AdvertisingTurnedOff",
                          [](RefusedAnswerTest& test, sim::ScriptedCentral&) { test.radio->configure(false, true); },
                          "proof", false},
        // The manager is off already while its state callback is still on its way.
        RefusedAnswerCase{"PeripheralPoweringOff",
                          [](RefusedAnswerTest& test, sim::ScriptedCentral&) {
                            test.radioHost.setPeripheralState(ble::ManagerState::poweredOff);
                            ASSERT_EQ(test.radio->requestCount(), 1u);
                          },
                          "proof", false},
        RefusedAnswerCase{"PeripheralPoweredOff",
                          [](RefusedAnswerTest& test, sim::ScriptedCentral&) {
                            test.radioHost.setPeripheralState(ble::ManagerState::poweredOff);
                            test.loop.runPending();
                          },
                          "proof", false},
        RefusedAnswerCase{"RadioClosed", [](RefusedAnswerTest& test, sim::ScriptedCentral&) { test.radio->close(); },
                          "proof", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Deadlines -------------------------------------------------------------------------------

struct DeadlineCase {
  const char* name;
  double after;  // seconds after the step began
  bool alive;
};

class HalfChallengeDeadlineTest : public IdentityServiceTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(HalfChallengeDeadlineTest, SecondHalfCountsOnlyBeforeTheSweepResetsTheWriter) {
  auto& client = addSubscribedClient();
  const auto frames = sim::framesOf(challengeOf(1), 20);
  const double started = loop.uptime();
  ASSERT_EQ(client.write(frames[0]), success);
  loop.advanceTo(started + GetParam().after);
  EXPECT_EQ(client.write(frames[1]), GetParam().alive ? success : invalidLength);
  EXPECT_EQ(requestEvents(), GetParam().alive ? 1u : 0u);
}

// The sweep runs every 2 s, so a step is cut off between 12 and 14 s after it began.
INSTANTIATE_TEST_SUITE_P(Steps, HalfChallengeDeadlineTest,
                         ::testing::Values(DeadlineCase{"WithinTwelveSeconds", 11.9, true},
                                           DeadlineCase{"AfterTheNextSweep", 14.1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityServiceTest, UnansweredRequestIsDroppedByTheSweepAndTheCentralIsIdleAgain) {
  auto& client = addSubscribedClient();
  const auto id = requestFrom(client, challengeOf(1));
  loop.advanceTo(lastRequest().time + 14.1);
  EXPECT_EQ(radio->requestCount(), 0u);
  EXPECT_FALSE(radio->respond(id, "proof"));
  requestFrom(client, challengeOf(2));
}

// ---- Flow control ----------------------------------------------------------------------------

TEST_F(IdentityServiceTest, RefusedNotificationIsOfferedAgainFirst) {
  auto& client = addSubscribedClient(20);
  const auto id = requestFrom(client, challengeOf(1));
  const std::string proof = repeated("flow-controlled ", 12);
  const Bytes expected = concat(challengeOf(1), bytesOf(proof));
  const auto frames = sim::framesOf(expected, 20);
  radioHost.setTransmitQueueCapacity(1);
  const auto updates = radioHost.usage().updates;

  EXPECT_EQ(answer(client, id, proof), expected);
  EXPECT_EQ(client.notifications(), frames) << "no frame skipped or repeated";
  EXPECT_GT(radioHost.usage().updates - updates, frames.size()) << "the platform refused some frames";
}

TEST_F(IdentityServiceTest, RefusedSendingResumesOnlyWithTheReadyCallback) {
  auto& client = addSubscribedClient(20);
  const auto id = requestFrom(client, challengeOf(1));
  const Bytes expected = concat(challengeOf(1), bytesOf("resumed"));
  radioHost.setTransmitQueueCapacity(0);
  const auto updates = radioHost.usage().updates;

  ASSERT_TRUE(radio->respond(id, "resumed"));
  loop.advance(5.0);
  EXPECT_TRUE(client.notifications().empty());
  EXPECT_EQ(radioHost.usage().updates, updates + 1) << "one refused offer, then waiting";

  radioHost.setTransmitQueueCapacity(4);
  EXPECT_EQ(messageFor(loop, client), expected);
  EXPECT_EQ(client.notifications(), sim::framesOf(expected, 20));
}

class StalledResponseTest : public IdentityServiceTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(StalledResponseTest, IsAbandonedByTheSweepAtItsDeadline) {
  auto& client = addSubscribedClient(20);
  const auto id = requestFrom(client, challengeOf(1));
  const Bytes expected = concat(challengeOf(1), bytesOf("stalled"));
  radioHost.setTransmitQueueCapacity(0);
  const double answered = loop.uptime();
  ASSERT_TRUE(radio->respond(id, "stalled"));

  loop.advanceTo(answered + GetParam().after);
  radioHost.setTransmitQueueCapacity(4);
  loop.advance(1.0);
  if (GetParam().alive) {
    EXPECT_EQ(sim::messageOf(client.notifications()), expected);
  } else {
    EXPECT_TRUE(client.notifications().empty());
    // The subscriber is idle again, not stuck sending.
    requestFrom(client, challengeOf(2));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, StalledResponseTest,
                         ::testing::Values(DeadlineCase{"ReadyWithinTwelveSeconds", 11.9, true},
                                           DeadlineCase{"ReadyAfterTheNextSweep", 14.1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Leaving { unsubscribe, disconnect };

class LeavingMidResponseTest : public IdentityServiceTest, public ::testing::WithParamInterface<Leaving> {};

TEST_P(LeavingMidResponseTest, CentralGetsNoMoreFrames) {
  auto& client = addSubscribedClient(20);
  const auto id = requestFrom(client, challengeOf(1));
  const std::string proof = repeated("abandoned ", 30);
  const auto frames = sim::framesOf(concat(challengeOf(1), bytesOf(proof)), 20);
  radioHost.setTransmitQueueCapacity(1);
  ASSERT_TRUE(radio->respond(id, proof));
  ASSERT_TRUE(client.waitForNotifications(2));

  ASSERT_TRUE(GetParam() == Leaving::unsubscribe ? client.unsubscribe() : client.disconnect());
  loop.runPending();
  const auto offered = radioHost.usage().updates;
  const auto received = client.notifications().size();
  loop.advance(5.0);

  // Nothing further is even offered to the platform for it.
  EXPECT_EQ(radioHost.usage().updates, offered);
  EXPECT_EQ(client.notifications().size(), received);
  EXPECT_LT(received, frames.size());
  EXPECT_EQ(radio->subscriberCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, LeavingMidResponseTest, ::testing::Values(Leaving::unsubscribe, Leaving::disconnect),
                         [](const auto& info) {
                           return info.param == Leaving::unsubscribe ? "Unsubscribe" : "Disconnect";
                         });

TEST_F(IdentityServiceTest, ConcurrentResponsesEachReachTheirOwnCentralWhole) {
  auto& first = addSubscribedClient(20);
  auto& second = addSubscribedClient(23);
  const auto firstId = requestFrom(first, challengeOf(1));
  const auto secondId = requestFrom(second, challengeOf(2));
  const std::string firstProof = repeated("first ", 15);
  const std::string secondProof = repeated("second ", 15);
  radioHost.setTransmitQueueCapacity(1);

  ASSERT_TRUE(radio->respond(firstId, firstProof));
  ASSERT_TRUE(radio->respond(secondId, secondProof));
  ASSERT_TRUE(sim::runUntil(
      loop, [&] { return sim::messageOf(first.notifications()) && sim::messageOf(second.notifications()); }));
  EXPECT_EQ(first.notifications(), sim::framesOf(concat(challengeOf(1), bytesOf(firstProof)), 20));
  EXPECT_EQ(second.notifications(), sim::framesOf(concat(challengeOf(2), bytesOf(secondProof)), 23));
}

}  // namespace
}  // namespace nearby
