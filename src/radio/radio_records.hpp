#pragma once

#include <cmath>

namespace nearby {

// What the parent asked the radio to do.
struct NearbyRadioActivity {
  bool runtimeActive = false;
  bool advertise = false;
  bool scan = false;
  bool closed = false;

  explicit NearbyRadioActivity(bool active) : runtimeActive(active) {}

  bool active() const { return !closed && runtimeActive && (advertise || scan); }
  bool requiresCentral() const { return !closed && runtimeActive && scan; }
  bool requiresPeripheral() const { return !closed && runtimeActive && advertise; }

  void configure(bool newAdvertise, bool newScan) {
    if (closed) return;
    advertise = newAdvertise;
    scan = newScan;
  }
  void setActive(bool active) {
    if (closed) return;
    runtimeActive = active;
  }
  void close() {
    closed = true;
    advertise = false;
    scan = false;
  }
};

// Whether the parent currently holds a device as present.
class NearbyRadioObservation {
 public:
  static constexpr double lifetime = 45.0;

  bool published() const { return published_; }

  void confirm(double time) {
    observedAt_ = time;
    published_ = true;
  }
  // True once, when a published observation has lapsed; a NaN time never lapses.
  bool expire(double time) {
    if (published_ && time - observedAt_ >= lifetime) {
      published_ = false;
      return true;
    }
    return false;
  }
  bool withdraw() {
    bool was = published_;
    published_ = false;
    return was;
  }

 private:
  bool published_ = false;
  double observedAt_ = 0;
};

}  // namespace nearby
