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
class NotificationQueue {
 public:
  struct Notification {
    Uuid central;
    // Which of the owner's characteristics the value is for.
    std::uint64_t characteristic = 0;
    Bytes value;
  };

  explicit NotificationQueue(std::size_t capacityPerCentral);

  // All or nothing: refused (and nothing queued) when any target's queue is full.
  bool offer(const std::vector<Uuid>& centrals, std::uint64_t characteristic, const Bytes& value);
  // Up to `perCentral` of the oldest notifications of every central, in central order.
  std::vector<Notification> take(std::size_t perCentral);
  // Puts a taken notification back at the head of its queue (it could not be delivered yet).
  void putBack(Notification notification);
  void forget(const Uuid& central);
  void clear();

  bool empty() const { return queues_.empty(); }
  std::size_t size(const Uuid& central) const;
  // True once after a refusal, as soon as every queue is at or below half its capacity.
  bool takeReadySignal();

 private:
  std::size_t capacity_;
  struct Entry {
    std::uint64_t characteristic;
    Bytes value;
  };
  std::map<Uuid, std::deque<Entry>> queues_;
  bool refused_ = false;
};

}  // namespace nearby::bluez
