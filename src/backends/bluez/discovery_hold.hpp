#pragma once

#include <map>
#include <optional>
#include <string>

namespace nearby::bluez {

// While discovery runs, the kernel starts an LE connection only on a fresh advertising report
// from the device, and a running discovery delivers none until it is switched off and on again.
// With discovery stopped, the kernel scans for the devices it has to connect to and connects at
// their next advertisement. So discovery is held back while a connection attempt is under way
// (the central ends it once it is done with the new link, so that a fresh discovery does not
// compete with service discovery and the exchange either), each attempt for at most `longestHold`, so that a
// peer that never answers does not keep other devices from being discovered. Times are seconds
// of the loop's clock.
class DiscoveryHold {
 public:
  explicit DiscoveryHold(double longestHold) : longestHold_(longestHold) {}

  // A connection attempt to `device` went out / ended (connected, failed or cancelled).
  void attemptStarted(const std::string& device, double now);
  void attemptEnded(const std::string& device);
  // Every attempt is gone (another bluetoothd or adapter).
  void clear() { attempts_.clear(); }

  // Whether discovery is to stay off now.
  bool holding(double now) const;
  // When the current hold runs out unless an attempt ends earlier; nothing when not holding.
  std::optional<double> endsAt(double now) const;

 private:
  double longestHold_;
  // When each attempt under way started, by device path.
  std::map<std::string, double> attempts_;
};

}  // namespace nearby::bluez
