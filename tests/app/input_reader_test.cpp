#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/input_reader.hpp"
#include "support/pipe.hpp"

namespace nearby {
namespace {

using namespace std::chrono_literals;

class InputReaderTest : public testing::Test {
 protected:
  void TearDown() override {
    if (reader_.joinable()) {
      closeWriter();
      reader_.join();
    }
  }

  void startReading() {
    reader_ = std::thread(
        [this] { readInput(pipe_.readEnd(), [this](const ReadResult& result) { results_.push_back(result); }); });
  }
  void writeAll(const std::string& bytes) {
    ASSERT_EQ(write(pipe_.writeEnd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closeWriter() { pipe_.closeWriteEnd(); }
  // Joins the reader, which ends at the end of input; afterwards results_ is safe to read.
  std::string finishAndCollect() {
    closeWriter();
    reader_.join();
    std::string data;
    for (const auto& result : results_) data.append(result.bytes.begin(), result.bytes.end());
    return data;
  }

  test::Pipe pipe_;
  std::thread reader_;
  std::vector<ReadResult> results_;
};

TEST_F(InputReaderTest, DeliversChunksOfAtMostOneReadThenTheEnd) {
  startReading();
  std::string input;
  for (int i = 0; i < 3000; ++i) input += std::to_string(i) + ",";
  writeAll(input);
  EXPECT_EQ(finishAndCollect(), input);
  ASSERT_FALSE(results_.empty());
  for (std::size_t i = 0; i + 1 < results_.size(); ++i) {
    EXPECT_GT(results_[i].count, 0);
    EXPECT_LE(results_[i].count, 4096);
    EXPECT_EQ(results_[i].count, static_cast<std::int64_t>(results_[i].bytes.size()));
  }
  EXPECT_EQ(results_.back().count, 0);
  EXPECT_TRUE(results_.back().bytes.empty());
}

TEST_F(InputReaderTest, InterruptedReadsAreRetriedWithoutLossOrDuplication) {
  // A handler without SA_RESTART makes a blocked read fail with EINTR.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  startReading();
  std::string input;
  for (int i = 0; i < 20; ++i) {
    // Give the reader time to block in read, so the signal interrupts it.
    std::this_thread::sleep_for(5ms);
    pthread_kill(reader_.native_handle(), SIGUSR1);
    std::string piece = "piece " + std::to_string(i) + "\n";
    writeAll(piece);
    input += piece;
  }
  EXPECT_EQ(finishAndCollect(), input);
  for (std::size_t i = 0; i + 1 < results_.size(); ++i) EXPECT_GT(results_[i].count, 0);
  EXPECT_EQ(results_.back().count, 0);
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(InputReaderTest, ReadFailureIsDeliveredOnceAndEndsReading) {
  // Reading the write end of a pipe fails with EBADF.
  readInput(pipe_.writeEnd(), [this](const ReadResult& result) { results_.push_back(result); });
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_LT(results_[0].count, 0);
  EXPECT_TRUE(results_[0].bytes.empty());
}

}  // namespace
}  // namespace nearby
