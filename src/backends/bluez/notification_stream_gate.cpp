#include "backends/bluez/notification_stream_gate.hpp"

namespace nearby::bluez {

bool NotificationStreamGate::admitWrite(const Uuid& central, double now) {
  expire(now);
  if (!hold_) {
    hold_ = Hold{central, now, false, std::nullopt};
    return true;
  }
  if (!holds(central)) return false;
  hold_->lastActivity = now;
  return true;
}

void NotificationStreamGate::writeAnswered(const Uuid& central, bool succeeded, double now) {
  if (!holds(central)) return;
  if (!succeeded) {
    hold_.reset();
    return;
  }
  hold_->lastActivity = now;
}

void NotificationStreamGate::notificationQueued(const Uuid& central, double now) {
  if (!holds(central)) return;
  hold_->streaming = true;
  hold_->drainedAt.reset();
  hold_->lastActivity = now;
}

void NotificationStreamGate::notificationsDrained(const Uuid& central, double now) {
  if (!holds(central) || !hold_->streaming) return;
  hold_->drainedAt = now;
  hold_->lastActivity = now;
}

void NotificationStreamGate::centralGone(const Uuid& central) {
  if (holds(central)) hold_.reset();
}

std::optional<Uuid> NotificationStreamGate::holder(double now) {
  expire(now);
  if (!hold_) return std::nullopt;
  return hold_->central;
}

void NotificationStreamGate::expire(double now) {
  if (!hold_) return;
  if (hold_->drainedAt && now - *hold_->drainedAt >= timing_.drainedRelease) {
    hold_.reset();
    return;
  }
  if (now - hold_->lastActivity >= timing_.idleRelease) hold_.reset();
}

}  // namespace nearby::bluez
