#include "loop/manual_loop.hpp"

#include <algorithm>

namespace nearby {

class ManualLoop::ManualTimer final : public Timer {
 public:
  ManualTimer(std::weak_ptr<ManualLoop*> loop, std::uint64_t id) : loop_(std::move(loop)), id_(id) {}
  ~ManualTimer() override { invalidate(); }
  void invalidate() override {
    if (auto loop = loop_.lock()) (*loop)->cancel(id_);
    loop_.reset();
  }

 private:
  std::weak_ptr<ManualLoop*> loop_;
  std::uint64_t id_;
};

void ManualLoop::post(std::function<void()> task) { tasks_.push_back(std::move(task)); }

std::unique_ptr<Timer> ManualLoop::startTimer(double interval, bool repeats, std::function<void()> action) {
  auto id = nextId_++;
  timers_.emplace(id, TimerEntry{interval, repeats, std::move(action)});
  schedule_.emplace(std::pair{now_ + interval, id}, id);
  return std::make_unique<ManualTimer>(self_, id);
}

void ManualLoop::cancel(std::uint64_t id) {
  timers_.erase(id);
  std::erase_if(schedule_, [id](const auto& entry) { return entry.second == id; });
}

std::size_t ManualLoop::runPending() {
  std::size_t ran = 0;
  while (!tasks_.empty()) {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    task();
    ++ran;
  }
  return ran;
}

void ManualLoop::advance(double seconds) { advanceTo(now_ + seconds); }

void ManualLoop::advanceTo(double time) {
  runPending();
  while (!schedule_.empty() && schedule_.begin()->first.first <= time) {
    auto [due, id] = schedule_.begin()->first;
    schedule_.erase(schedule_.begin());
    now_ = std::max(now_, due);
    auto entry = timers_.find(id);
    if (entry == timers_.end()) continue;
    auto action = entry->second.action;  // the action may cancel its own timer
    if (entry->second.repeats) {
      schedule_.emplace(std::pair{due + entry->second.interval, id}, id);
    } else {
      timers_.erase(entry);
    }
    action();
    runPending();
  }
  now_ = std::max(now_, time);
  runPending();
}

}  // namespace nearby
