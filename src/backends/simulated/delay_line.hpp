#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "loop/main_loop.hpp"

namespace nearby::sim {

// Runs actions after a delay, strictly in the order they were pushed, on any MainLoop. One timer
// serves the whole line, so equal delays never reorder deliveries, whatever the loop's timer
// ordering guarantees. Destroying the line drops everything still queued.
class DelayLine {
 public:
  explicit DelayLine(MainLoop& loop) : loop_(loop) {}
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  void push(double delay, std::function<void()> action);

 private:
  void arm();
  void fire();

  MainLoop& loop_;
  std::deque<std::pair<double, std::function<void()>>> queue_;
  std::unique_ptr<Timer> timer_;
};

}  // namespace nearby::sim
