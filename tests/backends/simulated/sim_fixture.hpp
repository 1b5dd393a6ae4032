#pragma once

#include <gtest/gtest.h>

#include "backends/simulated/simulated_air.hpp"
#include "loop/manual_loop.hpp"
#include "support/sim/scripted_central.hpp"
#include "support/sim/scripted_peripheral.hpp"

namespace nearby::sim {

// Two hosts on one air: a server publishing an identity service, a client that talks to it.
class SimulatedAirTest : public ::testing::Test {
 protected:
  ManualLoop loop;
  SimulatedAir air{loop};
  IdentityUuids ids{Uuid::random(), Uuid::random(), Uuid::random()};
  SimulatedHost& serverHost = air.addHost("server");
  SimulatedHost& clientHost = air.addHost("client");
};

}  // namespace nearby::sim
