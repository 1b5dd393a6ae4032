#include "backends/bluez/notification_queue.hpp"

#include <gtest/gtest.h>

namespace nearby::bluez {
namespace {

Bytes frame(std::uint8_t n) { return Bytes{n}; }

class NotificationQueueTest : public ::testing::Test {
 protected:
  const Uuid a = *Uuid::parse("00000000-0000-4000-8000-00000000000A");
  const Uuid b = *Uuid::parse("00000000-0000-4000-8000-00000000000B");
  NotificationQueue queue{4, 0.02};

  void fill(const Uuid& central, std::uint8_t count) {
    for (std::uint8_t i = 0; i < count; ++i) ASSERT_TRUE(queue.offer({central}, 1, frame(i)));
  }
};

TEST_F(NotificationQueueTest, HandsOutOneFramePerCentralPerGapOldestFirst) {
  fill(a, 3);
  ASSERT_TRUE(queue.offer({b}, 2, frame(9)));
  auto taken = queue.take(0);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].central, a);
  EXPECT_EQ(taken[0].value, frame(0));
  EXPECT_EQ(taken[1].central, b);
  EXPECT_EQ(taken[1].characteristic, 2u);
  EXPECT_EQ(queue.size(a), 2u);
  EXPECT_TRUE(queue.take(0.019).empty());
  ASSERT_EQ(queue.take(0.02).size(), 1u);
  auto last = queue.take(0.045);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].value, frame(2));
  EXPECT_TRUE(queue.empty());
}

TEST_F(NotificationQueueTest, EachCentralKeepsItsOwnGap) {
  fill(a, 2);
  ASSERT_EQ(queue.take(0).size(), 1u);
  ASSERT_TRUE(queue.offer({b}, 1, frame(9)));
  // b sent nothing lately: its frame goes at once, while a's next still waits.
  auto taken = queue.take(0.01);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].central, b);
  // A frame offered after the queue ran empty still keeps the gap to the one before it.
  ASSERT_TRUE(queue.offer({b}, 1, frame(10)));
  taken = queue.take(0.02);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].central, a);
  taken = queue.take(0.031);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].value, frame(10));
  // After a quiet spell the next frame leaves at once.
  fill(a, 1);
  EXPECT_EQ(queue.take(5).size(), 1u);
}

TEST_F(NotificationQueueTest, RefusesWhatDoesNotFitForAnyTarget) {
  fill(a, 4);
  EXPECT_FALSE(queue.offer({a}, 1, frame(7)));
  // All or nothing: b gets nothing either when a is full.
  EXPECT_FALSE(queue.offer({b, a}, 1, frame(7)));
  EXPECT_EQ(queue.size(b), 0u);
  EXPECT_EQ(queue.size(a), 4u);
  EXPECT_TRUE(queue.offer({b}, 1, frame(7)));
}

TEST_F(NotificationQueueTest, SignalsReadinessOnceAfterARefusalWhenHalfDrained) {
  fill(a, 4);
  EXPECT_FALSE(queue.takeReadySignal());  // nothing was refused
  EXPECT_FALSE(queue.offer({a}, 1, frame(4)));
  queue.take(0);  // 3 left: above half
  EXPECT_FALSE(queue.takeReadySignal());
  queue.take(0.02);  // 2 left: half
  EXPECT_TRUE(queue.takeReadySignal());
  EXPECT_FALSE(queue.takeReadySignal());  // once per refusal
  queue.take(0.04);
  EXPECT_FALSE(queue.takeReadySignal());
}

TEST_F(NotificationQueueTest, ReadinessWaitsForEveryCentral) {
  fill(a, 4);
  fill(b, 4);
  EXPECT_FALSE(queue.offer({a}, 1, frame(4)));
  queue.take(0);      // a: 3, b: 3
  queue.take(0.025);  // a: 2, b: 2
  EXPECT_TRUE(queue.takeReadySignal());
  fill(b, 2);  // b: 4
  EXPECT_FALSE(queue.offer({b}, 1, frame(4)));
  queue.take(0.05);  // a: 1, b: 3
  EXPECT_FALSE(queue.takeReadySignal());
  queue.take(0.075);  // a: 0, b: 2
  EXPECT_TRUE(queue.takeReadySignal());
}

TEST_F(NotificationQueueTest, PutBackKeepsTheOrderAndWaitsForTheNextTurn) {
  fill(a, 2);
  auto taken = queue.take(0);
  ASSERT_EQ(taken.size(), 1u);
  queue.putBack(taken[0]);
  EXPECT_TRUE(queue.take(0.01).empty());
  auto again = queue.take(0.02);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].value, frame(0));
  again = queue.take(0.04);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].value, frame(1));
}

TEST_F(NotificationQueueTest, ForgetAndClearDropFrames) {
  fill(a, 2);
  fill(b, 2);
  queue.take(0);
  queue.forget(a);
  EXPECT_EQ(queue.size(a), 0u);
  // A forgotten central starts afresh, without waiting for its gap.
  fill(a, 1);
  EXPECT_EQ(queue.take(0.001).size(), 1u);
  EXPECT_EQ(queue.size(b), 1u);
  fill(b, 3);
  EXPECT_FALSE(queue.offer({b}, 1, frame(5)));
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.takeReadySignal());  // a cleared queue owes nobody a signal
}

}  // namespace
}  // namespace nearby::bluez
