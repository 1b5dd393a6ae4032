#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

#include "loop/main_loop.hpp"

namespace nearby {

// The main loop the Apple way: the main dispatch queue. Tasks are dispatch_async'ed onto it,
// timers and signals are dispatch sources on it, and the main thread hands itself to it for
// good (run()), so nothing polls: the process sleeps until the queue has work. CoreBluetooth,
// created on the main queue, delivers on the same queue, so every callback, timer and task runs
// one at a time. Each of them runs inside an autorelease pool of its own: a command-line tool
// has no other, and what Foundation and CoreBluetooth autorelease would otherwise never be freed.
//
// post() may be called from any thread. An exception escaping a task, timer or signal handler
// has no caller to go to: it ends the process with status 1, silently.
class DispatchLoop final : public MainLoop {
 public:
  DispatchLoop();
  ~DispatchLoop() override;
  DispatchLoop(const DispatchLoop&) = delete;
  DispatchLoop& operator=(const DispatchLoop&) = delete;

  double uptime() const override;
  void post(std::function<void()> task) override;
  std::unique_ptr<Timer> startTimer(double interval, bool repeats, std::function<void()> action) override;

  // From another thread: runs the task on the main queue and returns once it has run.
  void runAndWait(const std::function<void()>& task);
  // Sets the default actions of `signals` aside (SIG_IGN) and keeps them for handleSignals. Call
  // before any thread starts.
  static void reserveSignals(std::initializer_list<int> signals);
  // Runs `handler` on the main queue whenever one of `signals` (reserved) arrives.
  void handleSignals(std::initializer_list<int> signals, std::function<void()> handler);
  // Runs `work` once on the utility-class global queue, off the main queue.
  static void runInBackground(std::function<void()> work);

  // The main thread serves the main queue for the rest of the process: CFRunLoopRun where
  // CoreFoundation is; on Linux a wait on the queue's wake-up eventfd, then a drain, as CFRunLoop
  // does; dispatch_main elsewhere (which ends the main thread, so nothing may live on the
  // caller's stack). Never returns.
  [[noreturn]] static void serveMainQueue();

 private:
  struct Sources;
  std::unique_ptr<Sources> sources_;
};

}  // namespace nearby
