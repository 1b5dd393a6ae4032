#include "support/sim/scripting.hpp"

#include <cstdlib>

namespace nearby::sim {

bool runUntil(ManualLoop& loop, const std::function<bool()>& condition, double timeout) {
  constexpr double step = 0.001;
  loop.runPending();
  double end = loop.uptime() + timeout;
  while (!condition()) {
    if (loop.uptime() >= end) return false;
    loop.advance(step);
  }
  return true;
}

std::uint64_t testSeed() {
  constexpr std::uint64_t fixedSeed = 20261218;
  const char* text = std::getenv("NEARBY_TEST_SEED");
  if (!text || !*text) return fixedSeed;
  char* end = nullptr;
  auto seed = std::strtoull(text, &end, 10);
  return *end == '\0' ? seed : fixedSeed;
}

std::string seedNote(std::uint64_t seed) {
  return "random sources seeded with " + std::to_string(seed) +
         " (replay with NEARBY_TEST_SEED=" + std::to_string(seed) + ")";
}

}  // namespace nearby::sim
