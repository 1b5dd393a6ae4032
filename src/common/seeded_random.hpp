#pragma once

#include <cstdint>

#include "common/secure_random.hpp"

namespace nearby {

// A reproducible stand-in for the secure source, for simulations on virtual time: one seed gives
// one sequence of bytes, so a run can be replayed. Never for anything that must be unpredictable.
// Copies of the result draw from the same sequence.
SecureRandom seededRandom(std::uint64_t seed);

}  // namespace nearby
