// The whole road of an identity exchange between two helpers, each driven through its command
// lines by a parent of its own: open, configure, answer the requests, receive the other's proof,
// and see the other go away.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/program.hpp"
#include "backends/simulated/simulated_air.hpp"
#include "common/json.hpp"
#include "common/seeded_random.hpp"
#include "loop/manual_loop.hpp"
#include "platform_under_test.hpp"
#include "support/posix_fd.hpp"
#include "support/sim/scripting.hpp"

namespace nearby {
namespace {

// A request id that is never issued: "respond" answers it false and touches nothing.
constexpr const char* unissuedRequestId = "00000000-0000-4000-8000-000000000000";

// One helper program and the parent that drives it: command lines go in through the program's
// input handling, output lines come back through a pipe, as the process's standard output would
// carry them.
class Parent {
 public:
  struct Line {
    Json json;
    double readAt;  // virtual time when this parent read it
  };

  Parent(ManualLoop& loop, ble::Platform& platform, std::string proof, SecureRandom random)
      : loop_(loop), proof_(std::move(proof)) {
    int fds[2];
    if (test::closeOnExecPipe(fds) != 0) throw std::runtime_error("pipe");
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    NearbyHelperOutput::Options output{.fd = writeEnd_,
                                       .exitProcess =
                                           [this](int code) {
                                             std::lock_guard guard(lock_);
                                             exits_.push_back(code);
                                           },
                                       .flushDeadline = std::chrono::duration<double>(30)};
    program_ = std::make_unique<NearbyHelperProgram>(loop_, platform, std::move(output), std::move(random));
  }
  ~Parent() {
    // Closed first, so a writer still blocked on the pipe gives up instead of waiting forever.
    ::close(readEnd_);
    program_.reset();
    loop_.runPending();
    ::close(writeEnd_);
  }
  Parent(const Parent&) = delete;
  Parent& operator=(const Parent&) = delete;

  void open() {
    Json response = call({{"method", "open"}});
    ASSERT_EQ(response["ok"], true);
    token_ = response["result"].get<std::string>();
  }
  void configure(bool advertise, bool scan) {
    Json response = call({{"method", "configure"}, {"token", token_}, {"advertise", advertise}, {"scan", scan}});
    EXPECT_EQ(response, (Json{{"id", response["id"]}, {"ok", true}, {"result", true}}));
  }
  void close() {
    Json response = call({{"method", "close"}, {"token", token_}});
    EXPECT_EQ(response, (Json{{"id", response["id"]}, {"ok", true}, {"result", nullptr}}));
  }
  // Every line written so far has been read once the answer to a marker command is read; the
  // requests among them are answered before this returns.
  void catchUp() {
    Json marker = call({{"method", "respond"}, {"token", token_}, {"requestId", unissuedRequestId}});
    EXPECT_EQ(marker["result"], false);
    while (!unanswered_.empty()) {
      Json request = unanswered_.front();
      unanswered_.erase(unanswered_.begin());
      std::string proof = proof_ + " #" + std::to_string(answered_.size() + 1);
      Json response = call(
          {{"method", "respond"}, {"token", token_}, {"requestId", request["id"]}, {"payload", proof}});
      EXPECT_EQ(response["result"], true) << response.dump();
      answered_[request["challenge"].get<std::string>()] = proof;
    }
  }
  // End of input: the program flushes and exits; the exit code, once given.
  std::optional<int> endInput() {
    program_->handleInput(ReadResult{0, {}});
    for (int wait = 0; wait < 500; ++wait) {
      {
        std::lock_guard guard(lock_);
        if (!exits_.empty()) return exits_.front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  const std::string& token() const { return token_; }
  // Challenges this parent was asked to answer, with the proof it gave for each.
  const std::map<std::string, std::string>& answered() const { return answered_; }
  std::vector<Line> events(const std::string& name) const {
    std::vector<Line> found;
    for (const auto& line : events_) {
      if (line.json["event"] == name) found.push_back(line);
    }
    return found;
  }

 private:
  Json call(JsonObject command) {
    std::int64_t id = nextId_++;
    command["id"] = id;
    std::string text = Json(command).dump() + "\n";
    program_->handleInput(ReadResult{static_cast<std::int64_t>(text.size()), Bytes(text.begin(), text.end())});
    for (;;) {
      auto line = readLine();
      if (!line) return Json{};
      Json json = Json::parse(*line);
      if (!json.contains("event")) {
        EXPECT_EQ(json["id"], id) << *line;
        return json;
      }
      EXPECT_EQ(json["token"], token_) << *line;
      if (json["event"] == "onNearbyIdentityRequest") unanswered_.push_back(json);
      events_.push_back({json, loop_.uptime()});
    }
  }
  std::optional<std::string> readLine() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd entry{readEnd_, POLLIN, 0};
      char chunk[4096];
      ssize_t count = poll(&entry, 1, 10000) == 1 ? ::read(readEnd_, chunk, sizeof chunk) : -1;
      if (count <= 0) {
        ADD_FAILURE() << "no output line";
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

  ManualLoop& loop_;
  std::string proof_;
  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::mutex lock_;
  std::vector<int> exits_;  // guarded by lock_: the flushing exit comes from the writer's thread
  std::unique_ptr<NearbyHelperProgram> program_;
  std::int64_t nextId_ = 1;
  std::string token_;
  std::string buffer_;
  std::vector<Json> unanswered_;
  std::map<std::string, std::string> answered_;
  std::vector<Line> events_;
};

class RoadTest : public testing::Test {
 protected:
  // The writer may still be writing when a parent closes its end of the pipe.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // Runs virtual time in short steps, each parent catching up after each, until the condition
  // holds; false after `seconds`.
  bool runUntil(double seconds, const std::function<bool()>& condition) {
    for (double end = loop.uptime() + seconds; loop.uptime() < end;) {
      loop.advance(step);
      a.catchUp();
      b.catchUp();
      if (condition()) return true;
    }
    return false;
  }
  // Each identity a parent received names a challenge the other parent answered, with its proof.
  static void expectProofsOf(const Parent& receiver, const Parent& prover) {
    auto identities = receiver.events("onNearbyIdentity");
    ASSERT_FALSE(identities.empty());
    for (const auto& identity : identities) {
      auto challenge = identity.json["challenge"].get<std::string>();
      auto given = prover.answered().find(challenge);
      ASSERT_NE(given, prover.answered().end()) << challenge;
      EXPECT_EQ(identity.json["payload"], given->second);
      EXPECT_EQ(identity.json["deviceId"], identities[0].json["deviceId"]);
    }
  }

  static constexpr double step = 0.25;

  const std::uint64_t seed = sim::testSeed();
  // Every failure message of the test names the seed.
  testing::ScopedTrace seedTrace{__FILE__, __LINE__, sim::seedNote(seed)};
  ManualLoop loop;
  sim::SimulatedAir air{loop, seed};
  sim::SimulatedHost& hostA = air.addHost("A");
  sim::SimulatedHost& hostB = air.addHost("B");
  PlatformUnderTest platformA{loop, hostA};
  PlatformUnderTest platformB{loop, hostB};
  Parent a{loop, platformA.platform(), "a/\u00fcber \u20ac \U0001D11E proof", seededRandom(seed + 1)};
  Parent b{loop, platformB.platform(), "b/stra\u00dfe \u2713 \U0001F511 proof", seededRandom(seed + 2)};
};

TEST_F(RoadTest, TwoHelpersProveThemselvesToEachOtherAndNoticeWhenOneGoesQuiet) {
  a.open();
  b.open();
  ASSERT_NE(a.token(), b.token());
  a.configure(true, true);
  b.configure(true, true);
  ASSERT_TRUE(
      runUntil(10, [&] { return !a.events("onNearbyIdentity").empty() && !b.events("onNearbyIdentity").empty(); }));

  for (const Parent* parent : {&a, &b}) {
    auto states = parent->events("onNearbyState");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].json["available"], false);
    EXPECT_EQ(states[1].json["available"], true);
  }
  expectProofsOf(a, b);
  expectProofsOf(b, a);

  // B stops advertising but keeps scanning: A loses B once B's last proof is 45 seconds old,
  // while B keeps A.
  b.configure(false, true);
  ASSERT_TRUE(runUntil(60, [&] { return !a.events("onNearbyLost").empty(); }));
  auto losses = a.events("onNearbyLost");
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].json["deviceId"], a.events("onNearbyIdentity").back().json["deviceId"]);
  // Each read within a step of its event; the sweep runs every two seconds.
  double lastProof = a.events("onNearbyIdentity").back().readAt;
  EXPECT_GE(losses[0].readAt - lastProof, 45 - step);
  EXPECT_LE(losses[0].readAt - lastProof, 47 + step);
  EXPECT_TRUE(b.events("onNearbyLost").empty());
  expectProofsOf(b, a);
  EXPECT_GT(b.events("onNearbyIdentity").size(), a.events("onNearbyIdentity").size());

  a.close();
  b.close();
  EXPECT_EQ(a.endInput(), 0);
  EXPECT_EQ(b.endInput(), 0);
}

}  // namespace
}  // namespace nearby
