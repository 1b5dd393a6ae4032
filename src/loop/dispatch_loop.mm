#include "loop/dispatch_loop.hpp"

#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>
#include <pthread.h>
#include <unistd.h>
#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#elif defined(__linux__)
#include <dispatch/private.h>
#include <poll.h>
#include <sys/eventfd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/uptime.hpp"

namespace nearby {
namespace {

template <class Work>
void runGuarded(Work&& work) {
  @autoreleasepool {
    try {
      work();
    } catch (...) {
      _exit(1);
    }
  }
}

// Dispatch objects are Objective-C objects under ARC on Apple platforms; elsewhere they are
// counted by hand.
void releaseDispatch([[maybe_unused]] dispatch_object_t object) {
#if !OS_OBJECT_USE_OBJC
  dispatch_release(object);
#endif
}

std::int64_t nanoseconds(double seconds) {
  double value = std::max(0.0, seconds) * 1e9;
  return value >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(value);
}

class DispatchTimer final : public Timer {
 public:
  DispatchTimer(double interval, bool repeats, std::function<void()> action)
      : state_(std::make_shared<State>(std::move(action), repeats)) {
    source_ = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
    std::int64_t period = nanoseconds(interval);
    // A little leeway lets the system wake the process once for several timers.
    std::uint64_t leeway = static_cast<std::uint64_t>(period / 20);
    dispatch_source_set_timer(source_, dispatch_time(DISPATCH_TIME_NOW, period),
                              repeats ? static_cast<std::uint64_t>(period) : DISPATCH_TIME_FOREVER, leeway);
    std::shared_ptr<State> state = state_;
    dispatch_source_set_event_handler(source_, ^{
      // A firing already under way when the timer was invalidated does nothing. A timer that
      // does not repeat has no next firing (DISPATCH_TIME_FOREVER).
      if (!state->active) return;
      if (!state->repeats) state->active = false;
      // The action may invalidate its own timer: it runs from a copy.
      auto action = state->action;
      runGuarded(action);
    });
    dispatch_resume(source_);
  }
  ~DispatchTimer() override {
    invalidate();
    releaseDispatch(source_);
  }

  void invalidate() override {
    if (!state_->active && cancelled_) return;
    state_->active = false;
    if (!cancelled_) {
      cancelled_ = true;
      dispatch_source_cancel(source_);
    }
  }

 private:
  struct State {
    State(std::function<void()> action, bool repeats) : action(std::move(action)), repeats(repeats) {}
    std::function<void()> action;
    bool repeats;
    bool active = true;
  };
  std::shared_ptr<State> state_;
  dispatch_source_t source_;
  bool cancelled_ = false;
};

}  // namespace

struct DispatchLoop::Sources {
  std::vector<dispatch_source_t> signals;
  ~Sources() {
    for (auto source : signals) {
      dispatch_source_cancel(source);
      releaseDispatch(source);
    }
  }
};

DispatchLoop::DispatchLoop() : sources_(std::make_unique<Sources>()) {}
DispatchLoop::~DispatchLoop() = default;

double DispatchLoop::uptime() const { return systemUptime(); }

void DispatchLoop::post(std::function<void()> task) {
  auto box = std::make_shared<std::function<void()>>(std::move(task));
  dispatch_async(dispatch_get_main_queue(), ^{
    runGuarded(*box);
  });
}

std::unique_ptr<Timer> DispatchLoop::startTimer(double interval, bool repeats, std::function<void()> action) {
  return std::make_unique<DispatchTimer>(interval, repeats, std::move(action));
}

void DispatchLoop::runAndWait(const std::function<void()>& task) {
  const std::function<void()>* run = &task;
  dispatch_sync(dispatch_get_main_queue(), ^{
    runGuarded(*run);
  });
}

void DispatchLoop::handleSignals(std::initializer_list<int> signals, std::function<void()> handler) {
  auto shared = std::make_shared<std::function<void()>>(std::move(handler));
  for (int number : signals) {
    dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<std::uintptr_t>(number),
                                                      0, dispatch_get_main_queue());
    dispatch_source_set_event_handler(source, ^{
      runGuarded(*shared);
    });
    dispatch_resume(source);
    sources_->signals.push_back(source);
  }
}

void DispatchLoop::runInBackground(std::function<void()> work) {
  auto box = std::make_shared<std::function<void()>>(std::move(work));
#ifdef QOS_CLASS_UTILITY
  dispatch_queue_t queue = dispatch_get_global_queue(QOS_CLASS_UTILITY, 0);
#else
  dispatch_queue_t queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_LOW, 0);
#endif
  dispatch_async(queue, ^{
    runGuarded(*box);
  });
}

void DispatchLoop::reserveSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int number : signals) {
    std::signal(number, SIG_IGN);
    sigaddset(&set, number);
  }
#ifndef __APPLE__
  // libdispatch reads signals here from a signalfd, which sees only blocked ones: blocked in this
  // thread before any other starts, they are blocked in every thread, and an ignored signal that
  // is blocked stays pending until the source takes it. (Apple's kqueue sees them regardless.)
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

void DispatchLoop::serveMainQueue() {
#ifdef __APPLE__
  // The main run loop serves the main queue. A run loop without a timer or source of its own
  // returns at once, so an hourly timer that does nothing stays attached.
  CFRunLoopTimerRef keepAlive = CFRunLoopTimerCreateWithHandler(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 3600,
                                                                3600, 0, 0,
                                                                ^(CFRunLoopTimerRef){
                                                                });
  CFRunLoopAddTimer(CFRunLoopGetMain(), keepAlive, kCFRunLoopCommonModes);
  for (;;) CFRunLoopRun();
#elif defined(__linux__)
  // The main thread serves the main queue as CFRunLoop does on a Mac: it sleeps until the queue's
  // wake-up handle (an eventfd here, a Mach port there) is signalled, then drains the queue.
  // (dispatch_main would end the main thread and park it in sigsuspend with every signal open,
  // where libdispatch's lazily installed handler loses a SIGTERM now and then.)
  const int wakeup = _dispatch_get_main_queue_handle_4CF();
  for (;;) {
    pollfd entry{wakeup, POLLIN, 0};
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) _exit(1);
    eventfd_t count = 0;
    eventfd_read(wakeup, &count);
    _dispatch_main_queue_callback_4CF(nullptr);
  }
#else
  dispatch_main();
#endif
}

}  // namespace nearby
