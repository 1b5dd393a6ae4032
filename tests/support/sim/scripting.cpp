#include "support/sim/scripting.hpp"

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

}  // namespace nearby::sim
