#include "backends/bluez/connect_turn.hpp"

#include <gtest/gtest.h>

namespace nearby::bluez {
namespace {

struct TurnCase {
  const char* own;
  const char* peer;
  int unreached;
  double wait;
};

class ConnectTurnTest : public testing::TestWithParam<TurnCase> {};

TEST_P(ConnectTurnTest, OnlyTheHigherAddressWaitsAndOnlyAfterAnAttemptThatDidNotReachThePeer) {
  const TurnCase& turn = GetParam();
  EXPECT_EQ(connect_turn::waitBeforeConnecting(turn.own, turn.peer, turn.unreached), turn.wait);
}

constexpr double waits = connect_turn::turnWait;

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectTurnTest,
    testing::Values(
        // A first attempt, or one after a reached peer, never waits.
        TurnCase{"00:AA:01:01:00:01", "00:AA:01:00:00:00", 0, 0},
        // Of two adapters in the same state, exactly one waits: they take turns.
        TurnCase{"00:AA:01:01:00:01", "00:AA:01:00:00:00", 1, waits},
        TurnCase{"00:AA:01:00:00:00", "00:AA:01:01:00:01", 1, 0},
        TurnCase{"00:AA:01:01:00:01", "00:AA:01:00:00:00", 5, waits},
        // The order is the addresses', whatever case bluetoothd writes them in.
        TurnCase{"c0:ff:ee:00:00:01", "C0:FF:EE:00:00:00", 1, waits},
        TurnCase{"C0:FF:EE:00:00:00", "c0:ff:ee:00:00:01", 1, 0},
        // Without both addresses of one form there is no order: nobody waits.
        TurnCase{"", "00:AA:01:00:00:00", 1, 0}, TurnCase{"00:AA:01:01:00:01", "", 1, 0},
        TurnCase{"00:AA:01:01:00:01", "dev_00_AA", 1, 0}));

}  // namespace
}  // namespace nearby::bluez
