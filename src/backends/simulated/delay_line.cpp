#include "backends/simulated/delay_line.hpp"

#include <algorithm>

namespace nearby::sim {

void DelayLine::push(double delay, std::function<void()> action) {
  queue_.emplace_back(loop_.uptime() + std::max(0.0, delay), std::move(action));
  if (!timer_) arm();
}

void DelayLine::arm() {
  timer_.reset();
  if (queue_.empty()) return;
  double wait = std::max(0.0, queue_.front().first - loop_.uptime());
  timer_ = loop_.startTimer(wait, false, [this] { fire(); });
}

void DelayLine::fire() {
  // A later entry never overtakes an earlier one, even if its own delay was shorter.
  while (!queue_.empty() && queue_.front().first <= loop_.uptime()) {
    auto action = std::move(queue_.front().second);
    queue_.pop_front();
    action();
  }
  arm();
}

}  // namespace nearby::sim
