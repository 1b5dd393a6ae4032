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

  // The server's mutable characteristic with that uuid.
  static std::shared_ptr<ble::MutableCharacteristic> characteristicOf(const ScriptedPeripheral& server,
                                                                      const Uuid& uuid) {
    for (const auto& service : server.services()) {
      for (const auto& characteristic : service->characteristics()) {
        if (characteristic->uuid() == uuid) return characteristic;
      }
    }
    return nullptr;
  }
};

}  // namespace nearby::sim
