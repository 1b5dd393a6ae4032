#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "common/bytes.hpp"
#include "common/uuid.hpp"

namespace nearby::bluez {

// Notifications waiting to be handed to BlueZ, one bounded queue per central. BlueZ itself
// queues without limit, so this is where a sender learns that it goes too fast: an offer that
// does not fit is refused, and once every queue has drained to half its capacity the owner is
// told, once, that it may offer again.
//
// It also paces each central: one notification per `gap`. bluetoothd hands notifications to
// any free Enhanced ATT bearer, and the receiving bluetoothd serves the bearers that are ready
// in the order its (glib) main loop dispatches them, not in the order data came, so two
// notifications that arrive within one turn of its loop can reach the receiving application
// swapped. A gap lets the receiver take each one before the next arrives.
class NotificationQueue {
 public:
  struct Notification {
    Uuid central;
    // Which of the owner's characteristics the value is for.
    std::uint64_t characteristic = 0;
    Bytes value;
  };

  NotificationQueue(std::size_t capacityPerCentral, double gap);

  // All or nothing: refused (and nothing queued) when any target's queue is full.
  bool offer(const std::vector<Uuid>& centrals, std::uint64_t characteristic, const Bytes& value);
  // The oldest notification of every central whose previous one was taken at least `gap`
  // before `now`, in central order.
  std::vector<Notification> take(double now);
  // Puts a taken notification back at the head of its queue (it could not be delivered yet;
  // it waits for the next turn of its central).
  void putBack(Notification notification);
  void forget(const Uuid& central);
  void clear();

  bool empty() const { return queues_.empty(); }
  std::size_t size(const Uuid& central) const;
  // True once after a refusal, as soon as every queue is at or below half its capacity.
  bool takeReadySignal();

 private:
  std::size_t capacity_;
  double gap_;
  struct Entry {
    std::uint64_t characteristic;
    Bytes value;
  };
  std::map<Uuid, std::deque<Entry>> queues_;
  // When each central's latest notification was taken, while that still holds back its next.
  std::map<Uuid, double> lastTaken_;
  bool refused_ = false;
};

}  // namespace nearby::bluez
