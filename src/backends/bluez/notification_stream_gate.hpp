#pragma once

#include <optional>

#include "common/uuid.hpp"

namespace nearby::bluez {

// Before BlueZ 5.76 a notification reaches every subscribed central, so two identity exchanges
// running at once would read each other's responses. The gate lets one central's exchange run
// at a time: the first central whose write gets through holds the gate until its exchange is
// over, and writes of other centrals are refused meanwhile so that their exchanges fail at
// once and are tried again later. Times are seconds of the loop's clock.
class NotificationStreamGate {
 public:
  struct Timing {
    // A holder that shows no activity for this long is presumed gone.
    double idleRelease = 13.0;
    // After a holder's notifications have all been handed out, the gate opens this much later
    // unless more of them follow.
    double drainedRelease = 1.0;
  };

  NotificationStreamGate() = default;
  explicit NotificationStreamGate(Timing timing) : timing_(timing) {}

  // A write of `central`: true when it may go on (the central then holds the gate).
  bool admitWrite(const Uuid& central, double now);
  // The answer given to a write that was let through; a failed write ends the exchange.
  void writeAnswered(const Uuid& central, bool succeeded, double now);
  // A notification for `central` was queued / its queue has run empty.
  void notificationQueued(const Uuid& central, double now);
  void notificationsDrained(const Uuid& central, double now);
  // The central unsubscribed or disconnected.
  void centralGone(const Uuid& central);

  std::optional<Uuid> holder(double now);

 private:
  struct Hold {
    Uuid central;
    double lastActivity;
    bool streaming = false;
    std::optional<double> drainedAt;
  };

  void expire(double now);
  bool holds(const Uuid& central) const { return hold_ && hold_->central == central; }

  Timing timing_;
  std::optional<Hold> hold_;
};

}  // namespace nearby::bluez
