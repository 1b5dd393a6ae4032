#pragma once

#include <gtest/gtest.h>

#include "backends/simulated/simulated_air.hpp"
#include "loop/manual_loop.hpp"
#include "support/sim/scripted_central.hpp"
#include "support/sim/scripted_peripheral.hpp"

namespace nearby::sim {

// A GATT layout of made-up identifiers, the same in every run.
inline IdentityUuids testIds() {
  return {*Uuid::parse("0D5E0000-0000-4000-8000-000000000001"), *Uuid::parse("0D5E0000-0000-4000-8000-000000000002"),
          *Uuid::parse("0D5E0000-0000-4000-8000-000000000003")};
}

// Two hosts on one air: a server publishing an identity service, a client that talks to it.
class SimulatedAirTest : public ::testing::Test {
 protected:
  // These cases count advertisements in exact intervals.
  SimulatedAirTest() { air.setAdvertisingDelay(0); }

  ManualLoop loop;
  SimulatedAir air{loop};
  IdentityUuids ids = testIds();
  SimulatedHost& serverHost = air.addHost("server");
  SimulatedHost& clientHost = air.addHost("client");
};

}  // namespace nearby::sim
