#include "backends/bluez/link_release.hpp"

#include <gtest/gtest.h>

namespace nearby::bluez {
namespace {

TEST(LinkRelease, ALinkOurServerNeverServedWaitsOnlyTheGrace) {
  EXPECT_FALSE(link_release::serverInUse(100.0, std::nullopt));
  EXPECT_DOUBLE_EQ(link_release::delay(100.0, std::nullopt), link_release::grace);
}

TEST(LinkRelease, ALinkStaysUpUntilOurServerHasBeenIdleLongEnough) {
  struct Case {
    double lastServerUse;
    bool inUse;
    double delay;
  };
  // At t = 100 s.
  for (const auto& c : {
           Case{99.0, true, 11.5},  // just served: the rest of the idle time and a margin
           Case{92.0, true, 4.5},   // served 8 s ago
           Case{88.5, true, 2.5},   // the rest of the idle time is shorter than the grace
           Case{88.0, false, 2.5},  // idle exactly the idle time
           Case{50.0, false, 2.5},  // long idle
       }) {
    SCOPED_TRACE(c.lastServerUse);
    EXPECT_EQ(link_release::serverInUse(100.0, c.lastServerUse), c.inUse);
    EXPECT_DOUBLE_EQ(link_release::delay(100.0, c.lastServerUse), c.delay);
  }
}

TEST(LinkRelease, WhenTheDelayRunsOutTheServerCountsAsIdle) {
  // The check at the end of the delay must not find the server still in use, or the link
  // would be put off once more for nothing.
  for (double last : {99.9, 95.0, 90.0}) {
    const double end = 100.0 + link_release::delay(100.0, last);
    EXPECT_FALSE(link_release::serverInUse(end, last)) << last;
  }
}

}  // namespace
}  // namespace nearby::bluez
