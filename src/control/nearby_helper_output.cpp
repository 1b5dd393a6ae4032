#include "control/nearby_helper_output.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string_view>
#include <system_error>

#include "control/nearby_helper_wire.hpp"

namespace nearby {
namespace {

// JSON has no text for these; writing them as null would change the value silently.
bool representable(const Json& value) {
  switch (value.type()) {
    case Json::value_t::discarded:
    case Json::value_t::binary:
      return false;
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& element : value) {
        if (!representable(element)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

void NearbyHelperOutput::defaultExit(int code) { ::_exit(code); }

NearbyHelperOutput::NearbyHelperOutput(Options options)
    : options_(std::move(options)), queue_([this] { runQueue(); }) {
  std::string name(std::string_view(queueLabel).substr(0, 15));
  pthread_setname_np(queue_.native_handle(), name.c_str());
}

NearbyHelperOutput::~NearbyHelperOutput() {
  {
    std::lock_guard guard(lock_);
    destroying_ = true;
  }
  wake_.notify_all();
  queue_.join();
  if (deadline_.joinable()) deadline_.join();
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
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    if (bytes_ + length > NearbyHelperWire::maximumOutputBytes) return false;
    if (records_ >= NearbyHelperWire::maximumOutputRecords) return false;
    bytes_ += length;
    records_ += 1;
    jobs_.push_back(Job{std::move(*text), std::nullopt});
  }
  wake_.notify_all();
  return true;
}

void NearbyHelperOutput::finish(std::int32_t code, bool flush) {
  bool startDeadline = false;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    if (flush) {
      jobs_.push_back(Job{{}, code});
      startDeadline = !deadlineStarted_;
      deadlineStarted_ = true;
    }
  }
  if (!flush) {
    exitOnce(code);
    return;
  }
  wake_.notify_all();
  if (!startDeadline) return;
  try {
    deadline_ = std::thread([this, code] { runDeadline(code); });
  } catch (const std::system_error&) {
    // Without its deadline a flush could wait forever on a parent that does not read.
    exitOnce(code);
  }
}

NearbyHelperOutput::Backlog NearbyHelperOutput::backlog() const {
  std::lock_guard guard(lock_);
  return Backlog{bytes_, records_};
}

void NearbyHelperOutput::runQueue() {
  for (;;) {
    Job job;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return destroying_ || exited_ || !jobs_.empty(); });
      if (destroying_ || exited_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (job.exitCode) {
      exitOnce(*job.exitCode);
      return;
    }
    if (!writeAll(job.line)) {
      exitOnce(1);
      return;
    }
    std::lock_guard guard(lock_);
    bytes_ -= static_cast<std::int64_t>(job.line.size());
    records_ -= 1;
  }
}

void NearbyHelperOutput::runDeadline(int code) {
  {
    std::unique_lock guard(lock_);
    bool ended = wake_.wait_for(guard, options_.flushDeadline,
                                [this] { return destroying_ || exited_; });
    if (ended) return;
  }
  exitOnce(code);
}

void NearbyHelperOutput::exitOnce(int code) {
  {
    std::lock_guard guard(lock_);
    if (exited_) return;
    exited_ = true;
    closed_ = true;
  }
  wake_.notify_all();
  options_.exitProcess(code);
}

bool NearbyHelperOutput::writeAll(const std::string& line) {
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(options_.fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace nearby
