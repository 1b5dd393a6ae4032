#include "backends/bluez/discovery_hold.hpp"

#include <gtest/gtest.h>

namespace nearby::bluez {
namespace {

TEST(DiscoveryHold, HoldsWhileAnAttemptIsUnderWay) {
  DiscoveryHold hold(4.0);
  EXPECT_FALSE(hold.holding(10.0));
  EXPECT_FALSE(hold.endsAt(10.0));
  hold.attemptStarted("/org/bluez/hci0/dev_A", 10.0);
  EXPECT_TRUE(hold.holding(10.0));
  EXPECT_TRUE(hold.holding(13.9));
  EXPECT_EQ(hold.endsAt(11.0), 14.0);
  hold.attemptEnded("/org/bluez/hci0/dev_A");
  EXPECT_FALSE(hold.holding(11.0));
}

TEST(DiscoveryHold, AnAttemptHoldsNoLongerThanTheBound) {
  DiscoveryHold hold(4.0);
  hold.attemptStarted("/org/bluez/hci0/dev_A", 10.0);
  EXPECT_FALSE(hold.holding(14.0));
  EXPECT_FALSE(hold.endsAt(14.0));
  // A new attempt to the same device holds again, from its own start.
  hold.attemptStarted("/org/bluez/hci0/dev_A", 30.0);
  EXPECT_EQ(hold.endsAt(30.0), 34.0);
}

TEST(DiscoveryHold, TheLatestOfSeveralAttemptsDecides) {
  DiscoveryHold hold(4.0);
  hold.attemptStarted("/org/bluez/hci0/dev_A", 10.0);
  hold.attemptStarted("/org/bluez/hci0/dev_B", 12.0);
  EXPECT_EQ(hold.endsAt(12.0), 16.0);
  hold.attemptEnded("/org/bluez/hci0/dev_B");
  EXPECT_EQ(hold.endsAt(12.0), 14.0);
  // Ending an attempt that is not under way changes nothing.
  hold.attemptEnded("/org/bluez/hci0/dev_C");
  EXPECT_TRUE(hold.holding(13.0));
  hold.attemptStarted("/org/bluez/hci0/dev_B", 13.0);
  hold.clear();
  EXPECT_FALSE(hold.holding(13.0));
}

}  // namespace
}  // namespace nearby::bluez
