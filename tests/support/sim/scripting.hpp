#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/uuid.hpp"
#include "loop/manual_loop.hpp"

namespace nearby::sim {

// The GATT layout of an identity service: the service, the characteristic peers write challenge
// frames to and the one that notifies response frames. Tests pass the radio's own identifiers.
struct IdentityUuids {
  Uuid service;
  Uuid request;
  Uuid response;
};

// Long enough for any exchange at the default latency; short next to the radio's deadlines.
inline constexpr double defaultWait = 1.0;

// Runs virtual time forward in millisecond steps until the condition holds; false once
// `timeout` seconds passed without it.
bool runUntil(ManualLoop& loop, const std::function<bool()>& condition, double timeout = defaultWait);

// The seed of a virtual-time test's random sources (radio, air, scripted parents): the value of
// NEARBY_TEST_SEED when it is set, otherwise a fixed one, so every run repeats the same run.
std::uint64_t testSeed();
// What a test's failure messages carry so that its run can be replayed.
std::string seedNote(std::uint64_t seed);

}  // namespace nearby::sim
