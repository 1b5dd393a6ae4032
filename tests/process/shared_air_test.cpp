// Helper processes meeting on one simulated air: the whole road of an identity exchange, loss
// of a peer, and a peer that comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "process/air_helpers.hpp"

namespace nearby::test {
namespace {

using namespace std::chrono_literals;

// Proofs are opaque text to the helper; these carry what JSON and the frame format must pass
// through untouched: "/" (written escaped), two-, three- and four-byte characters.
const std::vector<std::string> proofs = {"alice/ünï ☃", "bob/日本語/🚀", "carol//é", "dave/∑ 𝄞"};

class SharedAir : public testing::Test {
 protected:
  void SetUp() override { useAir(air.path()); }

  std::vector<std::unique_ptr<DrivenHelper>> startHelpers(std::size_t count, bool advertise = true, bool scan = true) {
    std::vector<std::unique_ptr<DrivenHelper>> helpers;
    for (std::size_t index = 0; index < count; ++index) {
      helpers.push_back(std::make_unique<DrivenHelper>(proofs.at(index)));
      helpers.back()->start(advertise, scan);
    }
    return helpers;
  }

  static std::vector<DrivenHelper*> pointers(const std::vector<std::unique_ptr<DrivenHelper>>& helpers) {
    std::vector<DrivenHelper*> result;
    for (const auto& helper : helpers) result.push_back(helper.get());
    return result;
  }

  // Every identity `observer` reported for `peer` answers a challenge the peer was asked.
  static void expectChallengesMatch(const DrivenHelper& observer, const DrivenHelper& peer) {
    for (const auto& identity : observer.identities()) {
      if (identity.payload != peer.proof()) continue;
      EXPECT_EQ(identity.challenge.size(), 64u);
      bool asked = std::any_of(peer.requests().begin(), peer.requests().end(),
                               [&](const SeenRequest& request) { return request.challenge == identity.challenge; });
      EXPECT_TRUE(asked) << observer.proof() << " reports " << peer.proof() << " answering a challenge it never got";
    }
  }

  AirDirectory air;
};

class HelpersOnOneAir : public SharedAir, public testing::WithParamInterface<std::size_t> {};

TEST_P(HelpersOnOneAir, LearnEachOthersIdentity) {
  auto count = GetParam();
  auto helpers = startHelpers(count);
  auto all = pointers(helpers);
  ASSERT_TRUE(pumpUntil(
      all, [&] { return std::all_of(all.begin(), all.end(), [&](auto* helper) { return knowsAll(*helper, all); }); },
      30s));
  for (auto* observer : all) {
    SCOPED_TRACE(observer->proof());
    EXPECT_EQ(observer->availability(), (std::vector<bool>{false, true}));
    std::set<std::string> deviceIds;
    for (auto* peer : all) {
      if (peer == observer) continue;
      expectChallengesMatch(*observer, *peer);
      deviceIds.insert(observer->identityWithPayload(peer->proof())->deviceId);
    }
    // One device per peer, and every identity reported belongs to a peer.
    EXPECT_EQ(deviceIds.size(), count - 1);
    for (const auto& identity : observer->identities()) EXPECT_TRUE(deviceIds.contains(identity.deviceId));
    EXPECT_TRUE(observer->oddLines().empty());
    EXPECT_TRUE(observer->lost().empty());
  }
  for (auto* helper : all) helper->finish();
}

INSTANTIATE_TEST_SUITE_P(Counts, HelpersOnOneAir, testing::Values(2, 4));

TEST_F(SharedAir, PeerIsLostWhenItStopsAdvertisingOrIsKilled) {
  // One observer, two peers that go away differently; both lapse 45 s after their last proof.
  auto observer = std::make_unique<DrivenHelper>(proofs[0]);
  auto quiet = std::make_unique<DrivenHelper>(proofs[1]);
  auto killed = std::make_unique<DrivenHelper>(proofs[2]);
  observer->start(false, true);
  quiet->start(true, false);
  killed->start(true, false);
  std::vector<DrivenHelper*> all{observer.get(), quiet.get(), killed.get()};
  ASSERT_TRUE(pumpUntil(
      all,
      [&] {
        return knowsAll(*observer, {quiet.get(), killed.get()});
      },
      30s));

  quiet->configure(false, false);
  killed->kill();
  auto quietDevice = observer->identityWithPayload(quiet->proof())->deviceId;
  auto killedDevice = observer->identityWithPayload(killed->proof())->deviceId;
  auto lossOf = [&](const std::string& deviceId) -> std::optional<SeenLoss> {
    for (const auto& loss : observer->lost()) {
      if (loss.deviceId == deviceId) return loss;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(pumpUntil(
      {observer.get(), quiet.get()}, [&] { return lossOf(quietDevice) && lossOf(killedDevice); }, 75s));

  // The lapse is the observer's own 45 s after the last proof, not a reaction to the going.
  for (auto* peer : {quiet.get(), killed.get()}) {
    SeenIdentity last{};
    for (const auto& identity : observer->identities()) {
      if (identity.payload == peer->proof()) last = identity;
    }
    EXPECT_GE(lossOf(last.deviceId)->at - last.at, 44s) << peer->proof();
  }
  EXPECT_EQ(observer->lost().size(), 2u);
  observer->finish();
  quiet->finish();
  killed->expectQuietStderr();
}

struct PeerEnding {
  const char* name;
  bool killed;
};
void PrintTo(const PeerEnding& ending, std::ostream* out) { *out << ending.name; }

class RestartedHelper : public SharedAir, public testing::WithParamInterface<PeerEnding> {};

TEST_P(RestartedHelper, IsFoundUnderANewDeviceId) {
  auto observer = std::make_unique<DrivenHelper>(proofs[0]);
  auto peer = std::make_unique<DrivenHelper>(proofs[1]);
  observer->start(true, true);
  peer->start(true, true);
  ASSERT_TRUE(pumpUntil(
      {observer.get(), peer.get()}, [&] { return knowsAll(*observer, {peer.get()}); }, 30s));
  auto firstDevice = observer->identityWithPayload(peer->proof())->deviceId;

  if (GetParam().killed) {
    peer->kill();
    peer->expectQuietStderr();
  } else {
    peer->finish();
  }
  auto again = std::make_unique<DrivenHelper>(proofs[1]);
  again->start(true, true);
  auto foundAgain = [&] {
    return std::any_of(observer->identities().begin(), observer->identities().end(), [&](const SeenIdentity& seen) {
      return seen.payload == again->proof() && seen.deviceId != firstDevice;
    });
  };
  ASSERT_TRUE(pumpUntil(
      {observer.get(), again.get()}, [&] { return foundAgain() && knowsAll(*again, {observer.get()}); }, 30s));
  // The socket the first process left behind was recognised as dead and removed.
  ASSERT_TRUE(pumpUntil(
      {observer.get(), again.get()}, [&] { return air.sockets().size() == 2; }, 5s));
  observer->finish();
  again->finish();
}

INSTANTIATE_TEST_SUITE_P(Endings, RestartedHelper,
                         testing::Values(PeerEnding{"Killed", true}, PeerEnding{"InputClosed", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The example parent, as a parent application's author would first run it.
TEST_F(SharedAir, TwoExampleParentsLearnEachOthersProof) {
  struct Output {
    std::vector<Json> events;
  };
  const std::vector<std::string> names = {"alice", "bob"};
  std::vector<std::unique_ptr<Subprocess>> parents;
  for (std::size_t index = 0; index < names.size(); ++index) {
    // No helper path given: the parent finds the helper next to itself.
    parents.push_back(std::make_unique<Subprocess>(NEARBY_PARENT_PATH,
                                                   std::vector<std::string>{names[index], "--proof", proofs[index]}));
    parents.back()->closeStdin();
  }
  std::vector<Output> outputs(names.size());
  for (std::size_t index = 0; index < names.size(); ++index) {
    auto text = parents[index]->readRemaining(60s);
    ASSERT_TRUE(text) << names[index] << " did not finish";
    auto ending = parents[index]->wait();
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->status, 0) << names[index];
    EXPECT_EQ(parents[index]->readStderr(), "") << names[index];
    std::istringstream lines(*text);
    const std::string prefix = names[index] + ": ";
    for (std::string line; std::getline(lines, line);) {
      ASSERT_TRUE(line.starts_with(prefix)) << line;
      auto event = Json::parse(line.substr(prefix.size()), nullptr, false);
      ASSERT_TRUE(event.is_object() && event.contains("event")) << line;
      outputs[index].events.push_back(event);
    }
  }
  auto eventsNamed = [](const Output& output, const std::string& name) {
    std::vector<Json> found;
    for (const auto& event : output.events) {
      if (event["event"] == name) found.push_back(event);
    }
    return found;
  };
  for (std::size_t index = 0; index < names.size(); ++index) {
    const auto& own = outputs[index];
    const auto& peer = outputs[1 - index];
    auto identities = eventsNamed(own, "onNearbyIdentity");
    ASSERT_FALSE(identities.empty()) << names[index];
    for (const auto& identity : identities) {
      EXPECT_EQ(identity["payload"], proofs[1 - index]);
      auto requests = eventsNamed(peer, "onNearbyIdentityRequest");
      EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                              [&](const Json& request) { return request["challenge"] == identity["challenge"]; }));
    }
  }
}

}  // namespace
}  // namespace nearby::test
