#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nearby::test {

// A child process driven the way a parent application drives the helper: its standard input,
// output and error are pipes held here. Every blocking operation has a timeout, so a child that
// misbehaves fails the test instead of hanging it. The child is killed and reaped on destruction
// if it is still running.
class Subprocess {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout defaultTimeout{10000};

  // How the child ended: by exit(status) or by a signal.
  struct Ending {
    std::optional<int> status;
    std::optional<int> signal;
    bool exitedWith(int code) const { return status == code; }
  };

  // Starts `path` with `arguments`, the test's environment and default dispositions for the
  // signals a test process may have changed. Throws std::system_error if it cannot.
  explicit Subprocess(const std::string& path, const std::vector<std::string>& arguments = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all bytes to the child's standard input. False if that did not finish in time or
  // the child no longer reads (broken pipe); never raises SIGPIPE in the test.
  bool write(std::string_view bytes, Timeout timeout = defaultTimeout);
  // Like write, but says how many bytes went in before the timeout or the failure.
  std::size_t writePrefix(std::string_view bytes, Timeout timeout = defaultTimeout);
  void closeStdin();

  // The next line of standard output without its newline; none on timeout or at end of output
  // (a final unterminated piece stays available to readRemaining).
  std::optional<std::string> readLine(Timeout timeout = defaultTimeout);
  // Everything left on standard output up to its end; none if the end did not come in time.
  std::optional<std::string> readRemaining(Timeout timeout = defaultTimeout);
  // Up to `limit` bytes of standard output in one read, waiting for some to arrive; empty at
  // the end of output, none on timeout. Bytes readLine has buffered come first.
  std::optional<std::string> readSome(std::size_t limit, Timeout timeout = defaultTimeout);
  // Closes the read end of standard output, as a parent that stops listening does.
  void closeStdout();
  // Resizes the standard output pipe (F_SETPIPE_SZ); returns the size the kernel chose, or -1
  // where pipes cannot be resized (macOS).
  int setStdoutPipeSize(int bytes);

  // Everything the child wrote to standard error up to its end; none if it did not end in time.
  std::optional<std::string> readStderr(Timeout timeout = defaultTimeout);

  bool signal(int number);
  // How the child ended; none if it is still running when the timeout passes.
  std::optional<Ending> wait(Timeout timeout = defaultTimeout);

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  bool stdoutEnded_ = false;
  std::string stdoutBuffer_;
  std::optional<Ending> ending_;
};

}  // namespace nearby::test
