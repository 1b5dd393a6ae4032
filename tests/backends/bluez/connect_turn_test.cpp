#include "backends/bluez/connect_turn.hpp"

#include <gtest/gtest.h>

namespace nearby::bluez {
namespace {

struct TurnCase {
  const char* own;
  const char* peer;
  double wait;
};

class ConnectTurnTest : public testing::TestWithParam<TurnCase> {};

TEST_P(ConnectTurnTest, OfTwoAdaptersOnlyTheHigherAddressWaits) {
  const TurnCase& turn = GetParam();
  EXPECT_EQ(connect_turn::waitBeforeConnecting(turn.own, turn.peer), turn.wait);
}

constexpr double waits = connect_turn::turnWait;

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectTurnTest,
    testing::Values(
        // Of two adapters connecting to each other, exactly one waits: they take turns.
        TurnCase{"00:AA:01:01:00:01", "00:AA:01:00:00:00", waits},
        TurnCase{"00:AA:01:00:00:00", "00:AA:01:01:00:01", 0},
        // The order is the addresses', whatever case bluetoothd writes them in.
        TurnCase{"c0:ff:ee:00:00:01", "C0:FF:EE:00:00:00", waits},
        TurnCase{"C0:FF:EE:00:00:00", "c0:ff:ee:00:00:01", 0},
        // Without both addresses of one form there is no order: nobody waits.
        TurnCase{"", "00:AA:01:00:00:00", 0}, TurnCase{"00:AA:01:01:00:01", "", 0},
        TurnCase{"00:AA:01:01:00:01", "dev_00_AA", 0}));

}  // namespace
}  // namespace nearby::bluez
