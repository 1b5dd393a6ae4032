#include "backends/bluez/notification_queue.hpp"

#include <gtest/gtest.h>

namespace nearby::bluez {
namespace {

Bytes frame(std::uint8_t n) { return Bytes{n}; }

class NotificationQueueTest : public ::testing::Test {
 protected:
  const Uuid a = *Uuid::parse("00000000-0000-4000-8000-00000000000A");
  const Uuid b = *Uuid::parse("00000000-0000-4000-8000-00000000000B");
  NotificationQueue queue{4};

  void fill(const Uuid& central, std::uint8_t count) {
    for (std::uint8_t i = 0; i < count; ++i) ASSERT_TRUE(queue.offer({central}, 1, frame(i)));
  }
};

TEST_F(NotificationQueueTest, HandsOutEachCentralsFramesOldestFirst) {
  fill(a, 3);
  ASSERT_TRUE(queue.offer({b}, 2, frame(9)));
  auto taken = queue.take(2);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].central, a);
  EXPECT_EQ(taken[0].value, frame(0));
  EXPECT_EQ(taken[1].value, frame(1));
  EXPECT_EQ(taken[2].central, b);
  EXPECT_EQ(taken[2].characteristic, 2u);
  EXPECT_EQ(queue.size(a), 1u);
  EXPECT_EQ(queue.size(b), 0u);
  EXPECT_EQ(queue.take(2).front().value, frame(2));
  EXPECT_TRUE(queue.empty());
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
  queue.take(1);                           // 3 left: above half
  EXPECT_FALSE(queue.takeReadySignal());
  queue.take(1);                           // 2 left: half
  EXPECT_TRUE(queue.takeReadySignal());
  EXPECT_FALSE(queue.takeReadySignal());   // once per refusal
  queue.take(2);
  EXPECT_FALSE(queue.takeReadySignal());
}

TEST_F(NotificationQueueTest, ReadinessWaitsForEveryCentral) {
  fill(a, 4);
  fill(b, 4);
  EXPECT_FALSE(queue.offer({a}, 1, frame(4)));
  queue.take(2);  // a: 2, b: 2
  EXPECT_TRUE(queue.takeReadySignal());
  fill(b, 2);     // b: 4
  EXPECT_FALSE(queue.offer({b}, 1, frame(4)));
  queue.take(1);  // a: 1, b: 3
  EXPECT_FALSE(queue.takeReadySignal());
  queue.take(1);  // a: 0, b: 2
  EXPECT_TRUE(queue.takeReadySignal());
}

TEST_F(NotificationQueueTest, PutBackKeepsTheOrder) {
  fill(a, 3);
  auto taken = queue.take(2);
  queue.putBack(taken[1]);
  queue.putBack(taken[0]);
  auto again = queue.take(3);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].value, frame(0));
  EXPECT_EQ(again[1].value, frame(1));
  EXPECT_EQ(again[2].value, frame(2));
}

TEST_F(NotificationQueueTest, ForgetAndClearDropFrames) {
  fill(a, 2);
  fill(b, 2);
  queue.forget(a);
  EXPECT_EQ(queue.size(a), 0u);
  EXPECT_EQ(queue.size(b), 2u);
  fill(b, 2);
  EXPECT_FALSE(queue.offer({b}, 1, frame(5)));
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.takeReadySignal());  // a cleared queue owes nobody a signal
}

}  // namespace
}  // namespace nearby::bluez
