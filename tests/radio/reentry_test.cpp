// The program closes the radio from inside an event when its output refuses a line; whatever
// raised the event must then stop, leaving a closed radio with nothing running.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.hpp"
#include "radio_fixture.hpp"

namespace nearby {
namespace {

class ReentryTest : public RadioFixture {
 protected:
  // The radio's event handler closes it when the radio reports itself available.
  void closeWhenAvailable() {
    onEvent = [this](const EmittedEvent& event) {
      if (event.name == "onNearbyState" && event.fields.at("available") == true) radio->close();
    };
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

// Whatever reports a device lost may find the radio closed by the handler of that report: the
// close reports every other published device itself, and nothing may run on the closed radio.
enum class LossCause {
  scanTurnedOff,      // a reconciliation that keeps the radio ready tears the central side down
  centralPoweredOff,  // a reconciliation that finds the radio no longer ready
  presenceLapsed,     // the sweep
};

class LossReentryTest : public ClientRadioTest, public testing::WithParamInterface<LossCause> {
 protected:
  void loseBoth() {
    switch (GetParam()) {
      case LossCause::scanTurnedOff: radio->configure(true, false); break;
      case LossCause::centralPoweredOff:
        radioHost.setCentralState(ble::ManagerState::poweredOff);
        loop.advance(0.1);
        break;
      case LossCause::presenceLapsed:
        loop.advance(50);
        sweep();
        break;
    }
  }
};

TEST_P(LossReentryTest, ClosingOnTheFirstLossLeavesNothingRunning) {
  startRadio(true, true);
  std::vector<Peer*> both;
  double start = 0;
  ASSERT_NO_FATAL_FAILURE(identifyPeers(2, both, start));
  for (auto* peer : both) stopAdvertising(*peer);
  onEvent = [&](const EmittedEvent& event) {
    if (event.name == "onNearbyLost") radio->close();
  };

  loseBoth();
  auto losses = named("onNearbyLost");
  ASSERT_EQ(losses.size(), 2u);
  EXPECT_NE(losses[0].fields.at("deviceId"), losses[1].fields.at("deviceId"));
  EXPECT_FALSE(radio->sweeping());
  EXPECT_FALSE(radio->ready());
  EXPECT_FALSE(radioHost.isScanning());
  EXPECT_FALSE(radioHost.isAdvertising());
  EXPECT_EQ(radio->linkCount() + radio->deviceCount() + radio->subscriberCount(), 0u);

  const std::size_t reported = events.all().size();
  loop.advance(60);
  EXPECT_EQ(events.all().size(), reported) << "the closed radio went on";
}

INSTANTIATE_TEST_SUITE_P(Causes, LossReentryTest,
                         testing::Values(LossCause::scanTurnedOff, LossCause::centralPoweredOff,
                                         LossCause::presenceLapsed),
                         [](const auto& info) {
                           switch (info.param) {
                             case LossCause::scanTurnedOff: return std::string("ScanTurnedOff");
                             case LossCause::centralPoweredOff: return std::string("CentralPoweredOff");
                             case LossCause::presenceLapsed: return std::string("PresenceLapsed");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace nearby
