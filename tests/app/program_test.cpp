#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/program.hpp"
#include "backends/unsupported/unsupported_platform.hpp"
#include "common/seeded_random.hpp"
#include "loop/manual_loop.hpp"
#include "support/pipe.hpp"

namespace nearby {
namespace {

using NearbyHelperWire::Command;
using NearbyHelperWire::Method;

Command openCommand(std::int64_t id) {
  Command command;
  command.id = id;
  command.method = Method::open;
  return command;
}
Command closeCommand(std::int64_t id, std::string token) {
  Command command;
  command.id = id;
  command.method = Method::close;
  command.token = std::move(token);
  return command;
}

// The program on virtual time with the unsupported backend; its output goes to a pipe and its
// exits are recorded instead of ending the test.
class ProgramTest : public testing::Test {
 protected:
  // The writer may still be blocked on the pipe when the test closes its read end.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    NearbyHelperOutput::Options output{
        .fd = pipe_.writeEnd(),
        .exitProcess = [this](int code) { exits_.push_back(code); },
        .flushDeadline = std::chrono::duration<double>(30),
        .reportFailure = [this](std::string_view reason) { reasons_.emplace_back(reason); }};
    // Seeded, so every run makes the same tokens.
    program_ = std::make_unique<NearbyHelperProgram>(loop_, platform_, std::move(output), seededRandom(20261218));
  }
  void TearDown() override {
    pipe_.closeReadEnd();
    program_.reset();
    loop_.runPending();
  }

  std::string readLine() {
    auto line = pipe_.readLine();
    if (!line) ADD_FAILURE() << "no line";
    return line.value_or("");
  }
  std::string openRadio(std::int64_t id) {
    program_->execute(openCommand(id));
    Json response = Json::parse(readLine());
    return response["result"].get<std::string>();
  }

  ManualLoop loop_;
  UnsupportedPlatform platform_{loop_};
  test::Pipe pipe_;
  // Written only on the main thread here: every exit in these tests is an immediate one.
  std::vector<int> exits_;
  std::vector<std::string> reasons_;
  std::unique_ptr<NearbyHelperProgram> program_;
};

TEST_F(ProgramTest, EventIsNamedReplacingAnyEventKey) {
  auto emit = program_->eventCallback();
  emit("onNearbyLost", {{"event", "forged"}, {"deviceId", "D"}, {"token", "T"}});
  EXPECT_EQ(readLine(), R"({"deviceId":"D","event":"onNearbyLost","token":"T"})");
}

TEST_F(ProgramTest, EventAfterTheProgramIsGoneIsDropped) {
  auto emit = program_->eventCallback();
  program_.reset();
  emit("onNearbyState", {{"available", false}});
  EXPECT_TRUE(exits_.empty());
}

TEST_F(ProgramTest, EventTheWriterRefusesEndsWithStatusOne) {
  auto emit = program_->eventCallback();
  emit("onNearbyIdentity", {{"payload", std::nan("")}});
  EXPECT_EQ(exits_, std::vector{1});
  EXPECT_EQ(reasons_, std::vector<std::string>{"an answer or event could not be written as JSON"});
  EXPECT_TRUE(program_->closed());
}

TEST_F(ProgramTest, RefusedEventInsideTheRadiosCloseShutsDownWithoutAnswering) {
  std::string token = openRadio(1);
  // The writer counts the answer as written only after its write returns, which may be after
  // the answer has been read here: until then it would still take one of the 256 places.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       program_->output().backlog().records > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(program_->output().backlog().records, 0);
  // A parent that stopped reading: the pipe is full and the writer's backlog at its line limit.
  long size = pipe_.fill();
  ASSERT_GT(size, 0);
  std::string full(static_cast<std::size_t>(size), '#');
  auto emit = program_->eventCallback();
  for (int n = 0; n < NearbyHelperWire::maximumOutputRecords; ++n) emit("onFiller", {{"n", n}});
  ASSERT_TRUE(exits_.empty());

  // Closing reports "available" false for the first time; that line is refused while the radio
  // is still inside close(), and the shutdown it causes must not pull the radio from under it.
  program_->execute(closeCommand(2, token));
  EXPECT_EQ(exits_, std::vector{1});
  ASSERT_EQ(reasons_.size(), 1u);
  EXPECT_TRUE(reasons_[0].starts_with("the output queue was full: 256 lines (")) << reasons_[0];
  EXPECT_TRUE(reasons_[0].ends_with("when an event came (the parent reads too slowly)")) << reasons_[0];
  EXPECT_TRUE(program_->closed());
  loop_.runPending();
  EXPECT_EQ(exits_, std::vector{1});
}

std::string refusedCloseLine(std::int64_t id) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"close","token":"6F1C0A52-7D4B-4E39-A1C8-2B5E9D7F3064"})";
}

ReadResult chunkOf(const std::string& text) {
  return ReadResult{static_cast<std::int64_t>(text.size()), Bytes(text.begin(), text.end())};
}

TEST_F(ProgramTest, ChunkWaitsForRoomWhileEventsStillFlowThenResumesInOrder) {
  // A parent that is slow right now: the pipe is full and enough lines wait that one more
  // command might not fit behind them.
  long size = pipe_.fill();
  ASSERT_GT(size, 0);
  std::string full(static_cast<std::size_t>(size), '#');
  auto emit = program_->eventCallback();
  const int fillers = NearbyHelperWire::maximumOutputRecords - NearbyHelperProgram::commandLines + 1;
  for (int n = 0; n < fillers; ++n) emit("onFiller", {{"n", n}});

  EXPECT_FALSE(program_->handleInput(chunkOf(refusedCloseLine(1) + "\n" + refusedCloseLine(2) + "\n")));
  // Nothing of the chunk ran, but the radio's events are still written: the loop is free.
  emit("onLater", {{"n", -1}});
  EXPECT_TRUE(exits_.empty());

  std::string expected = full;
  for (int n = 0; n < fillers; ++n) expected += R"({"event":"onFiller","n":)" + std::to_string(n) + "}\n";
  expected += R"({"event":"onLater","n":-1})"
              "\n";
  expected += R"({"error":"invalid-token","id":1,"ok":false})"
              "\n";
  expected += R"({"error":"invalid-token","id":2,"ok":false})"
              "\n";
  std::string received;
  std::thread parent([&] { received = pipe_.readExactly(expected.size()); });
  // The reader's side, as the helper's reader does it: it waits for room, then the main thread
  // goes on with the chunk, until the chunk is done (a slow parent may leave room for only one
  // line at a time).
  bool handled = false;
  while (!handled && program_->waitForOutputRoom()) handled = program_->resumeInput();
  EXPECT_TRUE(handled);
  parent.join();
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(exits_.empty());
}

TEST_F(ProgramTest, ChunkThatWaitsNeverPassesTheOutputLimits) {
  // Every line of a full chunk is a command; a parent that reads nothing more.
  long size = pipe_.fill();
  ASSERT_GT(size, 0);
  std::string full(static_cast<std::size_t>(size), '#');
  std::string chunk;
  for (int id = 1; id <= 36; ++id) chunk += refusedCloseLine(id) + "\n";
  ASSERT_LE(chunk.size(), 4096u);
  int handledChunks = 0;
  while (program_->handleInput(chunkOf(chunk))) {
    ++handledChunks;
    ASSERT_LT(handledChunks, 100) << "input never waits";
  }
  EXPECT_TRUE(exits_.empty());
  // Commands ran while everything they may cause still fitted, and not one more.
  auto backlog = program_->output().backlog();
  EXPECT_EQ(backlog.records, NearbyHelperWire::maximumOutputRecords - NearbyHelperProgram::commandLines + 1);
  EXPECT_LE(backlog.bytes, NearbyHelperWire::maximumOutputBytes);
  EXPECT_EQ(handledChunks, backlog.records / 36);
  // Still waiting: resuming without room executes nothing.
  EXPECT_FALSE(program_->resumeInput());
  EXPECT_EQ(program_->output().backlog().records, backlog.records);
}

TEST(CommandRoom, BoundsTheLongestLineACommandCanCause) {
  // Upper-case UUIDs as the radio makes them, and the largest id a command may carry.
  const std::string uuid = "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF";
  const std::int64_t id = NearbyHelperWire::maximumId;
  const std::vector<JsonObject> lines = {
      {{"id", id}, {"ok", true}, {"result", uuid}},
      {{"id", id}, {"ok", false}, {"error", "invalid-token"}},
      {{"id", id}, {"ok", true}, {"result", false}},
      {{"available", false}, {"event", "onNearbyState"}, {"token", uuid}},
      {{"deviceId", uuid}, {"event", "onNearbyLost"}, {"token", uuid}},
  };
  for (const auto& line : lines) {
    auto text = NearbyHelperOutput::serialise(line);
    ASSERT_TRUE(text);
    EXPECT_LE(static_cast<std::int64_t>(text->size() + 1),
              NearbyHelperProgram::commandBytes / NearbyHelperProgram::commandLines)
        << *text;
  }
}

}  // namespace
}  // namespace nearby
