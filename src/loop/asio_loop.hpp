#pragma once

#include <asio.hpp>

#include "loop/loop_sockets.hpp"
#include "loop/main_loop.hpp"

namespace nearby {

// The process's real main loop, on an Asio io_context run by the main thread.
class AsioLoop final : public MainLoop, public LoopSockets {
 public:
  AsioLoop();

  double uptime() const override;
  void post(std::function<void()> task) override;
  std::unique_ptr<Timer> startTimer(double interval, bool repeats, std::function<void()> action) override;

  // Runs until stop(); the loop never runs dry on its own.
  void run();
  void stop();
  // From another thread: runs the task on the loop and returns once it has completely run.
  void runAndWait(std::function<void()> task);

  asio::io_context& context() override { return context_; }
  // Completions of the loop's own io_context already run on the loop.
  void complete(std::function<void()> completion) override { completion(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive_;
};

}  // namespace nearby
