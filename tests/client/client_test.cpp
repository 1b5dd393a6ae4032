// The C++ client against the real helper on a simulated air, as a parent's own tests use it.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <nearby/client.hpp>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nearby::Answer;
using nearby::NearbyClient;

// A fresh air directory per test, removed afterwards.
class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "nearby-client-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    air_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(air_); }

  NearbyClient::Options options() const {
    return {.helperPath = NEARBY_HELPER_PATH, .environment = {{"NEARBY_SIMULATED_AIR", air_.string()}}};
  }

  // Polls until `done` holds or `limit` passes.
  static bool pollUntil(std::vector<NearbyClient*> clients, const std::function<bool()>& done,
                        std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      for (auto* client : clients) client->poll(20ms);
    }
    return true;
  }

  std::filesystem::path air_;
};

const std::regex upperCaseUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

TEST_F(ClientTest, OpensConfiguresClosesAndEndsNormally) {
  NearbyClient client(options());
  std::vector<nearby::Event> events;
  client.onEvent([&](const nearby::Event& event) { events.push_back(event); });

  auto token = client.open();
  EXPECT_TRUE(std::regex_match(token, upperCaseUuid)) << token;
  EXPECT_EQ(client.token(), token);
  client.configure(true, true);
  auto available = [&] {
    for (const auto& event : events) {
      auto state = std::get_if<nearby::StateEvent>(&event.details);
      if (state && state->available) return true;
    }
    return false;
  };
  ASSERT_TRUE(pollUntil({&client}, available, 5s));
  for (const auto& event : events) {
    EXPECT_EQ(event.token, token);
    EXPECT_NE(event.line.find("\"onNearbyState\""), std::string::npos) << event.line;
  }

  // A request id the radio never issued: answered, not taken.
  EXPECT_FALSE(client.respond("6F9619FF-8B86-D011-B42D-00C04FC964FF", "proof"));
  client.close();
  // The closed radio's token is no longer accepted; the helper keeps running.
  EXPECT_THROW(client.configure(true, false), nearby::InvalidTokenError);
  auto second = client.open();
  EXPECT_NE(second, token);
  EXPECT_EQ(client.token(), second);

  client.endInput();
  EXPECT_THROW(client.configureAsync(true, true, {}), nearby::ClientError);
  auto exit = client.waitForExit(5s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->normal());
  EXPECT_EQ(exit->describe(), "exited normally (status 0)");
  EXPECT_EQ(client.helperErrors(), "");
  EXPECT_FALSE(client.poll(0ms));
  EXPECT_THROW(client.open(), nearby::HelperEndedError);
}

TEST_F(ClientTest, CommandsBeforeAnyOpenAreRefused) {
  NearbyClient client(options());
  EXPECT_THROW(client.configure(true, true), nearby::InvalidTokenError);
  EXPECT_THROW(client.respond("6F9619FF-8B86-D011-B42D-00C04FC964FF", "proof"), nearby::InvalidTokenError);
  EXPECT_THROW(client.close(), nearby::InvalidTokenError);
  EXPECT_FALSE(client.open().empty());
}

// The whole road between two parents: each answers the other's challenge from its event handler
// and learns the other's proof of the challenge it sent.
TEST_F(ClientTest, TwoClientsExchangeIdentities) {
  struct Side {
    std::string proof;
    std::unique_ptr<NearbyClient> client;
    std::vector<nearby::IdentityRequestEvent> requests;
    std::vector<nearby::IdentityEvent> identities;
    int accepted = 0;
  };
  std::vector<Side> sides(2);
  sides[0].proof = "alice's proof";
  sides[1].proof = "bob's proof/with a slash";
  for (auto& side : sides) {
    side.client = std::make_unique<NearbyClient>(options());
    side.client->onEvent([&side](const nearby::Event& event) {
      if (auto request = std::get_if<nearby::IdentityRequestEvent>(&event.details)) {
        side.requests.push_back(*request);
        side.client->respondAsync(request->id, side.proof, [&side](const Answer& answer) {
          if (answer.kind == Answer::Kind::done && answer.accepted) ++side.accepted;
        });
      } else if (auto identity = std::get_if<nearby::IdentityEvent>(&event.details)) {
        side.identities.push_back(*identity);
      }
    });
    side.client->open();
    side.client->configure(true, true);
  }
  // Each side's own answer is seen accepted once its client has read that answer.
  auto bothLearned = [&] {
    for (const auto& side : sides) {
      if (side.identities.empty() || side.accepted == 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(pollUntil({sides[0].client.get(), sides[1].client.get()}, bothLearned, 30s));
  for (std::size_t index = 0; index < 2; ++index) {
    const auto& own = sides[index];
    const auto& peer = sides[1 - index];
    const auto& identity = own.identities.front();
    EXPECT_EQ(identity.payload, peer.proof);
    EXPECT_EQ(identity.challenge.size(), 64u);
    EXPECT_TRUE(std::regex_match(identity.deviceId, upperCaseUuid));
    // The proof answers the challenge this side sent, which the peer saw in its request.
    bool askedByUs = false;
    for (const auto& request : peer.requests) askedByUs = askedByUs || request.challenge == identity.challenge;
    EXPECT_TRUE(askedByUs);
  }
}

// How each way of ending shows up, for a pending command and for later ones.
struct Ending {
  const char* name;
  // Ends the helper; where the ending is certain to come before the helper could answer, it
  // also leaves the command it returns pending.
  std::function<std::int64_t(NearbyClient&, nearby::NearbyClient::AnswerHandler)> cause;
  std::optional<int> status;
  std::optional<int> signal;
  const char* description;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class HelperEnding : public ClientTest, public testing::WithParamInterface<Ending> {};

TEST_P(HelperEnding, IsReportedToPendingAndLaterCommands) {
  const auto& ending = GetParam();
  NearbyClient client(options());
  client.open();
  std::optional<Answer> pending;
  bool leavesPending = ending.cause(client, [&](const Answer& answer) { pending = answer; }) != 0;

  auto exit = client.waitForExit(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, ending.status);
  EXPECT_EQ(exit->signal, ending.signal);
  EXPECT_EQ(exit->normal(), ending.status == 0);
  EXPECT_EQ(exit->protocolBroken(), ending.status == 1);
  EXPECT_EQ(exit->describe().rfind(ending.description, 0), 0u) << exit->describe();
  // The reason of a broken protocol is all the helper writes to standard error.
  EXPECT_EQ(client.helperErrors(), exit->reason ? "nearby-helper: " + *exit->reason + "\n" : "");
  if (leavesPending) {
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->kind, Answer::Kind::helperEnded);
    ASSERT_TRUE(pending->exit);
    EXPECT_EQ(pending->exit->status, ending.status);
    EXPECT_EQ(pending->exit->signal, ending.signal);
  }
  try {
    client.close();
    ADD_FAILURE() << "close() did not throw";
  } catch (const nearby::HelperEndedError& error) {
    EXPECT_EQ(error.exit().status, ending.status);
    EXPECT_EQ(error.exit().signal, ending.signal);
    EXPECT_NE(std::string(error.what()).find(ending.description), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, HelperEnding,
                         testing::Values(
                             // Stopped, the helper cannot answer the command before the kill takes it.
                             Ending{"Killed",
                                    [](NearbyClient& client, NearbyClient::AnswerHandler pending) {
                                      client.signal(SIGSTOP);
                                      auto id = client.configureAsync(true, true, std::move(pending));
                                      client.signal(SIGKILL);
                                      return id;
                                    },
                                    std::nullopt, SIGKILL, "killed by signal 9"},
                             Ending{"Terminated",
                                    [](NearbyClient& client, NearbyClient::AnswerHandler) {
                                      client.signal(SIGTERM);
                                      return std::int64_t{0};
                                    },
                                    0, std::nullopt, "exited normally (status 0)"},
                             // A request id that is no UUID breaks the protocol: the helper answers nothing from that
                             // line on and ends, saying why.
                             Ending{"ProtocolBroken",
                                    [](NearbyClient& client, NearbyClient::AnswerHandler pending) {
                                      client.respondAsync("not-a-request-id", "proof", {});
                                      return client.configureAsync(true, true, std::move(pending));
                                    },
                                    1, std::nullopt,
                                    R"(exited with status 1: line 2: "requestId" is missing or not a UUID)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, LimitsAreKeptOnTheParentsSide) {
  NearbyClient::Options limited = options();
  limited.maximumQueuedBytes = 4096;
  NearbyClient client(limited);
  client.open();
  const std::string unknownRequest = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

  EXPECT_THROW(client.respondAsync(unknownRequest, std::string(2049, 'p'), {}), std::invalid_argument);
  EXPECT_FALSE(client.respond(unknownRequest, std::string(2048, 'p')));

  // Commands queued without polling stop at the limit instead of piling up.
  int queued = 0;
  int answered = 0;
  try {
    for (; queued < 1000; ++queued) {
      client.respondAsync(unknownRequest, "proof", [&](const Answer& answer) {
        if (answer.kind == Answer::Kind::done && !answer.accepted) ++answered;
      });
    }
    ADD_FAILURE() << "no limit reached";
  } catch (const nearby::ClientError&) {
  }
  EXPECT_GT(queued, 3);
  EXPECT_LT(queued, 4096 / 100);
  ASSERT_TRUE(pollUntil(
      {&client}, [&] { return answered == queued; }, 5s));

  // Blocking calls inside a handler would deliver lines out of order; they are refused there.
  int refused = 0;
  client.onEvent([&](const nearby::Event&) {
    for (const auto& call : std::vector<std::function<void()>>{[&] { client.close(); }, [&] { client.poll(0ms); },
                                                               [&] { client.waitForExit(0ms); }}) {
      try {
        call();
      } catch (const std::logic_error&) {
        ++refused;
      }
    }
  });
  client.configure(false, false);  // the radio reports "available" false
  ASSERT_TRUE(pollUntil(
      {&client}, [&] { return refused > 0; }, 5s));
  EXPECT_EQ(refused, 3);
}

// A handler's exception reaches the caller of poll(); the lines read with that event are kept.
TEST_F(ClientTest, ManyShortCommandsQueuedAtOnceAreAllAnswered) {
  NearbyClient client(options());
  // Short "open" lines, more than 128 of which fit one read of the helper's.
  constexpr int commands = 400;
  std::vector<std::string> tokens;
  for (int i = 0; i < commands; ++i) {
    client.openAsync([&tokens](const Answer& answer) {
      if (answer.kind == Answer::Kind::done) tokens.push_back(answer.token);
    });
  }
  ASSERT_TRUE(pollUntil(
      {&client}, [&] { return tokens.size() == commands || client.exit(); }, 30s));
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(commands));
  EXPECT_EQ(client.token(), tokens.back());
  client.endInput();
  auto exit = client.waitForExit(5s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->normal()) << exit->describe();
}

TEST_F(ClientTest, AParentsOwnLoopWaitsOnTheDescriptorsAndSteps) {
  NearbyClient client(options());
  auto waitsFor = [&](bool write) {
    for (const auto& descriptor : client.descriptors()) {
      if (write ? descriptor.write : descriptor.read) return true;
    }
    return false;
  };
  EXPECT_TRUE(waitsFor(false));
  EXPECT_FALSE(waitsFor(true)) << "nothing to write yet";

  // A stopped helper answers nothing: a step returns at once all the same.
  client.signal(SIGSTOP);
  std::optional<Answer> answer;
  client.openAsync([&](const Answer& received) { answer = received; });
  EXPECT_TRUE(waitsFor(true)) << "the queued command waits to be written";
  auto before = Clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(client.step());
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_FALSE(answer);
  client.signal(SIGCONT);

  // poll() on the descriptors as a parent's loop does, then step().
  auto deadline = Clock::now() + 10s;
  while (!answer && Clock::now() < deadline) {
    std::vector<pollfd> entries;
    for (const auto& descriptor : client.descriptors()) {
      entries.push_back(
          {descriptor.fd, static_cast<short>((descriptor.read ? POLLIN : 0) | (descriptor.write ? POLLOUT : 0)), 0});
    }
    ASSERT_GE(::poll(entries.data(), entries.size(), 1000), 0);
    client.step();
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Answer::Kind::done);
  EXPECT_EQ(answer->token, client.token());

  client.endInput();
  while (client.step() && Clock::now() < deadline + 10s) {
    std::vector<pollfd> entries;
    for (const auto& descriptor : client.descriptors()) entries.push_back({descriptor.fd, POLLIN, 0});
    ::poll(entries.data(), entries.size(), 1000);
  }
  ASSERT_TRUE(client.exit());
  EXPECT_TRUE(client.exit()->normal());
  EXPECT_TRUE(client.descriptors().empty());
  EXPECT_FALSE(client.step());
}

TEST_F(ClientTest, AThrowingHandlerLosesNoLines) {
  struct Thrown {};
  NearbyClient client(options());
  client.open();
  int events = 0;
  client.onEvent([&](const nearby::Event&) {
    if (++events == 1) throw Thrown{};
  });
  std::optional<Answer> configured;
  client.configureAsync(false, false, [&](const Answer& answer) { configured = answer; });
  // The "onNearbyState" of this configure comes before its answer.
  bool thrown = false;
  auto deadline = Clock::now() + 5s;
  while (!configured && Clock::now() < deadline) {
    try {
      client.poll(20ms);
    } catch (const Thrown&) {
      thrown = true;
      EXPECT_FALSE(configured);
    }
  }
  EXPECT_TRUE(thrown);
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->kind, Answer::Kind::done);
  EXPECT_EQ(events, 1);
}

TEST_F(ClientTest, DestroyingAClientWithCommandsPendingEndsAndReapsTheHelper) {
  pid_t pid = 0;
  bool called = false;
  {
    NearbyClient client(options());
    pid = client.pid();
    client.open();
    client.configureAsync(true, true, [&](const Answer&) { called = true; });
    client.closeAsync([&](const Answer&) { called = true; });
  }
  EXPECT_FALSE(called);
  // Reaped: no such process any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ClientTest, TheReasonIsLeftOutWhenTheParentSwitchesItOff) {
  NearbyClient::Options quiet = options();
  quiet.environment["NEARBY_HELPER_DEBUG"] = "0";
  NearbyClient client(quiet);
  client.open();
  client.respondAsync("not-a-request-id", "proof", {});
  auto exit = client.waitForExit(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 1);
  EXPECT_EQ(exit->reason, std::nullopt);
  EXPECT_EQ(exit->describe(), "exited with status 1: the protocol was broken");
  EXPECT_EQ(client.helperErrors(), "");
}

TEST(ClientStart, TheHelpersVersionIsAsked) {
  EXPECT_EQ(NearbyClient::helperVersion(NEARBY_HELPER_PATH), NEARBY_PROJECT_VERSION);
  EXPECT_THROW(NearbyClient::helperVersion("/nonexistent/nearby-helper"), nearby::ClientError);
}

TEST(ClientStart, AHelperThatCannotBeStartedIsAnError) {
  NearbyClient::Options options;
  options.helperPath = "/nonexistent/nearby-helper";
  EXPECT_THROW(NearbyClient{options}, nearby::ClientError);
}

}  // namespace
