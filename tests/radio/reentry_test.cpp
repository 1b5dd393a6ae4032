// The program closes the radio from inside an event when its output refuses a line; whatever
// raised the event must then stop, leaving a closed radio with nothing running.

#include <gtest/gtest.h>

#include "radio_fixture.hpp"

namespace nearby {
namespace {

class ReentryTest : public RadioFixture {
 protected:
  // A radio whose event handler closes it when the radio reports itself available.
  void closeWhenAvailable() {
    radio = std::make_unique<NearbyAppleRadio>(
        Uuid::random(random), true,
        [this](const std::string& event, JsonObject fields) {
          bool available = event == "onNearbyState" && fields.at("available") == true;
          events.callback()(event, std::move(fields));
          if (available) radio->close();
        },
        RadioContext{loop, radioHost, random});
  }
};

TEST_F(ReentryTest, ClosingOnTheReadinessReportStartsNothing) {
  closeWhenAvailable();
  radio->configure(true, true);
  // Before the first sweep, which would tidy up whatever a stale reconciliation had started.
  loop.advance(1);
  // false at configure, true once powered (which closed it), false from the close.
  ASSERT_EQ(events.count("onNearbyState"), 3u);
  EXPECT_EQ(radioHost.usage().servicesAdded, 0u);
  EXPECT_EQ(radioHost.usage().scans, 0u);
  EXPECT_FALSE(radio->sweeping());
  EXPECT_FALSE(radio->ready());
}

}  // namespace
}  // namespace nearby
