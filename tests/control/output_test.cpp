#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/nearby_helper_output.hpp"
#include "support/pipe.hpp"

namespace nearby {
namespace {

using namespace std::chrono_literals;

// Generous bounds that only a broken writer reaches; they keep a fault from hanging the run.
constexpr auto patience = 10s;

// Stands in for the process exit: records each code and lets the test wait for one.
class ExitRecorder {
 public:
  NearbyHelperOutput::ExitProcess operation() {
    return [this](int code) {
      std::lock_guard guard(lock_);
      codes_.push_back(code);
      changed_.notify_all();
    };
  }
  std::optional<int> waitForExit() {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, patience, [this] { return !codes_.empty(); })) return std::nullopt;
    return codes_.front();
  }
  std::vector<int> codes() const {
    std::lock_guard guard(lock_);
    return codes_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int> codes_;
};

class OutputTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void TearDown() override {
    // A writer blocked on the full pipe is released by the broken pipe, so it can be joined.
    pipe_.closeReadEnd();
    output_.reset();
  }

  NearbyHelperOutput& output(std::chrono::duration<double> flushDeadline = 30s,
                             std::chrono::duration<double> stallLimit = 30s) {
    output_ = std::make_unique<NearbyHelperOutput>(NearbyHelperOutput::Options{.fd = pipe_.writeEnd(),
                                                                               .exitProcess = exits_.operation(),
                                                                               .flushDeadline = flushDeadline,
                                                                               .stallLimit = stallLimit});
    return *output_;
  }

  // Fills the pipe, so that the writer's next write blocks until drain().
  void blockPipe() {
    long size = pipe_.fill();
    ASSERT_GT(size, 0);
    filler_ = static_cast<std::size_t>(size);
  }
  void drainFiller() { ASSERT_EQ(readExactly(filler_), std::string(filler_, '#')); }

  std::string readExactly(std::size_t count) { return pipe_.readExactly(count, patience); }
  std::string readLine() {
    auto line = pipe_.readLine(patience);
    if (!line) ADD_FAILURE() << "no complete line";
    return line.value_or("");
  }
  std::string readAvailable() { return pipe_.readAvailable(); }

  // Waits until the writer has written enough that fewer than `records` lines wait.
  bool waitForBacklogBelow(std::int64_t records) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (output_->backlog().records >= records) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  ExitRecorder exits_;
  test::Pipe pipe_;
  std::size_t filler_ = 0;
  std::unique_ptr<NearbyHelperOutput> output_;
};

// An object whose line, newline included, is exactly `length` bytes: {"k":"xx..."}\n.
JsonObject lineOfLength(std::size_t length) { return {{"k", std::string(length - 9, 'x')}}; }
JsonObject numbered(std::int64_t n) { return {{"n", n}}; }

// True when `text` is the lines numbered 1..k, complete and in order, for some k <= `queued`:
// what one write already under way (which may hold several queued lines) leaves behind.
testing::AssertionResult isLeadingRunOfNumberedLines(const std::string& text, int queued) {
  std::string run;
  for (int n = 0; n <= queued; ++n) {
    if (n > 0) run += "{\"n\":" + std::to_string(n) + "}\n";
    if (text == run) return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "not a leading run of the queued lines: " << text;
}

struct SerialisationCase {
  const char* name;
  JsonObject object;
  std::string text;
};

class Serialisation : public testing::TestWithParam<SerialisationCase> {};

TEST_P(Serialisation, WritesCompactSortedEscaped) {
  EXPECT_EQ(NearbyHelperOutput::serialise(GetParam().object), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, Serialisation,
    testing::Values(SerialisationCase{"ResponseKeysSorted",
                                      {{"result", "T"}, {"ok", true}, {"id", 1}},
                                      R"({"id":1,"ok":true,"result":"T"})"},
                    SerialisationCase{"NullResult",
                                      {{"id", 4}, {"ok", true}, {"result", nullptr}},
                                      R"({"id":4,"ok":true,"result":null})"},
                    SerialisationCase{"Refusal",
                                      {{"id", 2}, {"ok", false}, {"error", "invalid-token"}},
                                      R"({"error":"invalid-token","id":2,"ok":false})"},
                    SerialisationCase{"SlashEscaped", {{"proof", "a/b//c"}}, R"({"proof":"a\/b\/\/c"})"},
                    SerialisationCase{"SlashInKeyEscaped", {{"a/b", 1}}, R"({"a\/b":1})"},
                    SerialisationCase{"EscapedBackslashBeforeSlash", {{"p", "\\/"}}, R"({"p":"\\\/"})"},
                    SerialisationCase{"NewlineNeverRaw", {{"p", "a\nb\r\x01"}}, R"({"p":"a\nb\r\u0001"})"},
                    SerialisationCase{"NonAsciiAsUtf8", {{"p", "\xC3\xA9"}}, "{\"p\":\"\xC3\xA9\"}"},
                    SerialisationCase{"Integers",
                                      {{"a", std::numeric_limits<std::int64_t>::max()},
                                       {"b", std::numeric_limits<std::int64_t>::min()}},
                                      R"({"a":9223372036854775807,"b":-9223372036854775808})"},
                    SerialisationCase{"NestedKeysSorted",
                                      {{"z", Json::array({1, Json::object({{"y", 1}, {"x", false}})})}},
                                      R"({"z":[1,{"x":false,"y":1}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnserialisableCase {
  const char* name;
  JsonObject object;
};

class Unserialisable : public testing::TestWithParam<UnserialisableCase> {};

TEST_P(Unserialisable, IsRefusedCleanly) { EXPECT_EQ(NearbyHelperOutput::serialise(GetParam().object), std::nullopt); }

INSTANTIATE_TEST_SUITE_P(
    Objects, Unserialisable,
    testing::Values(UnserialisableCase{"InvalidUtf8", {{"p", "\xFF"}}},
                    UnserialisableCase{"InvalidUtf8Key", {{"\xC0\xAF", 1}}},
                    UnserialisableCase{"NotANumber", {{"x", std::nan("")}}},
                    UnserialisableCase{"Infinity", {{"x", std::numeric_limits<double>::infinity()}}},
                    UnserialisableCase{"NestedInfinity", {{"x", Json::array({Json::object({{"y", -HUGE_VAL}})})}}},
                    UnserialisableCase{"Binary", {{"x", Json::binary({1, 2})}}},
                    UnserialisableCase{"Discarded", {{"x", Json(Json::value_t::discarded)}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutputTest, UnserialisableObjectIsRefusedAndNothingWritten) {
  auto& writer = output();
  EXPECT_FALSE(writer.send({{"p", "\xFF"}}));
  EXPECT_TRUE(writer.send(numbered(1)));
  EXPECT_EQ(readLine(), R"({"n":1})");
  EXPECT_TRUE(exits_.codes().empty());
}

TEST_F(OutputTest, LinesAreWrittenInAcceptanceOrder) {
  auto& writer = output();
  for (int n = 1; n <= 300; ++n) {
    ASSERT_TRUE(writer.send(numbered(n)));
    // A parent that keeps reading can receive any number of lines.
    ASSERT_EQ(readLine(), "{\"n\":" + std::to_string(n) + "}");
  }
}

TEST_F(OutputTest, LongestLineAcceptedWhenNothingWaits) {
  auto& writer = output();
  ASSERT_TRUE(writer.send(lineOfLength(65536)));
  std::string line = readLine();
  EXPECT_EQ(line.size(), 65535u);
}

TEST_F(OutputTest, LineAboveByteLimitIsRefused) {
  auto& writer = output();
  EXPECT_FALSE(writer.send(lineOfLength(65537)));
  EXPECT_EQ(writer.backlog().bytes, 0);
  EXPECT_TRUE(writer.send(numbered(1)));
  EXPECT_EQ(readLine(), R"({"n":1})");
}

TEST_F(OutputTest, QueuedBytesCountAgainstTheLimit) {
  blockPipe();
  auto& writer = output();
  ASSERT_TRUE(writer.send(lineOfLength(40000)));
  EXPECT_FALSE(writer.send(lineOfLength(25537)));
  EXPECT_TRUE(writer.send(lineOfLength(25536)));
  EXPECT_EQ(writer.backlog().bytes, 65536);
  EXPECT_FALSE(writer.send(lineOfLength(10)));
  drainFiller();
  EXPECT_EQ(readLine().size(), 39999u);
  EXPECT_EQ(readLine().size(), 25535u);
  EXPECT_TRUE(exits_.codes().empty());
}

TEST_F(OutputTest, RecordLimitRefusesUntilALineIsWritten) {
  blockPipe();
  auto& writer = output();
  for (int n = 1; n <= 256; ++n) ASSERT_TRUE(writer.send(numbered(n))) << n;
  EXPECT_FALSE(writer.send(numbered(257)));
  EXPECT_EQ(writer.backlog().records, 256);

  drainFiller();
  ASSERT_TRUE(waitForBacklogBelow(256));
  EXPECT_TRUE(writer.send(numbered(258)));
  for (int n = 1; n <= 256; ++n) ASSERT_EQ(readLine(), "{\"n\":" + std::to_string(n) + "}");
  EXPECT_EQ(readLine(), R"({"n":258})");
  EXPECT_TRUE(exits_.codes().empty());
}

TEST_F(OutputTest, FlushingFinishWritesQueuedLinesThenExits) {
  blockPipe();
  auto& writer = output();
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(writer.send(numbered(n)));
  writer.finish(7, true);
  EXPECT_FALSE(writer.send(numbered(4)));
  EXPECT_TRUE(exits_.codes().empty());

  drainFiller();
  EXPECT_EQ(readLine(), R"({"n":1})");
  EXPECT_EQ(readLine(), R"({"n":2})");
  EXPECT_EQ(readLine(), R"({"n":3})");
  EXPECT_EQ(exits_.waitForExit(), 7);
  EXPECT_EQ(readAvailable(), "");
  EXPECT_EQ(exits_.codes(), std::vector<int>{7});
}

TEST_F(OutputTest, FlushingFinishExitsAtDeadlineWhileOutputIsBlocked) {
  blockPipe();
  auto& writer = output(50ms);
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(writer.send(numbered(n)));
  writer.finish(5, true);
  EXPECT_EQ(exits_.waitForExit(), 5);

  // The write under way when the process ended may still complete; nothing after it.
  drainFiller();
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(isLeadingRunOfNumberedLines(readAvailable(), 3));
  EXPECT_EQ(exits_.codes(), std::vector<int>{5});
}

TEST_F(OutputTest, ImmediateFinishExitsBeforeReturningAndDropsTheQueue) {
  blockPipe();
  auto& writer = output();
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(writer.send(numbered(n)));
  writer.finish(3, false);
  EXPECT_EQ(exits_.codes(), std::vector<int>{3});
  EXPECT_FALSE(writer.send(numbered(4)));

  drainFiller();
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(isLeadingRunOfNumberedLines(readAvailable(), 3));
}

TEST_F(OutputTest, NothingIsWrittenAfterFinish) {
  auto& writer = output();
  writer.finish(0, true);
  EXPECT_EQ(exits_.waitForExit(), 0);
  EXPECT_FALSE(writer.send(numbered(1)));
  EXPECT_EQ(readAvailable(), "");
}

TEST_F(OutputTest, FailedWriteExitsWithStatusOne) {
  auto& writer = output();
  pipe_.closeReadEnd();
  ASSERT_TRUE(writer.send(numbered(1)));
  EXPECT_EQ(exits_.waitForExit(), 1);
  EXPECT_FALSE(writer.send(numbered(2)));
}

// ---- Writing in batches -----------------------------------------------------------------------

TEST_F(OutputTest, LinesQueuedDuringAWriteGoOutTogetherInOrder) {
#ifndef F_SETPIPE_SZ
  GTEST_SKIP() << "counts writes of up to PIPE_BUF bytes, 4096 on Linux; macOS's 512 splits the batch";
#endif
  blockPipe();
  auto& writer = output();
  for (int n = 1; n <= 200; ++n) ASSERT_TRUE(writer.send(numbered(n)));
  drainFiller();
  for (int n = 1; n <= 200; ++n) ASSERT_EQ(readLine(), "{\"n\":" + std::to_string(n) + "}");
  ASSERT_TRUE(waitForBacklogBelow(1));
  // The write blocked on the full pipe, then one for everything queued behind it.
  EXPECT_LE(writer.writeCalls(), 2);
  EXPECT_EQ(writer.backlog().bytes, 0);
}

// A write cut inside a line would land whole once the pipe has room for it, and a parent that
// then stops reading would be left half a line: writes end at line ends.
TEST_F(OutputTest, WhatAWriteLeavesInThePipeEndsAtALineEnd) {
#ifndef F_SETPIPE_SZ
  GTEST_SKIP() << "needs Linux's pipe shrunk to 4096 bytes, the size of one write";
#endif
  blockPipe();
  auto& writer = output();
  ASSERT_TRUE(writer.send(numbered(1)));
  // Time for the writer to take that line alone and block on the full pipe, so that the long
  // lines make up the next write, more than it can take.
  std::this_thread::sleep_for(50ms);
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(writer.send(lineOfLength(1000)));
  drainFiller();
  ASSERT_EQ(readLine(), R"({"n":1})");
  // Four of the long lines fit in one write; the fifth waits for room.
  ASSERT_TRUE(waitForBacklogBelow(2));
  const std::string inPipe = readAvailable();
  ASSERT_FALSE(inPipe.empty());
  EXPECT_EQ(inPipe.back(), '\n');
  EXPECT_EQ(inPipe.size() % 1000, 0u) << inPipe.size() << " bytes: a line was cut";
}

TEST_F(OutputTest, ALinePartlyWrittenStillCountsAsWaiting) {
#ifndef F_SETPIPE_SZ
  GTEST_SKIP() << "needs a pipe much smaller than the line (Linux shrinks it to 4096 bytes); "
                  "macOS cannot shrink a pipe, and its pipes grow to 64 KiB";
#endif
  blockPipe();
  auto& writer = output();
  ASSERT_TRUE(writer.send(lineOfLength(40000)));
  ASSERT_TRUE(writer.send(numbered(1)));
  const std::int64_t queued = 40000 + 8;
  drainFiller();
  // The pipe holds 4096 bytes, so the long line cannot be complete yet.
  ASSERT_EQ(readExactly(10000), "{\"k\":\"" + std::string(9994, 'x'));
  EXPECT_EQ(writer.backlog().records, 2);
  EXPECT_EQ(writer.backlog().bytes, queued);
  ASSERT_EQ(readExactly(29997), std::string(29997, 'x'));
  ASSERT_EQ(readLine(), "\"}");
  EXPECT_EQ(readLine(), R"({"n":1})");
  ASSERT_TRUE(waitForBacklogBelow(1));
  EXPECT_EQ(writer.backlog().bytes, 0);
}

// ---- Room for a caller, and a parent that has stopped reading ---------------------------------

TEST_F(OutputTest, WaitingForRoomEndsWhenTheWriterHasMadeIt) {
  blockPipe();
  auto& writer = output();
  for (int n = 1; n <= 200; ++n) ASSERT_TRUE(writer.send(numbered(n)));
  ASSERT_FALSE(writer.hasRoom(66, 1000));
  EXPECT_TRUE(writer.hasRoom(56, 1000));
  bool room = false;
  std::thread waiter([&] { room = writer.waitForRoom(66, 1000); });
  drainFiller();
  waiter.join();
  EXPECT_TRUE(room);
  EXPECT_TRUE(writer.hasRoom(66, 1000));
}

TEST_F(OutputTest, WaitingForRoomEndsWithoutRoomWhenTheWriterCloses) {
  blockPipe();
  auto& writer = output();
  for (int n = 1; n <= 256; ++n) ASSERT_TRUE(writer.send(numbered(n)));
  bool room = true;
  std::thread waiter([&] { room = writer.waitForRoom(1, 10); });
  writer.finish(0, true);
  waiter.join();
  EXPECT_FALSE(room);
}

TEST_F(OutputTest, LinesWaitingWithNoWriteCompletingEndWithStatusOne) {
  auto& writer = output(30s, 100ms);
  // Nothing waiting is never a stall, however long it lasts.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(exits_.codes().empty());
  blockPipe();
  ASSERT_TRUE(writer.send(numbered(1)));
  EXPECT_EQ(exits_.waitForExit(), 1);
  EXPECT_FALSE(writer.send(numbered(2)));
}

TEST_F(OutputTest, AParentThatReadsSlowlyIsNotStopped) {
  blockPipe();
  // Each write completes as the parent reads, so lines never wait a whole second unwritten,
  // although reading everything takes far longer than that.
  auto& writer = output(30s, 1s);
  constexpr int lines = 64;
  for (int n = 0; n < lines; ++n) ASSERT_TRUE(writer.send(lineOfLength(1024))) << n;
  drainFiller();
  for (int n = 0; n < lines; ++n) {
    ASSERT_EQ(readLine().size(), 1023u) << n;
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_TRUE(exits_.codes().empty());
}

}  // namespace
}  // namespace nearby
