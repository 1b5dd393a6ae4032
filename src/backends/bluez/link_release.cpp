#include "backends/bluez/link_release.hpp"

#include <algorithm>

namespace nearby::bluez::link_release {

namespace {
// Past the idle time, so that the check when the delay runs out finds the server idle.
constexpr double margin = 0.5;
}  // namespace

bool serverInUse(double now, std::optional<double> lastServerUse) {
  return lastServerUse && now - *lastServerUse < serverIdleTime;
}

double delay(double now, std::optional<double> lastServerUse) {
  if (!lastServerUse) return grace;
  return std::max(grace, *lastServerUse + serverIdleTime + margin - now);
}

}  // namespace nearby::bluez::link_release
