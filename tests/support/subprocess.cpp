#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "support/pipe.hpp"

extern char** environ;

namespace nearby::test {
namespace {

using Clock = PipeClock;

[[noreturn]] void fail(const char* what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

// Keeps SIGPIPE from a write to a child that has gone away from the test, so the write fails
// with EPIPE instead. Apple's pipes are marked once (F_SETNOSIGPIPE in the constructor); elsewhere
// the signal is blocked in this thread for the guard's life, and one raised meanwhile is taken
// off the pending set (sigwait returns at once for a pending signal).
class SigpipeGuard {
 public:
#ifdef F_SETNOSIGPIPE
  SigpipeGuard() = default;
#else
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    int taken = 0;
    while (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) sigwait(&pipe_, &taken);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t previous_;
#endif
};

}  // namespace

Subprocess::Subprocess(const std::string& path, const std::vector<std::string>& arguments) {
  Pipe input;
  Pipe output;
  Pipe error;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.readEnd(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.writeEnd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error.writeEnd(), STDERR_FILENO);

  // The child starts as from a fresh parent: default dispositions, nothing blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, number);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &unblocked);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int spawned = posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child's ends are closed with the pipes; ours are kept.
  stdin_ = input.releaseWriteEnd();
  stdout_ = output.releaseReadEnd();
  stderr_ = error.releaseReadEnd();
  if (spawned != 0) {
    closeFd(stdin_);
    closeFd(stdout_);
    closeFd(stderr_);
    pid_ = -1;
    fail("posix_spawn", spawned);
  }
#ifdef F_SETNOSIGPIPE
  if (fcntl(stdin_, F_SETNOSIGPIPE, 1) != 0) fail("fcntl");
#endif
  for (int fd : {stdin_, stdout_, stderr_}) {
    if (!setNonBlocking(fd)) fail("fcntl");
  }
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !ending_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
}

bool Subprocess::write(std::string_view bytes, Timeout timeout) { return writePrefix(bytes, timeout) == bytes.size(); }

std::size_t Subprocess::writePrefix(std::string_view bytes, Timeout timeout) {
  if (stdin_ < 0) return 0;
  auto deadline = Clock::now() + timeout;
  [[maybe_unused]] SigpipeGuard guard;  // does nothing where the pipe itself is marked
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(stdin_, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    pollfd entry{stdin_, POLLOUT, 0};
    int ready = poll(&entry, 1, remainingMilliseconds(deadline));
    if (ready == 0) break;
    if (ready < 0 && errno != EINTR) break;
  }
  return written;
}

void Subprocess::closeStdin() { closeFd(stdin_); }

std::optional<std::string> Subprocess::readLine(Timeout timeout) {
  if (stdout_ >= 0 && !stdoutEnded_) {
    stdoutEnded_ = readInto(stdout_, stdoutBuffer_, Clock::now() + timeout, true);
  }
  auto newline = stdoutBuffer_.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string line = stdoutBuffer_.substr(0, newline);
  stdoutBuffer_.erase(0, newline + 1);
  return line;
}

std::optional<std::string> Subprocess::readRemaining(Timeout timeout) {
  if (stdout_ >= 0 && !stdoutEnded_) {
    stdoutEnded_ = readInto(stdout_, stdoutBuffer_, Clock::now() + timeout, false);
  }
  if (!stdoutEnded_) return std::nullopt;
  return std::exchange(stdoutBuffer_, {});
}

std::optional<std::string> Subprocess::readSome(std::size_t limit, Timeout timeout) {
  if (!stdoutBuffer_.empty()) {
    std::string piece = stdoutBuffer_.substr(0, limit);
    stdoutBuffer_.erase(0, piece.size());
    return piece;
  }
  if (stdout_ < 0 || stdoutEnded_) return std::string();
  auto deadline = Clock::now() + timeout;
  std::string piece(limit, '\0');
  for (;;) {
    ssize_t n = ::read(stdout_, piece.data(), limit);
    if (n > 0) {
      piece.resize(static_cast<std::size_t>(n));
      return piece;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      stdoutEnded_ = true;
      return std::string();
    }
    if (errno == EINTR) continue;
    pollfd entry{stdout_, POLLIN, 0};
    int ready = poll(&entry, 1, remainingMilliseconds(deadline));
    if (ready == 0) return std::nullopt;
  }
}

void Subprocess::closeStdout() { closeFd(stdout_); }

int Subprocess::setStdoutPipeSize(int bytes) { return stdout_ < 0 ? -1 : setPipeSize(stdout_, bytes); }

std::optional<std::string> Subprocess::readStderr(Timeout timeout) {
  if (stderr_ < 0) return std::nullopt;
  std::string text;
  if (!readInto(stderr_, text, Clock::now() + timeout, false)) return std::nullopt;
  return text;
}

bool Subprocess::signal(int number) { return !ending_ && ::kill(pid_, number) == 0; }

std::optional<Subprocess::Ending> Subprocess::wait(Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  while (!ending_) {
    int status = 0;
    pid_t reaped = waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      Ending ending;
      if (WIFEXITED(status)) ending.status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
      ending_ = ending;
      break;
    }
    if (reaped < 0 && errno != EINTR) fail("waitpid");
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ending_;
}

}  // namespace nearby::test
