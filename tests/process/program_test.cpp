#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "backends/unsupported/unsupported_platform.hpp"
#include "common/seeded_random.hpp"
#include "loop/manual_loop.hpp"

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
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    NearbyHelperOutput::Options output{writeEnd_, [this](int code) { exits_.push_back(code); },
                                       std::chrono::duration<double>(30)};
    // Seeded, so every run makes the same tokens.
    program_ = std::make_unique<NearbyHelperProgram>(loop_, platform_, std::move(output), seededRandom(20261218));
  }
  void TearDown() override {
    close(readEnd_);
    program_.reset();
    loop_.runPending();
    close(writeEnd_);
  }

  std::string readLine() {
    std::string line;
    for (;;) {
      pollfd entry{readEnd_, POLLIN, 0};
      if (poll(&entry, 1, 10000) != 1) break;
      char c;
      if (read(readEnd_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    ADD_FAILURE() << "no line";
    return line;
  }
  std::string openRadio(std::int64_t id) {
    program_->execute(openCommand(id));
    Json response = Json::parse(readLine());
    return response["result"].get<std::string>();
  }

  ManualLoop loop_;
  UnsupportedPlatform platform_{loop_};
  int readEnd_ = -1;
  int writeEnd_ = -1;
  // Written only on the main thread here: every exit in these tests is an immediate one.
  std::vector<int> exits_;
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
  EXPECT_TRUE(program_->closed());
}

TEST_F(ProgramTest, RefusedEventInsideTheRadiosCloseShutsDownWithoutAnswering) {
  std::string token = openRadio(1);
  // A parent that stopped reading: the pipe is full and the writer's backlog at its line limit.
  int size = fcntl(writeEnd_, F_SETPIPE_SZ, 4096);
  ASSERT_GT(size, 0);
  std::string full(static_cast<std::size_t>(size), '#');
  ASSERT_EQ(write(writeEnd_, full.data(), full.size()), size);
  auto emit = program_->eventCallback();
  for (int n = 0; n < NearbyHelperWire::maximumOutputRecords; ++n) emit("onFiller", {{"n", n}});
  ASSERT_TRUE(exits_.empty());

  // Closing reports "available" false for the first time; that line is refused while the radio
  // is still inside close(), and the shutdown it causes must not pull the radio from under it.
  program_->execute(closeCommand(2, token));
  EXPECT_EQ(exits_, std::vector{1});
  EXPECT_TRUE(program_->closed());
  loop_.runPending();
  EXPECT_EQ(exits_, std::vector{1});
}

}  // namespace
}  // namespace nearby
