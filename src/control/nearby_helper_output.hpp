#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.hpp"

namespace nearby {

// The only writer of standard output. Lines are serialised on the caller's thread, counted
// against the output limits and written, in acceptance order, by one serial writer thread, so
// the main thread never blocks on a parent that reads slowly. It also ends the process: at once,
// once every accepted line has been written (with a deadline), or when a parent has stopped
// reading (lines have waited a while and no write completed).
class NearbyHelperOutput {
 public:
  // Ends the process with the code. The process's own operation never returns; a stand-in that
  // does (tests) leaves the writer behaving as if the process had ended: nothing more is written
  // and the exit operation is not called again.
  using ExitProcess = std::function<void(int code)>;
  // Told, just before the exit, why the process ends with a status other than 0.
  using ReportFailure = std::function<void(std::string_view reason)>;
  using Seconds = std::chrono::duration<double>;

  struct Options {
    int fd = 1;
    ExitProcess exitProcess = defaultExit;
    // How long a flushing finish waits for the queued lines before exiting regardless.
    Seconds flushDeadline = Seconds(0.25);
    // How long lines may wait without any write completing before the parent counts as gone
    // and the process exits with status 1.
    Seconds stallLimit = Seconds(10);
    // None by default: nothing is said about a failure anywhere.
    ReportFailure reportFailure;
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

  // Between these two, accepted lines do not wake an idle writer; the end wakes it once for all
  // of them. A caller that sends many lines in a row (one chunk of commands) thus costs the
  // writer one wake-up and one write instead of one per line. Called on the sending thread.
  void holdWakes();
  void releaseWakes();

  // Closes the writer, then exits with `code`: at once without flush (the call does not return),
  // or, with flush, after the lines already accepted are written or after the deadline, from
  // another thread, whichever comes first. `reason` says why, for a code other than 0.
  void finish(std::int32_t code, bool flush, std::string_view reason = {});

  // Whether `records` more lines of `bytes` in all would be accepted now.
  bool hasRoom(std::int64_t records, std::int64_t bytes) const;
  // Blocks until hasRoom(records, bytes) (then true) or the writer has closed (then false).
  // Never on the thread that sends: only the writer's progress makes room.
  bool waitForRoom(std::int64_t records, std::int64_t bytes) const;

  // Compact JSON with sorted keys and "/" escaped, no newline; none for a value that JSON cannot
  // represent (invalid UTF-8, a number that is not finite, binary or discarded values).
  static std::optional<std::string> serialise(const JsonObject& object);

  // Accepted lines not yet written, and their bytes (newlines included).
  struct Backlog {
    std::int64_t bytes = 0;
    std::int64_t records = 0;
  };
  Backlog backlog() const;

  // System calls the writer has made to write lines (for measurements).
  std::int64_t writeCalls() const;

 private:
  using Clock = std::chrono::steady_clock;

  struct Job {
    std::string line;
    // Set for the flushing exit, which runs after every line accepted before it.
    std::optional<int> exitCode;
  };

  static void defaultExit(int code);

  void runQueue();
  // Writes the lines of `batch` up to its first exit job; false when a write failed. Counters
  // drop as each line is completely written.
  bool writeBatch(std::deque<Job>& batch);
  // The flush deadline and the stalled-parent limit.
  void runTimekeeper();
  // The exit operation runs at most once, whichever thread gets there first; so does the report
  // of its reason.
  void exitOnce(int code, std::string_view reason = {});
  bool roomLocked(std::int64_t records, std::int64_t bytes) const;

  Options options_;
  // Only the sending thread touches this.
  bool holdingWakes_ = false;
  // Guards everything below it; never held while serialising, writing or exiting.
  mutable std::mutex lock_;
  // The writer waits here while it has nothing to write.
  std::condition_variable writerWake_;
  // The timekeeper waits here, and so do callers of waitForRoom.
  mutable std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::int64_t bytes_ = 0;
  std::int64_t records_ = 0;
  std::int64_t writeCalls_ = 0;
  // Since when lines have waited without a write completing; meaningful while records_ > 0.
  Clock::time_point waitingSince_;
  std::optional<Clock::time_point> flushDue_;
  int flushCode_ = 0;
  // Threads blocked in waitForRoom; the writer notifies only when there are some.
  mutable int roomWaiters_ = 0;
  bool writerIdle_ = false;
  bool closed_ = false;
  bool exited_ = false;
  bool destroying_ = false;
  // Started last, so that everything they use exists already.
  std::thread timekeeper_;
  std::thread queue_;
};

}  // namespace nearby
