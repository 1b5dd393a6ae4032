#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"

namespace nearby {

// The only writer of standard output. Lines are serialised on the caller's thread, counted
// against the output limits and written, in acceptance order, by one serial writer thread, so
// the main thread never blocks on a parent that reads slowly. It also ends the process: at once,
// or once every accepted line has been written (with a deadline).
class NearbyHelperOutput {
 public:
  // Ends the process with the code. The process's own operation never returns; a stand-in that
  // does (tests) leaves the writer behaving as if the process had ended: nothing more is written
  // and the exit operation is not called again.
  using ExitProcess = std::function<void(int code)>;

  struct Options {
    int fd = 1;
    ExitProcess exitProcess = defaultExit;
    // How long a flushing finish waits for the queued lines before exiting regardless.
    std::chrono::duration<double> flushDeadline = std::chrono::duration<double>(0.25);
  };

  // Shown as the writer thread's name (cut to the 15 characters a thread name may have).
  static constexpr const char* queueLabel = "tavo.nearby.output";

  NearbyHelperOutput() : NearbyHelperOutput(Options{}) {}
  explicit NearbyHelperOutput(Options options);
  // Waits for a write in progress; the process itself never gets here, it exits instead.
  ~NearbyHelperOutput();
  NearbyHelperOutput(const NearbyHelperOutput&) = delete;
  NearbyHelperOutput& operator=(const NearbyHelperOutput&) = delete;

  // True when the line was accepted for writing. False when it cannot be serialised, when the
  // writer is closed, or when the bytes or lines waiting to be written would pass their limits.
  bool send(const JsonObject& object);

  // Closes the writer, then exits with `code`: at once without flush (the call does not return),
  // or, with flush, after the lines already accepted are written or after the deadline, from
  // another thread, whichever comes first.
  void finish(std::int32_t code, bool flush);

  // Compact JSON with sorted keys and "/" escaped, no newline; none for a value that JSON cannot
  // represent (invalid UTF-8, a number that is not finite, binary or discarded values).
  static std::optional<std::string> serialise(const JsonObject& object);

  // Accepted lines not yet written, and their bytes (newlines included).
  struct Backlog {
    std::int64_t bytes = 0;
    std::int64_t records = 0;
  };
  Backlog backlog() const;

 private:
  struct Job {
    std::string line;
    // Set for the flushing exit, which runs after every line accepted before it.
    std::optional<int> exitCode;
  };

  static void defaultExit(int code);

  void runQueue();
  void runDeadline(int code);
  // The exit operation runs at most once, whichever thread gets there first.
  void exitOnce(int code);
  bool writeAll(const std::string& line);

  Options options_;
  // Guards everything below it; never held while serialising, writing or exiting.
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::int64_t bytes_ = 0;
  std::int64_t records_ = 0;
  bool closed_ = false;
  bool exited_ = false;
  bool destroying_ = false;
  bool deadlineStarted_ = false;
  std::thread deadline_;
  // Started last, so that everything it uses exists already.
  std::thread queue_;
};

}  // namespace nearby
