#include "loop/asio_loop.hpp"

#include <chrono>
#include <future>

#include "common/uptime.hpp"

namespace nearby {
namespace {

class AsioTimer final : public Timer {
 public:
  AsioTimer(asio::io_context& context, double interval, bool repeats, std::function<void()> action)
      : state_(std::make_shared<State>(context, interval, repeats, std::move(action))) {
    schedule(state_);
  }
  ~AsioTimer() override { invalidate(); }

  void invalidate() override {
    state_->active = false;
    state_->timer.cancel();
  }

 private:
  struct State {
    State(asio::io_context& context, double interval, bool repeats, std::function<void()> action)
        : timer(context), period(toDuration(interval)), repeats(repeats), action(std::move(action)) {
      next = std::chrono::steady_clock::now() + period;
    }
    static std::chrono::steady_clock::duration toDuration(double seconds) {
      return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }
    asio::steady_timer timer;
    std::chrono::steady_clock::duration period;
    std::chrono::steady_clock::time_point next;
    bool repeats;
    bool active = true;
    std::function<void()> action;
  };

  // The handler holds the state, not the timer object: a completion already queued when the
  // timer is invalidated finds `active` false and does nothing.
  static void schedule(const std::shared_ptr<State>& state) {
    state->timer.expires_at(state->next);
    state->timer.async_wait([state](const asio::error_code& error) {
      if (error || !state->active) return;
      if (state->repeats) {
        state->next += state->period;
        schedule(state);
      } else {
        state->active = false;
      }
      state->action();
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

AsioLoop::AsioLoop() : keepAlive_(asio::make_work_guard(context_)) {}

double AsioLoop::uptime() const { return systemUptime(); }

void AsioLoop::post(std::function<void()> task) { asio::post(context_, std::move(task)); }

std::unique_ptr<Timer> AsioLoop::startTimer(double interval, bool repeats, std::function<void()> action) {
  return std::make_unique<AsioTimer>(context_, interval, repeats, std::move(action));
}

void AsioLoop::run() { context_.run(); }

void AsioLoop::stop() { context_.stop(); }

void AsioLoop::runAndWait(std::function<void()> task) {
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(context_, [&task, &done] {
    task();
    done.set_value();
  });
  finished.wait();
}

}  // namespace nearby
