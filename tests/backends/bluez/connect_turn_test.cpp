#include "backends/bluez/connect_turn.hpp"

#include <gtest/gtest.h>

namespace nearby::bluez {
namespace {

struct TurnCase {
  const char* own;
  const char* peer;
  unsigned unreached;
  double wait;
};

class ConnectTurnTest : public testing::TestWithParam<TurnCase> {};

TEST_P(ConnectTurnTest, OfTwoAdaptersOnlyTheHigherAddressWaits) {
  const TurnCase& turn = GetParam();
  EXPECT_EQ(connect_turn::waitBeforeConnecting(turn.own, turn.peer, turn.unreached), turn.wait);
}

constexpr double waits = connect_turn::turnWait;
constexpr double waitsLonger = connect_turn::longTurnWait;

INSTANTIATE_TEST_SUITE_P(Cases, ConnectTurnTest,
                         testing::Values(
                             // Of two adapters connecting to each other, exactly one waits: they take turns.
                             TurnCase{"00:AA:01:01:00:01", "00:AA:01:00:00:00", 0, waits},
                             TurnCase{"00:AA:01:00:00:00", "00:AA:01:01:00:01", 0, 0},
                             // After an attempt that did not reach the peer the turn is longer, then the usual one
                             // again, so that two attempts in step do not stay in step; the other side never waits.
                             TurnCase{"00:AA:01:01:00:01", "00:AA:01:00:00:00", 1, waitsLonger},
                             TurnCase{"00:AA:01:01:00:01", "00:AA:01:00:00:00", 2, waits},
                             TurnCase{"00:AA:01:01:00:01", "00:AA:01:00:00:00", 7, waitsLonger},
                             TurnCase{"00:AA:01:00:00:00", "00:AA:01:01:00:01", 1, 0},
                             // The order is the addresses', whatever case bluetoothd writes them in.
                             TurnCase{"c0:ff:ee:00:00:01", "C0:FF:EE:00:00:00", 0, waits},
                             TurnCase{"C0:FF:EE:00:00:00", "c0:ff:ee:00:00:01", 0, 0},
                             // Without both addresses of one form there is no order: nobody waits.
                             TurnCase{"", "00:AA:01:00:00:00", 0, 0}, TurnCase{"00:AA:01:01:00:01", "", 1, 0},
                             TurnCase{"00:AA:01:01:00:01", "dev_00_AA", 0, 0}));

}  // namespace
}  // namespace nearby::bluez
