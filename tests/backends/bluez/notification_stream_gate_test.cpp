#include "backends/bluez/notification_stream_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nearby::bluez {
namespace {

const Uuid a = *Uuid::parse("00000000-0000-4000-8000-00000000000A");
const Uuid b = *Uuid::parse("00000000-0000-4000-8000-00000000000B");

enum class Step { write, answerOk, answerFailed, queued, drained, gone };

struct Action {
  double time;
  Step step;
  Uuid central;
  // For writes: whether the gate lets it through.
  bool admitted = true;
};

struct Scenario {
  std::string name;
  std::vector<Action> actions;
};

void run(const Scenario& scenario) {
  NotificationStreamGate gate;  // idle release 13 s, drained release 1 s
  for (std::size_t i = 0; i < scenario.actions.size(); ++i) {
    const auto& action = scenario.actions[i];
    switch (action.step) {
      case Step::write:
        EXPECT_EQ(gate.admitWrite(action.central, action.time), action.admitted) << scenario.name << " step " << i;
        break;
      case Step::answerOk: gate.writeAnswered(action.central, true, action.time); break;
      case Step::answerFailed: gate.writeAnswered(action.central, false, action.time); break;
      case Step::queued: gate.notificationQueued(action.central, action.time); break;
      case Step::drained: gate.notificationsDrained(action.central, action.time); break;
      case Step::gone: gate.centralGone(action.central); break;
    }
  }
}

TEST(NotificationStreamGateTest, OneExchangeAtATime) {
  const std::vector<Scenario> scenarios = {
      {"the first writer holds the gate",
       {{0, Step::write, a}, {0.1, Step::answerOk, a}, {0.2, Step::write, b, false}, {0.3, Step::write, a}}},
      {"a failed write ends the exchange", {{0, Step::write, a}, {0.1, Step::answerFailed, a}, {0.2, Step::write, b}}},
      {"a successful write keeps it", {{0, Step::write, a}, {0.1, Step::answerOk, a}, {5, Step::write, b, false}}},
      {"a silent holder is presumed gone after 13 s",
       {{0, Step::write, a}, {12.9, Step::write, b, false}, {13.0, Step::write, b}}},
      {"activity restarts the idle time",
       {{0, Step::write, a}, {10, Step::answerOk, a}, {22.9, Step::write, b, false}, {23.0, Step::write, b}}},
      {"the gate opens one second after the response went out",
       {{0, Step::write, a},
        {0.1, Step::answerOk, a},
        {3, Step::queued, a},
        {3.5, Step::drained, a},
        {4.4, Step::write, b, false},
        {4.5, Step::write, b}}},
      {"more notifications after a drained queue keep the gate",
       {{0, Step::write, a},
        {1, Step::queued, a},
        {1.1, Step::drained, a},
        {1.5, Step::queued, a},
        {3, Step::write, b, false}}},
      {"draining before any notification opens nothing",
       {{0, Step::write, a}, {0.5, Step::drained, a}, {2, Step::write, b, false}}},
      {"the holder leaving opens the gate",
       {{0, Step::write, a}, {1, Step::queued, a}, {1.5, Step::gone, a}, {1.6, Step::write, b}}},
      {"other centrals cannot release or extend the hold",
       {{0, Step::write, a},
        {1, Step::answerFailed, b},
        {2, Step::gone, b},
        {3, Step::queued, b},
        {3.1, Step::drained, b},
        {10, Step::write, b, false},
        {13.0, Step::write, b}}},
  };
  for (const auto& scenario : scenarios) run(scenario);
}

TEST(NotificationStreamGateTest, ReportsItsHolder) {
  NotificationStreamGate gate(NotificationStreamGate::Timing{5.0, 0.5});
  EXPECT_EQ(gate.holder(0), std::nullopt);
  ASSERT_TRUE(gate.admitWrite(b, 1));
  EXPECT_EQ(gate.holder(2), b);
  EXPECT_EQ(gate.holder(6), std::nullopt);  // the configured idle time applies
}

}  // namespace
}  // namespace nearby::bluez
