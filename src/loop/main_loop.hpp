#pragma once

#include <functional>
#include <memory>

namespace nearby {

// A scheduled action; destroying or invalidating it guarantees the action never runs again,
// even if a firing was already due.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
};

// The main thread's loop. Posted tasks, timers and every platform callback run here, one at a
// time, so nothing that lives on it needs a lock.
class MainLoop {
 public:
  virtual ~MainLoop() = default;

  // Seconds of the monotonic uptime clock as seen by this loop.
  virtual double uptime() const = 0;
  // Runs the task later on the loop, after the tasks posted before it. Loop thread only.
  virtual void post(std::function<void()> task) = 0;
  // First firing `interval` seconds from now; then every `interval` seconds if `repeats`.
  virtual std::unique_ptr<Timer> startTimer(double interval, bool repeats, std::function<void()> action) = 0;
};

}  // namespace nearby
