// How long a block dispatch_async'ed onto the main queue from another thread (as CoreBluetooth
// delivers a delegate call) waits before it runs, two ways:
//   dispatch   the helper's DispatchLoop: the main thread waits on the main queue's wake-up handle
//              and drains it (DispatchLoop::serveMainQueue);
//   pump       the earlier way: the main thread runs its own loop and drains the main queue from
//              a 5 ms repeating timer.
// Each block, as the backend does with a delegate call, posts the call on to the main loop, and
// the wait is measured until that post runs.
// Usage: main_queue_latency dispatch|pump [samples]. Prints the median, 90th percentile and
// maximum in microseconds. Samples are spaced at random (seeded) so they fall anywhere in the
// pump's period.

#include <dispatch/dispatch.h>
#include <dispatch/private.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loop/asio_loop.hpp"
#include "loop/dispatch_loop.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* mode, std::vector<double>& waits) {
  std::sort(waits.begin(), waits.end());
  auto at = [&](double q) { return waits[static_cast<std::size_t>(q * static_cast<double>(waits.size() - 1))]; };
  std::printf("%s: %zu samples, median %.0f us, p90 %.0f us, max %.0f us\n", mode, waits.size(), at(0.5), at(0.9),
              waits.back());
  std::fflush(stdout);
}

// From a worker: one block at a time, each stamped when sent and when its post to `loop` ran.
void sample(nearby::MainLoop& loop, int count, std::vector<double>& waits) {
  std::mt19937 random(17);
  std::uniform_int_distribution<int> spacing(1000, 7000);
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(spacing(random)));
    auto sent = Clock::now();
    std::atomic<bool> ran{false};
    std::atomic<bool>* done = &ran;
    __block Clock::time_point runAt;
    Clock::time_point* at = &runAt;
    nearby::MainLoop* target = &loop;
    dispatch_async(dispatch_get_main_queue(), ^{
      target->post([at, done] {
        *at = Clock::now();
        done->store(true);
      });
    });
    while (!ran.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    waits.push_back(std::chrono::duration<double, std::micro>(runAt - sent).count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "dispatch";
  int count = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (mode == "dispatch") {
    static nearby::DispatchLoop loop;
    nearby::DispatchLoop::runInBackground([count] {
      std::vector<double> waits;
      sample(loop, count, waits);
      report("dispatch", waits);
      _exit(0);
    });
    nearby::DispatchLoop::serveMainQueue();
  }
  if (mode == "pump") {
    nearby::AsioLoop loop;
    auto pump = loop.startTimer(0.005, true, [] { _dispatch_main_queue_callback_4CF(nullptr); });
    std::thread worker([count, &loop] {
      std::vector<double> waits;
      sample(loop, count, waits);
      report("pump", waits);
      _exit(0);
    });
    loop.run();
  }
  std::fprintf(stderr, "usage: main_queue_latency dispatch|pump [samples]\n");
  return 2;
}
