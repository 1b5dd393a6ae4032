#pragma once

// The platform a radio under test runs on: the simulated host itself, or, where these tests are
// built for the CoreBluetooth backend, that backend over the CoreBluetooth stand-in on the host.

#include <memory>
#include <string>
#include <vector>

#include "backends/simulated/simulated_host.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

#ifdef NEARBY_RADIO_TESTS_ON_COREBLUETOOTH
#include <gtest/gtest.h>

#include "support/corebluetooth/standin_platform.hpp"
#endif

namespace nearby {

#ifdef NEARBY_RADIO_TESTS_ON_COREBLUETOOTH

class PlatformUnderTest {
 public:
  PlatformUnderTest(MainLoop& loop, sim::SimulatedHost& host) : platform_(loop, host) {}
  // Whatever a test did, the radio used CoreBluetooth only as Apple's documentation allows.
  ~PlatformUnderTest() { EXPECT_EQ(platform_.misuses(), std::vector<std::string>{}); }
  ble::Platform& platform() { return platform_; }

 private:
  cbstandin::StandInPlatform platform_;
};

#else

class PlatformUnderTest {
 public:
  PlatformUnderTest(MainLoop&, sim::SimulatedHost& host) : host_(host) {}
  ble::Platform& platform() { return host_; }

 private:
  sim::SimulatedHost& host_;
};

#endif

// Services the platform itself puts back into the host's database when a peripheral manager that
// had some is powered on again: CoreBluetooth keeps its database over a power cycle (the stand-in
// re-adds it to the host), the simulated platform loses it.
#ifdef NEARBY_RADIO_TESTS_ON_COREBLUETOOTH
inline constexpr std::size_t servicesRestoredByThePlatform = 1;
#else
inline constexpr std::size_t servicesRestoredByThePlatform = 0;
#endif

// For a test that hands the radio the simulated platform's own objects: the CoreBluetooth backend
// never sees those, so the test only means something on the simulated platform.
#ifdef NEARBY_RADIO_TESTS_ON_COREBLUETOOTH
#define NEARBY_ONLY_ON_SIMULATED_OBJECTS() GTEST_SKIP() << "hands the radio the simulated platform's own objects"
#else
#define NEARBY_ONLY_ON_SIMULATED_OBJECTS() static_cast<void>(0)
#endif

}  // namespace nearby
