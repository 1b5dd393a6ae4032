#include "backends/bluez/discovery_hold.hpp"

#include <algorithm>

namespace nearby::bluez {

void DiscoveryHold::attemptStarted(const std::string& device, double now) { attempts_[device] = now; }

void DiscoveryHold::attemptEnded(const std::string& device) { attempts_.erase(device); }

bool DiscoveryHold::holding(double now) const { return endsAt(now).has_value(); }

std::optional<double> DiscoveryHold::endsAt(double now) const {
  std::optional<double> end;
  for (const auto& [device, started] : attempts_) {
    const double until = started + longestHold_;
    if (until > now) end = std::max(end.value_or(until), until);
  }
  return end;
}

}  // namespace nearby::bluez
