#pragma once

// The pipes of the tests: the ones a fixture hands to a writer under test and reads itself, and
// the ones a Subprocess spawns its child with.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace nearby::test {

using PipeClock = std::chrono::steady_clock;

// What is left until `deadline`, as poll() takes it: milliseconds, 0 once it has passed.
int remainingMilliseconds(PipeClock::time_point deadline);
// Closes `fd` unless it is -1, and makes it -1.
void closeFd(int& fd);

// Makes `fd` non-blocking; false (errno set) if it cannot.
bool setNonBlocking(int fd);

// Resizes the pipe of `fd` (F_SETPIPE_SZ); returns the size the kernel chose, or -1 (errno set)
// where pipes cannot be resized (macOS).
int setPipeSize(int fd, int bytes);

// Fills the pipe of `writeEnd` with '#' until a write would block, so that the next writer blocks
// until the reader drains it; returns the bytes written, or -1. Linux first shrinks the pipe to
// one page; macOS cannot shrink a pipe, so there it is filled at whatever size it has grown to
// (16 to 64 KiB), which only makes the filler longer.
long fillPipe(int writeEnd);

// Appends what arrives on `fd` (blocking or not) to `buffer` until the end of input, the
// deadline, or (with stopAtNewline) a newline in the buffer. Returns true at the end of input
// or on a read error.
bool readInto(int fd, std::string& buffer, PipeClock::time_point deadline, bool stopAtNewline);

// A pipe held by a test, both ends close-on-exec and closed at the latest on destruction. Its
// reads wait with a timeout, so a writer that misbehaves fails the test instead of hanging it;
// they share one buffer, so lines and counted reads may be mixed.
class Pipe {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout defaultTimeout{10000};

  // Throws std::system_error if there is no pipe to be had.
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }
  // Hands an end over: from then on the caller closes it.
  int releaseReadEnd();
  int releaseWriteEnd();
  void closeReadEnd();
  void closeWriteEnd();

  // fillPipe on this pipe.
  long fill() { return fillPipe(write_); }

  // The next line without its newline; none on timeout or at the end (the piece read stays).
  std::optional<std::string> readLine(Timeout timeout = defaultTimeout);
  // `count` bytes, or fewer when they did not all come in time.
  std::string readExactly(std::size_t count, Timeout timeout = defaultTimeout);
  // Whatever is in the pipe now, without waiting.
  std::string readAvailable();

 private:
  int read_ = -1;
  int write_ = -1;
  std::string buffer_;
};

}  // namespace nearby::test
