#include "support/pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "support/posix_fd.hpp"

namespace nearby::test {

int remainingMilliseconds(PipeClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PipeClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int setPipeSize([[maybe_unused]] int fd, [[maybe_unused]] int bytes) {
#ifdef F_SETPIPE_SZ
  return ::fcntl(fd, F_SETPIPE_SZ, bytes);
#else
  errno = ENOTSUP;
  return -1;
#endif
}

long fillPipe(int writeEnd) {
#ifdef F_SETPIPE_SZ
  if (setPipeSize(writeEnd, 4096) < 0) return -1;
#endif
  const int flags = ::fcntl(writeEnd, F_GETFL);
  if (flags < 0 || !setNonBlocking(writeEnd)) return -1;
  char hashes[4096];
  for (char& c : hashes) c = '#';
  long total = 0;
  // Whole pages while they fit, then single bytes for what a page no longer fits into.
  for (std::size_t piece : {sizeof hashes, std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(writeEnd, hashes, piece);
      if (n > 0) {
        total += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) total = -1;
      break;
    }
    if (total < 0) break;
  }
  if (::fcntl(writeEnd, F_SETFL, flags) != 0) return -1;
  return total;
}

bool readInto(int fd, std::string& buffer, PipeClock::time_point deadline, bool stopAtNewline) {
  for (;;) {
    if (stopAtNewline && buffer.find('\n') != std::string::npos) return false;
    // Polled first, so that a blocking descriptor never blocks past the deadline.
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, remainingMilliseconds(deadline));
    if (ready == 0) return false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return true;
    if (errno != EINTR && errno != EAGAIN) return true;
  }
}

Pipe::Pipe() {
  int ends[2];
  if (closeOnExecPipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  read_ = ends[0];
  write_ = ends[1];
}

Pipe::~Pipe() {
  closeFd(read_);
  closeFd(write_);
}

int Pipe::releaseReadEnd() { return std::exchange(read_, -1); }
int Pipe::releaseWriteEnd() { return std::exchange(write_, -1); }
void Pipe::closeReadEnd() { closeFd(read_); }
void Pipe::closeWriteEnd() { closeFd(write_); }

std::optional<std::string> Pipe::readLine(Timeout timeout) {
  if (read_ >= 0) readInto(read_, buffer_, PipeClock::now() + timeout, true);
  const auto newline = buffer_.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(0, newline);
  buffer_.erase(0, newline + 1);
  return line;
}

std::string Pipe::readExactly(std::size_t count, Timeout timeout) {
  const auto deadline = PipeClock::now() + timeout;
  // No more than asked for leaves the pipe: a test may count on what is still in it.
  while (buffer_.size() < count && read_ >= 0) {
    pollfd entry{read_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, remainingMilliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) break;
    char chunk[65536];
    const ssize_t n = ::read(read_, chunk, std::min(sizeof chunk, count - buffer_.size()));
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;
    }
  }
  std::string data = buffer_.substr(0, count);
  buffer_.erase(0, data.size());
  return data;
}

std::string Pipe::readAvailable() {
  if (read_ >= 0) {
    for (;;) {
      pollfd entry{read_, POLLIN, 0};
      if (::poll(&entry, 1, 0) != 1 || !(entry.revents & POLLIN)) break;
      char chunk[4096];
      const ssize_t n = ::read(read_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  return std::exchange(buffer_, {});
}

}  // namespace nearby::test
