#pragma once

#include <thread>

#include "loop/loop_sockets.hpp"
#include "loop/main_loop.hpp"

namespace nearby {

// Sockets for a loop that cannot wait on them itself: one thread runs their io_context and posts
// every completion to `loop`, so the code that owns the sockets still runs only on the loop.
// `loop.post` must take tasks from any thread, as DispatchLoop's does.
class ThreadedSockets final : public LoopSockets {
 public:
  explicit ThreadedSockets(MainLoop& loop);
  // Stops the thread; completions not yet posted are dropped.
  ~ThreadedSockets() override;
  ThreadedSockets(const ThreadedSockets&) = delete;
  ThreadedSockets& operator=(const ThreadedSockets&) = delete;

  asio::io_context& context() override { return context_; }
  void complete(std::function<void()> completion) override { loop_.post(std::move(completion)); }

 private:
  MainLoop& loop_;
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive_;
  std::thread thread_;
};

}  // namespace nearby
