// The helper as its parent sees it: the built binary, driven through its standard streams.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "support/subprocess.hpp"

namespace nearby {
namespace {

using namespace std::chrono_literals;
using test::Subprocess;

const std::string strangerToken = "6F1C0A52-7D4B-4E39-A1C8-2B5E9D7F3064";
const std::string requestId = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";

std::string openLine(std::int64_t id) { return R"({"id":)" + std::to_string(id) + R"(,"method":"open"})"; }
std::string configureLine(std::int64_t id, const std::string& token, bool advertise, bool scan) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"configure","token":")" + token + R"(","advertise":)" +
         (advertise ? "true" : "false") + R"(,"scan":)" + (scan ? "true" : "false") + "}";
}
std::string respondLine(std::int64_t id, const std::string& token, const std::string& payload) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"respond","token":")" + token + R"(","requestId":")" +
         requestId + "\"" + payload + "}";
}
std::string closeLine(std::int64_t id, const std::string& token) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"close","token":")" + token + "\"}";
}

std::string carriedOut(std::int64_t id, const std::string& result) {
  return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":)" + result + "}";
}
std::string refused(std::int64_t id) {
  return R"({"error":"invalid-token","id":)" + std::to_string(id) + R"(,"ok":false})";
}
std::string stateEvent(const std::string& token, bool available) {
  return std::string(R"({"available":)") + (available ? "true" : "false") + R"(,"event":"onNearbyState","token":")" +
         token + "\"}";
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

class HelperProcess : public testing::Test {
 public:
  void SetUp() override { helper = std::make_unique<Subprocess>(NEARBY_HELPER_PATH); }

  void TearDown() override {
    if (!helper->wait(0ms)) helper->closeStdin();
    ASSERT_TRUE(helper->wait()) << "the helper did not end";
    // However the helper ended, it wrote nothing to standard error.
    EXPECT_EQ(helper->readStderr(), "");
  }

  void send(const std::string& line) { EXPECT_TRUE(helper->write(line + "\n")) << line; }

  std::string nextLine() {
    auto line = helper->readLine();
    EXPECT_TRUE(line) << "no line from the helper";
    return line.value_or("");
  }

  // Opens the first radio and returns its token.
  std::string open(std::int64_t id) {
    send(openLine(id));
    return tokenFrom(id, nextLine());
  }
  // Opens again: the old radio's closing report comes first, then the new token.
  std::string reopen(std::int64_t id, const std::string& oldToken) {
    send(openLine(id));
    EXPECT_EQ(nextLine(), stateEvent(oldToken, false));
    return tokenFrom(id, nextLine());
  }

  std::string tokenFrom(std::int64_t id, const std::string& line) {
    Json response = Json::parse(line, nullptr, false);
    if (!response.is_object() || !response.contains("result") || !response["result"].is_string()) {
      ADD_FAILURE() << "not an open response: " << line;
      return {};
    }
    std::string token = response["result"];
    EXPECT_EQ(line, carriedOut(id, "\"" + token + "\""));
    return token;
  }

  void expectEnding(int status, Subprocess::Timeout timeout = Subprocess::defaultTimeout) {
    auto ending = helper->wait(timeout);
    ASSERT_TRUE(ending) << "the helper did not end";
    EXPECT_EQ(ending->status, status);
    EXPECT_EQ(ending->signal, std::nullopt);
  }
  void expectNoMoreOutput() { EXPECT_EQ(helper->readRemaining(), ""); }

  std::unique_ptr<Subprocess> helper;
};

// ---- Input and exit ---------------------------------------------------------------------------

TEST_F(HelperProcess, EmptyInputEndsWithStatusZeroAndNoOutput) {
  helper->closeStdin();
  expectEnding(0);
  expectNoMoreOutput();
}

TEST_F(HelperProcess, UnterminatedLastLineIsNotExecuted) {
  ASSERT_TRUE(helper->write(openLine(1) + "\n" + openLine(2)));
  helper->closeStdin();
  tokenFrom(1, nextLine());
  expectEnding(0);
  expectNoMoreOutput();
}

TEST_F(HelperProcess, CommandsOfOneChunkRunInOrderThenInputEnds) {
  ASSERT_TRUE(helper->write(openLine(1) + "\n" + openLine(2) + "\n"));
  helper->closeStdin();
  std::string first = tokenFrom(1, nextLine());
  EXPECT_EQ(nextLine(), stateEvent(first, false));
  std::string second = tokenFrom(2, nextLine());
  EXPECT_NE(first, second);
  expectEnding(0);
  expectNoMoreOutput();
}

TEST_F(HelperProcess, EndOfInputWritesNothingFromTheClosingRadio) {
  // A radio that never reported would report "available" false as it closes.
  open(1);
  helper->closeStdin();
  expectEnding(0);
  expectNoMoreOutput();
}

TEST_F(HelperProcess, LongestLineIsExecuted) {
  std::string line = openLine(1);
  line.insert(line.size() - 1, 16384 - line.size(), ' ');
  send(line);
  tokenFrom(1, nextLine());
}

class MalformedLineInBatch : public HelperProcess, public testing::WithParamInterface<std::string> {};

TEST_P(MalformedLineInBatch, EndsWithStatusOneAndRunsNothingAfterIt) {
  ASSERT_TRUE(helper->write(openLine(1) + "\n" + GetParam() + "\n" + openLine(3) + "\n"));
  expectEnding(1);
  // The first command ran; its answer may have been cut off by the immediate exit.
  auto rest = helper->readRemaining();
  ASSERT_TRUE(rest);
  auto lines = splitLines(*rest);
  ASSERT_LE(lines.size(), 1u) << *rest;
  if (!lines.empty()) tokenFrom(1, lines[0]);
}

INSTANTIATE_TEST_SUITE_P(Lines, MalformedLineInBatch,
                         testing::Values("not json", R"({"id":0,"method":"open"})", R"({"id":2,"method":"Open"})",
                                         R"({"id":2,"method":"open","token":")" + strangerToken + "\"}",
                                         R"({"id":2,"method":"close"})", " ", "\r", R"([{"id":2,"method":"open"}])"));

struct OverLongCase {
  const char* name;
  std::string input;
};

class OverLongLine : public HelperProcess, public testing::WithParamInterface<OverLongCase> {};

TEST_P(OverLongLine, EndsWithStatusOneWithoutAnswering) {
  ASSERT_TRUE(helper->write(GetParam().input));
  // Standard input stays open: the line fails as its 16385th byte arrives.
  expectEnding(1);
  expectNoMoreOutput();
}

INSTANTIATE_TEST_SUITE_P(Input, OverLongLine,
                         testing::Values(OverLongCase{"WithNewline",
                                                      [] {
                                                        std::string line = openLine(1);
                                                        line.insert(line.size() - 1, 16385 - line.size(), ' ');
                                                        return line + "\n";
                                                      }()},
                                         OverLongCase{"WithoutNewline", std::string(16385, ' ')}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string openLines(int count) {
  std::string chunk;
  for (int id = 1; id <= count; ++id) chunk += openLine(id) + "\n";
  return chunk;
}

TEST_F(HelperProcess, FullChunkOfCommandsIsExecuted) {
  std::string chunk = openLines(128);
  ASSERT_LE(chunk.size(), 4096u);
  ASSERT_TRUE(helper->write(chunk));
  std::string token = tokenFrom(1, nextLine());
  for (int id = 2; id <= 128; ++id) token = reopen(id, token);
  helper->closeStdin();
  expectEnding(0);
}

TEST_F(HelperProcess, CrlfLinesAndEmptyLinesAreTaken) {
  ASSERT_TRUE(helper->write("\n" + openLine(1) + "\r\n\n\n \t" + openLine(2) + "\t\r\n"));
  helper->closeStdin();
  std::string first = tokenFrom(1, nextLine());
  EXPECT_EQ(nextLine(), stateEvent(first, false));
  tokenFrom(2, nextLine());
  expectEnding(0);
  expectNoMoreOutput();
}

// The same stream of short commands, written in pieces of every size a parent may use: every
// command is answered, in order, however the kernel cuts the pieces into reads. Lines of 25 to
// 27 bytes put more than 128 lines into one read of 4096 bytes.
struct SplitCase {
  const char* name;
  // Bytes per write; 0: one line per write.
  std::size_t piece;
};

class SplitStream : public HelperProcess, public testing::WithParamInterface<SplitCase> {};

TEST_P(SplitStream, EveryCommandIsAnsweredInOrder) {
  constexpr int commands = 400;
  const std::string stream = openLines(commands);
  std::thread parent([this, &stream] {
    std::size_t at = 0;
    while (at < stream.size()) {
      std::size_t length = GetParam().piece;
      if (length == 0) length = stream.find('\n', at) + 1 - at;
      length = std::min(length, stream.size() - at);
      if (!helper->write(std::string_view(stream).substr(at, length))) break;
      at += length;
    }
    EXPECT_EQ(at, stream.size()) << "the helper stopped taking input";
    helper->closeStdin();
  });
  auto output = helper->readRemaining(60s);
  parent.join();
  ASSERT_TRUE(output) << "the output did not end";
  auto lines = splitLines(*output);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * commands - 1));
  std::string token = tokenFrom(1, lines[0]);
  for (int id = 2; id <= commands; ++id) {
    // Each open closes the radio before it, which reports so first.
    ASSERT_EQ(lines[static_cast<std::size_t>(2 * id - 3)], stateEvent(token, false)) << "command " << id;
    token = tokenFrom(id, lines[static_cast<std::size_t>(2 * id - 2)]);
  }
  expectEnding(0);
}

INSTANTIATE_TEST_SUITE_P(Writes, SplitStream,
                         testing::Values(SplitCase{"OneByteAtATime", 1}, SplitCase{"ByLine", 0},
                                         SplitCase{"By25Bytes", 25}, SplitCase{"By4096Bytes", 4096},
                                         SplitCase{"AllAtOnce", 1 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Diagnostics and the version --------------------------------------------------------------

// Sets an environment variable for the helpers started while it lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedVariable() { ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

struct ReasonCase {
  const char* name;
  std::string input;
  // All that reaches standard error.
  std::string reason;
};

class ReasonOnStandardError : public testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonOnStandardError, IsOneLineNamingTheLineAndWhatWasWrong) {
  std::optional<Subprocess> helper;
  {
    ScopedVariable debug("NEARBY_HELPER_DEBUG", "1");
    helper.emplace(NEARBY_HELPER_PATH);
  }
  ASSERT_TRUE(helper->write(GetParam().input));
  auto ending = helper->wait();
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status, 1);
  EXPECT_EQ(helper->readStderr(), "nearby-helper: " + GetParam().reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Input, ReasonOnStandardError,
    testing::Values(
        ReasonCase{"NotJson", openLine(1) + "\nnot json\n", "line 2: the line is not one JSON text in UTF-8"},
        ReasonCase{"EmptyLinesAreCounted", "\n\r\n", "line 2: the line is not one JSON text in UTF-8"},
        ReasonCase{"OnlySpaces", openLine(1) + "\n\n   \n", "line 3: the line is not one JSON text in UTF-8"},
        ReasonCase{"BadId",
                   R"({"id":0,"method":"open"})"
                   "\n",
                   R"(line 1: "id" is missing or not an integer from 1 to 9007199254740991)"},
        ReasonCase{"TokenOnOpen", R"({"id":1,"method":"open","token":")" + strangerToken + "\"}\n",
                   "line 1: the object holds a key its method does not take"},
        ReasonCase{"MissingToken",
                   closeLine(1, strangerToken) + "\n" +
                       R"({"id":2,"method":"close"})"
                       "\n",
                   R"(line 2: "token" is missing or not a UUID)"},
        ReasonCase{"OverLong", std::string(16385, ' '), "line 1 is longer than 16384 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReasonOnStandardError, OnlyTheValueOneSwitchesItOn) {
  std::optional<Subprocess> helper;
  {
    ScopedVariable debug("NEARBY_HELPER_DEBUG", "yes");
    helper.emplace(NEARBY_HELPER_PATH);
  }
  ASSERT_TRUE(helper->write("not json\n"));
  auto ending = helper->wait();
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status, 1);
  EXPECT_EQ(helper->readStderr(), "");
}

TEST(ReasonOnStandardError, NamesAParentThatStoppedReading) {
  std::optional<Subprocess> helper;
  {
    ScopedVariable debug("NEARBY_HELPER_DEBUG", "1");
    helper.emplace(NEARBY_HELPER_PATH);
  }
  ASSERT_GT(helper->setStdoutPipeSize(4096), 0);
  std::string chunk;
  for (int id = 1; id <= 1000; ++id) chunk += closeLine(id, strangerToken) + "\n";
  helper->writePrefix(chunk, 2s);
  auto ending = helper->wait(30s);
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status, 1);
  auto reason = helper->readStderr();
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->starts_with("nearby-helper: the parent stopped reading: ")) << *reason;
  EXPECT_TRUE(reason->ends_with(" s without any write completing\n")) << *reason;
  EXPECT_EQ(std::count(reason->begin(), reason->end(), '\n'), 1);
}

TEST(ReasonOnStandardError, NothingIsSaidOfANormalEnd) {
  std::optional<Subprocess> helper;
  {
    ScopedVariable debug("NEARBY_HELPER_DEBUG", "1");
    helper.emplace(NEARBY_HELPER_PATH);
  }
  ASSERT_TRUE(helper->write(openLine(1) + "\n"));
  ASSERT_TRUE(helper->readLine());
  helper->closeStdin();
  auto ending = helper->wait();
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status, 0);
  EXPECT_EQ(helper->readStderr(), "");
}

TEST(Version, IsPrintedAndTheHelperEnds) {
  Subprocess helper(NEARBY_HELPER_PATH, {"--version"});
  EXPECT_EQ(helper.readRemaining(), std::string(NEARBY_PROJECT_VERSION) + "\n");
  auto ending = helper.wait();
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status, 0);
  EXPECT_EQ(helper.readStderr(), "");
}

TEST(Version, OtherArgumentsAreIgnored) {
  Subprocess helper(NEARBY_HELPER_PATH, {"--verbose", "x"});
  ASSERT_TRUE(helper.write(openLine(1) + "\n"));
  auto line = helper.readLine();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(R"({"id":1,"ok":true,"result":")")) << *line;
  helper.closeStdin();
  auto ending = helper.wait();
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status, 0);
}

// ---- Signals and broken output ----------------------------------------------------------------

class TerminationSignal : public HelperProcess, public testing::WithParamInterface<int> {};

TEST_P(TerminationSignal, ClosesTheRadioAndEndsWithStatusZeroWritingNothingMore) {
  open(1);
  ASSERT_TRUE(helper->signal(GetParam()));
  expectEnding(0);
  expectNoMoreOutput();
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignal, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

TEST_F(HelperProcess, ClosedStandardOutputEndsWithStatusOneNotSigpipe) {
  std::string token = open(1);
  helper->closeStdout();
  send(configureLine(2, token, true, true));
  expectEnding(1);
}

TEST_F(HelperProcess, ParentThatStopsReadingEndsItWithStatusOne) {
#ifndef F_SETPIPE_SZ
  // macOS pipes cannot be shrunk and grow to 64 KiB: the helper would answer much of what is
  // sent before it stalled, so what this test looks for needs Linux's small pipe.
  GTEST_SKIP() << "the standard output pipe cannot be made small here";
#endif
  ASSERT_GT(helper->setStdoutPipeSize(4096), 0);
  // Each answer is short, so the 256-line limit is reached long before the byte limit.
  constexpr int commands = 1000;
  int sent = 0;
  while (sent < commands) {
    std::string chunk;
    for (int i = 0; i < 50 && sent < commands; ++i) chunk += closeLine(++sent, strangerToken) + "\n";
    if (!helper->write(chunk)) break;
  }
  // The helper no longer takes input; it gives up on the parent 10 s after the last write.
  expectEnding(1, 30s);

  // What reached the pipe before the end is an unbroken run of answers in command order.
  auto written = helper->readRemaining();
  ASSERT_TRUE(written);
  auto lines = splitLines(*written);
  ASSERT_LT(lines.size(), static_cast<std::size_t>(sent));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], refused(static_cast<std::int64_t>(i + 1)));
  }
}

// ---- Bursts and back-pressure -----------------------------------------------------------------

// `count` well-formed commands, each refused: the token is not the radio's (none is open).
std::string refusedBurst(int count) {
  std::string burst;
  burst.reserve(static_cast<std::size_t>(count) * 110);
  for (int id = 1; id <= count; ++id) burst += respondLine(id, strangerToken, "") + "\n";
  return burst;
}

// Checks that `output` is exactly the answers to commands 1..count, in order.
testing::AssertionResult everyAnswerInOrder(const std::string& output, int count) {
  auto lines = splitLines(output);
  for (std::size_t i = 0; i < lines.size() && i < static_cast<std::size_t>(count); ++i) {
    if (lines[i] != refused(static_cast<std::int64_t>(i + 1))) {
      return testing::AssertionFailure() << "line " << i + 1 << " is " << lines[i];
    }
  }
  if (lines.size() != static_cast<std::size_t>(count)) {
    return testing::AssertionFailure() << lines.size() << " answers instead of " << count;
  }
  return testing::AssertionSuccess();
}

// Bytes of resident memory of a running process, from /proc.
std::int64_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::int64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

constexpr auto burstPatience = 300s;

// The same burst in separate helpers: a fault that depends on how the threads happen to meet
// shows in some runs and not others. The runs are separate tests so that they run side by side.
class WholeBurst : public testing::TestWithParam<int> {};

TEST_P(WholeBurst, PipedInAtOnceHasEveryAnswerArriveInOrder) {
  constexpr int commands = 200000;
  const std::string burst = refusedBurst(commands);
  Subprocess helper(NEARBY_HELPER_PATH);
  // The parent writes everything as fast as the pipe takes it, and reads on another thread.
  std::thread parent([&helper, &burst] {
    EXPECT_TRUE(helper.write(burst, burstPatience));
    helper.closeStdin();
  });
  auto output = helper.readRemaining(burstPatience);
  parent.join();
  ASSERT_TRUE(output) << "the output did not end";
  EXPECT_TRUE(everyAnswerInOrder(*output, commands));
  auto ending = helper.wait();
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status, 0);
  EXPECT_EQ(helper.readStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Runs, WholeBurst, testing::Range(1, 4));

TEST(Burst, ASlowlyReadingParentReceivesEveryAnswer) {
  constexpr int commands = 20000;
  const std::string burst = refusedBurst(commands);
  Subprocess helper(NEARBY_HELPER_PATH);
  std::thread parent([&helper, &burst] {
    EXPECT_TRUE(helper.write(burst, burstPatience));
    helper.closeStdin();
  });
  // 4 KiB every 2 ms, far slower than the helper answers.
  std::string output;
  for (;;) {
    auto piece = helper.readSome(4096);
    ASSERT_TRUE(piece) << "no output for 10 s after " << output.size() << " bytes";
    if (piece->empty()) break;
    output += *piece;
    std::this_thread::sleep_for(2ms);
  }
  parent.join();
  EXPECT_TRUE(everyAnswerInOrder(output, commands));
  auto ending = helper.wait();
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status, 0);
  EXPECT_EQ(helper.readStderr(), "");
}

TEST(Burst, AParentThatStopsReadingIsEndedAndTheHelperTakesNoMoreInput) {
  constexpr int commands = 200000;
  const std::string burst = refusedBurst(commands);
  Subprocess helper(NEARBY_HELPER_PATH);
#ifndef F_SETPIPE_SZ
  // macOS pipes cannot be shrunk and grow to 64 KiB: the helper would answer much of what is
  // sent before it stalled, so what this test looks for needs Linux's small pipe.
  GTEST_SKIP() << "the standard output pipe cannot be made small here";
#endif
  ASSERT_GT(helper.setStdoutPipeSize(4096), 0);
  // The parent writes until the helper stops taking input for 2 s; it never reads.
  std::size_t taken = 0;
  while (taken < burst.size()) {
    std::size_t piece = std::min<std::size_t>(4096, burst.size() - taken);
    std::size_t written = helper.writePrefix(std::string_view(burst).substr(taken, piece), 2s);
    taken += written;
    if (written < piece) break;
  }
  // Reported for the measurements, not judged: sanitizer builds hold large shadow maps.
  RecordProperty("resident_kib_while_stalled", static_cast<int>(residentBytes(helper.pid()) / 1024));

  auto ending = helper.wait(30s);
  ASSERT_TRUE(ending) << "a parent that stopped reading holds the helper";
  EXPECT_EQ(ending->status, 1);
  // The helper held back at the input: what went in is its input pipe (64 KiB) and the few
  // hundred commands it answered, a small part of the burst.
  EXPECT_LT(taken, burst.size() / 10) << taken;
  // What reached the parent is an unbroken run of answers in command order.
  auto written = helper.readRemaining();
  ASSERT_TRUE(written);
  auto lines = splitLines(*written);
  ASSERT_GT(lines.size(), 0u);
  EXPECT_TRUE(everyAnswerInOrder(*written, static_cast<int>(lines.size())));
  EXPECT_EQ(helper.readStderr(), "");
}

// ---- Responses --------------------------------------------------------------------------------

TEST_F(HelperProcess, OpenAnswersWithTheRadioToken) {
  std::string token = open(1);
  auto parsed = Uuid::parse(token);
  ASSERT_TRUE(parsed) << token;
  EXPECT_EQ(parsed->text(), token) << "not the canonical upper-case form";
}

TEST_F(HelperProcess, ConfigureReportsUnavailableBeforeItsResponse) {
  std::string token = open(1);
  send(configureLine(2, token, true, true));
  EXPECT_EQ(nextLine(), stateEvent(token, false));
  EXPECT_EQ(nextLine(), carriedOut(2, "true"));
  // Having reported false, neither the backend's report nor closing adds a line.
  send(closeLine(3, token));
  EXPECT_EQ(nextLine(), carriedOut(3, "null"));
}

TEST_F(HelperProcess, RespondTheRadioDoesNotTakeAnswersFalse) {
  std::string token = open(1);
  send(respondLine(2, token, R"(,"payload":"proof/1")"));
  EXPECT_EQ(nextLine(), carriedOut(2, "false"));
  send(respondLine(3, token, ""));
  EXPECT_EQ(nextLine(), carriedOut(3, "false"));
}

TEST_F(HelperProcess, CloseAnswersNullAndRetiresTheToken) {
  std::string token = open(1);
  send(closeLine(2, token));
  EXPECT_EQ(nextLine(), stateEvent(token, false));
  EXPECT_EQ(nextLine(), carriedOut(2, "null"));
  send(closeLine(3, token));
  EXPECT_EQ(nextLine(), refused(3));
  std::string next = open(4);
  EXPECT_NE(next, token);
  send(configureLine(5, next, false, false));
  EXPECT_EQ(nextLine(), stateEvent(next, false));
  EXPECT_EQ(nextLine(), carriedOut(5, "true"));
}

// Each case leaves the helper in a state and names the token to try; every command that needs a
// token is then refused, and a radio that is open must have been left untouched.
struct Attempt {
  std::string tried;
  // The radio still open, if any.
  std::optional<std::string> openToken;
};

struct TokenCase {
  const char* name;
  std::function<Attempt(HelperProcess&)> prepare;
};

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class InvalidToken : public HelperProcess, public testing::WithParamInterface<TokenCase> {};

TEST_P(InvalidToken, IsRefusedAndChangesNothing) {
  Attempt attempt = GetParam().prepare(*this);
  send(configureLine(100, attempt.tried, true, true));
  EXPECT_EQ(nextLine(), refused(100));
  send(respondLine(101, attempt.tried, R"(,"payload":"p")"));
  EXPECT_EQ(nextLine(), refused(101));
  send(closeLine(102, attempt.tried));
  EXPECT_EQ(nextLine(), refused(102));

  if (attempt.openToken) {
    // Untouched: a radio never configured still makes its first report as it closes.
    send(closeLine(103, *attempt.openToken));
    EXPECT_EQ(nextLine(), stateEvent(*attempt.openToken, false));
    EXPECT_EQ(nextLine(), carriedOut(103, "null"));
  } else {
    send(openLine(103));
    tokenFrom(103, nextLine());
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, InvalidToken,
                         testing::Values(TokenCase{"NoRadioOpen",
                                                   [](HelperProcess&) {
                                                     return Attempt{strangerToken, std::nullopt};
                                                   }},
                                         TokenCase{"OtherToken",
                                                   [](HelperProcess& process) {
                                                     return Attempt{strangerToken, process.open(1)};
                                                   }},
                                         TokenCase{"SameTokenInLowerCase",
                                                   [](HelperProcess& process) {
                                                     std::string token = process.open(1);
                                                     return Attempt{lowerCase(token), token};
                                                   }},
                                         TokenCase{"StaleAfterClose",
                                                   [](HelperProcess& process) {
                                                     std::string token = process.open(1);
                                                     process.send(closeLine(2, token));
                                                     EXPECT_EQ(process.nextLine(), stateEvent(token, false));
                                                     EXPECT_EQ(process.nextLine(), carriedOut(2, "null"));
                                                     return Attempt{token, std::nullopt};
                                                   }},
                                         TokenCase{"StaleAfterReopen",
                                                   [](HelperProcess& process) {
                                                     std::string first = process.open(1);
                                                     return Attempt{first, process.reopen(2, first)};
                                                   }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nearby
