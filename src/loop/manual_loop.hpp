#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "loop/main_loop.hpp"

namespace nearby {

// A loop on virtual time for tests: nothing happens until the test runs it, and time moves
// only when the test advances it.
class ManualLoop final : public MainLoop {
 public:
  explicit ManualLoop(double startTime = 1000.0) : now_(startTime) {}

  double uptime() const override { return now_; }
  void post(std::function<void()> task) override;
  std::unique_ptr<Timer> startTimer(double interval, bool repeats, std::function<void()> action) override;

  // Runs posted tasks (and tasks they post) until none is left; returns how many ran.
  std::size_t runPending();
  // Moves time forward by `seconds`, running every task and timer in time order on the way.
  void advance(double seconds);
  void advanceTo(double time);
  // Number of timers still scheduled.
  std::size_t timerCount() const { return timers_.size(); }

 private:
  struct TimerEntry {
    double interval;
    bool repeats;
    std::function<void()> action;
  };
  class ManualTimer;

  void cancel(std::uint64_t id);

  double now_;
  std::deque<std::function<void()>> tasks_;
  // Due time and creation order decide firing order.
  std::map<std::pair<double, std::uint64_t>, std::uint64_t> schedule_;
  std::map<std::uint64_t, TimerEntry> timers_;
  std::uint64_t nextId_ = 1;
  std::shared_ptr<ManualLoop*> self_ = std::make_shared<ManualLoop*>(this);
};

}  // namespace nearby
