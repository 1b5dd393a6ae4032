#include "control/nearby_helper_output.hpp"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/nearby_helper_wire.hpp"

namespace nearby {
namespace {

// JSON has no text for these; writing them as null would change the value silently.
bool representable(const Json& value) {
  switch (value.type()) {
    case Json::value_t::discarded:
    case Json::value_t::binary: return false;
    case Json::value_t::number_float: return std::isfinite(value.get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& element : value) {
        if (!representable(element)) return false;
      }
      return true;
    default: return true;
  }
}

// A write of at most PIPE_BUF bytes to a pipe returns as soon as that much room is free; a
// longer one would block until the parent had read nearly all of it. Capping each write keeps
// every completed write a sign that the parent reads, which the stalled-parent limit relies on.
constexpr std::size_t maximumWriteBytes = PIPE_BUF;

// The writer's thread carries the queue's label (cut to the 15 characters Linux allows) in
// debuggers and process listings. Named from inside: Apple's call names only the caller.
void nameThisThread() {
  std::string name(std::string_view(NearbyHelperOutput::queueLabel).substr(0, 15));
#ifdef __APPLE__
  pthread_setname_np(name.c_str());
#else
  pthread_setname_np(pthread_self(), name.c_str());
#endif
}

}  // namespace

void NearbyHelperOutput::defaultExit(int code) { ::_exit(code); }

NearbyHelperOutput::NearbyHelperOutput(Options options)
    : options_(std::move(options)), timekeeper_([this] { runTimekeeper(); }), queue_([this] {
        nameThisThread();
        runQueue();
      }) {}

NearbyHelperOutput::~NearbyHelperOutput() {
  {
    std::lock_guard guard(lock_);
    destroying_ = true;
  }
  writerWake_.notify_all();
  changed_.notify_all();
  queue_.join();
  timekeeper_.join();
}

std::optional<std::string> NearbyHelperOutput::serialise(const JsonObject& object) {
  for (const auto& [key, value] : object) {
    if (!representable(value)) return std::nullopt;
  }
  std::string compact;
  try {
    // Strict: text that is not valid UTF-8 makes the dump throw instead of being altered.
    compact = Json(object).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  // In compact output a slash can only stand inside a string, so escaping every one is safe.
  std::string escaped;
  escaped.reserve(compact.size() + 8);
  for (char c : compact) {
    if (c == '/') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

bool NearbyHelperOutput::send(const JsonObject& object) {
  auto text = serialise(object);
  if (!text) return false;
  text->push_back('\n');
  auto length = static_cast<std::int64_t>(text->size());
  bool wakeWriter = false;
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    if (bytes_ + length > NearbyHelperWire::maximumOutputBytes) return false;
    if (records_ >= NearbyHelperWire::maximumOutputRecords) return false;
    if (records_ == 0) waitingSince_ = Clock::now();
    bytes_ += length;
    records_ += 1;
    jobs_.push_back(Job{std::move(*text), std::nullopt});
    // A busy writer takes every queued line when its current write ends; only an idle one
    // needs waking.
    wakeWriter = !holdingWakes_ && std::exchange(writerIdle_, false);
  }
  if (wakeWriter) writerWake_.notify_one();
  return true;
}

void NearbyHelperOutput::holdWakes() { holdingWakes_ = true; }

void NearbyHelperOutput::releaseWakes() {
  holdingWakes_ = false;
  bool wakeWriter = false;
  {
    std::lock_guard guard(lock_);
    wakeWriter = !jobs_.empty() && std::exchange(writerIdle_, false);
  }
  if (wakeWriter) writerWake_.notify_one();
}

void NearbyHelperOutput::finish(std::int32_t code, bool flush, std::string_view reason) {
  bool wakeWriter = false;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    if (flush) {
      jobs_.push_back(Job{{}, code});
      if (!flushDue_) {
        flushDue_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.flushDeadline);
        flushCode_ = code;
      }
      wakeWriter = std::exchange(writerIdle_, false);
    }
  }
  if (!flush) {
    exitOnce(code, reason);
    return;
  }
  if (wakeWriter) writerWake_.notify_one();
  changed_.notify_all();
}

bool NearbyHelperOutput::roomLocked(std::int64_t records, std::int64_t bytes) const {
  return records_ + records <= NearbyHelperWire::maximumOutputRecords &&
         bytes_ + bytes <= NearbyHelperWire::maximumOutputBytes;
}

bool NearbyHelperOutput::hasRoom(std::int64_t records, std::int64_t bytes) const {
  std::lock_guard guard(lock_);
  return roomLocked(records, bytes);
}

bool NearbyHelperOutput::waitForRoom(std::int64_t records, std::int64_t bytes) const {
  std::unique_lock guard(lock_);
  roomWaiters_ += 1;
  changed_.wait(guard, [&] { return closed_ || exited_ || destroying_ || roomLocked(records, bytes); });
  roomWaiters_ -= 1;
  return !closed_ && !exited_ && !destroying_;
}

NearbyHelperOutput::Backlog NearbyHelperOutput::backlog() const {
  std::lock_guard guard(lock_);
  return Backlog{bytes_, records_};
}

std::int64_t NearbyHelperOutput::writeCalls() const {
  std::lock_guard guard(lock_);
  return writeCalls_;
}

void NearbyHelperOutput::runQueue() {
  for (;;) {
    std::deque<Job> batch;
    {
      std::unique_lock guard(lock_);
      writerIdle_ = true;
      writerWake_.wait(guard, [this] { return destroying_ || exited_ || !jobs_.empty(); });
      writerIdle_ = false;
      if (destroying_ || exited_) return;
      batch.swap(jobs_);
    }
    if (!writeBatch(batch)) {
      exitOnce(1, "writing standard output failed: " + std::string(std::strerror(errno)));
      return;
    }
    // Every line before it is written: what is left starts with the flushing exit.
    if (!batch.empty() && batch.front().exitCode) {
      exitOnce(*batch.front().exitCode);
      return;
    }
  }
}

bool NearbyHelperOutput::writeBatch(std::deque<Job>& batch) {
  // Bytes of the first line already written by an earlier, partial write.
  std::size_t offset = 0;
  std::vector<iovec> pieces;
  while (!batch.empty() && !batch.front().exitCode) {
    pieces.clear();
    std::size_t total = 0;
    for (auto job = batch.begin(); job != batch.end() && !job->exitCode; ++job) {
      if (pieces.size() == static_cast<std::size_t>(IOV_MAX) || total == maximumWriteBytes) break;
      std::size_t skip = pieces.empty() ? offset : 0;
      std::size_t rest = job->line.size() - skip;
      // Whole lines after the first: a write cut inside a later line, landing in an empty pipe of
      // a parent that then stops reading, would leave that parent half a line at the end.
      if (!pieces.empty() && rest > maximumWriteBytes - total) break;
      std::size_t length = std::min(rest, maximumWriteBytes - total);
      pieces.push_back(iovec{job->line.data() + skip, length});
      total += length;
    }
    ssize_t written = ::writev(options_.fd, pieces.data(), static_cast<int>(pieces.size()));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;

    auto left = static_cast<std::size_t>(written);
    std::int64_t doneRecords = 0;
    std::int64_t doneBytes = 0;
    while (left > 0) {
      std::size_t rest = batch.front().line.size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      doneRecords += 1;
      doneBytes += static_cast<std::int64_t>(batch.front().line.size());
      batch.pop_front();
      offset = 0;
    }
    bool wakeWaiters = false;
    {
      std::lock_guard guard(lock_);
      writeCalls_ += 1;
      bytes_ -= doneBytes;
      records_ -= doneRecords;
      if (written > 0) waitingSince_ = Clock::now();
      wakeWaiters = doneRecords > 0 && roomWaiters_ > 0;
      // Once the process has ended nothing more is written, not even the rest of this batch.
      if (exited_ || destroying_) return true;
    }
    if (wakeWaiters) changed_.notify_all();
  }
  return true;
}

void NearbyHelperOutput::runTimekeeper() {
  const auto stallLimit = std::chrono::duration_cast<Clock::duration>(options_.stallLimit);
  std::unique_lock guard(lock_);
  for (;;) {
    if (destroying_ || exited_) return;
    auto now = Clock::now();
    std::optional<int> code;
    std::string reason;
    if (flushDue_ && now >= *flushDue_) {
      code = flushCode_;
      reason = "the lines queued at the end of input could not be written in time";
    } else if (records_ > 0 && now - waitingSince_ >= stallLimit) {
      // The parent has stopped reading: its lines would wait for ever.
      code = 1;
      reason = "the parent stopped reading: " + std::to_string(records_) + " lines (" + std::to_string(bytes_) +
               " bytes) waited " + std::to_string(static_cast<int>(options_.stallLimit.count())) +
               " s without any write completing";
    }
    if (code) {
      guard.unlock();
      exitOnce(*code, reason);
      return;
    }
    auto next = (records_ > 0 ? waitingSince_ : now) + stallLimit;
    if (flushDue_) next = std::min(next, *flushDue_);
    changed_.wait_until(guard, next);
  }
}

void NearbyHelperOutput::exitOnce(int code, std::string_view reason) {
  {
    std::lock_guard guard(lock_);
    if (exited_) return;
    exited_ = true;
    closed_ = true;
  }
  writerWake_.notify_all();
  changed_.notify_all();
  if (code != 0 && options_.reportFailure) options_.reportFailure(reason.empty() ? "no reason was given" : reason);
  options_.exitProcess(code);
}

}  // namespace nearby
