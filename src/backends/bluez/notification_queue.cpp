#include "backends/bluez/notification_queue.hpp"

#include <algorithm>

namespace nearby::bluez {

NotificationQueue::NotificationQueue(std::size_t capacityPerCentral, double gap)
    : capacity_(std::max<std::size_t>(capacityPerCentral, 1)), gap_(gap) {}

bool NotificationQueue::offer(const std::vector<Uuid>& centrals, std::uint64_t characteristic, const Bytes& value) {
  for (const auto& central : centrals) {
    if (size(central) >= capacity_) {
      refused_ = true;
      return false;
    }
  }
  for (const auto& central : centrals) queues_[central].push_back({characteristic, value});
  return true;
}

std::vector<NotificationQueue::Notification> NotificationQueue::take(double now) {
  // A central whose gap has passed no longer needs remembering.
  std::erase_if(lastTaken_, [&](const auto& entry) { return now - entry.second >= gap_; });
  std::vector<Notification> taken;
  for (auto it = queues_.begin(); it != queues_.end();) {
    auto& queue = it->second;
    if (!lastTaken_.contains(it->first)) {
      taken.push_back({it->first, queue.front().characteristic, std::move(queue.front().value)});
      queue.pop_front();
      lastTaken_[it->first] = now;
    }
    it = queue.empty() ? queues_.erase(it) : std::next(it);
  }
  return taken;
}

void NotificationQueue::putBack(Notification notification) {
  queues_[notification.central].push_front({notification.characteristic, std::move(notification.value)});
}

void NotificationQueue::forget(const Uuid& central) {
  queues_.erase(central);
  lastTaken_.erase(central);
}

void NotificationQueue::clear() {
  queues_.clear();
  lastTaken_.clear();
  refused_ = false;
}

std::size_t NotificationQueue::size(const Uuid& central) const {
  auto it = queues_.find(central);
  return it == queues_.end() ? 0 : it->second.size();
}

bool NotificationQueue::takeReadySignal() {
  if (!refused_) return false;
  for (const auto& [central, queue] : queues_) {
    if (queue.size() > capacity_ / 2) return false;
  }
  refused_ = false;
  return true;
}

}  // namespace nearby::bluez
