#pragma once

// pipe2, SOCK_CLOEXEC and accept4 are Linux's own; the tests build on macOS too, so their
// descriptors are made close-on-exec the POSIX way. A test spawning a child from another thread
// in between could leak such a descriptor into it; none does.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace nearby::test {

// `fd` made close-on-exec, or -1 (with `fd` closed and errno kept) when that fails or `fd` is -1.
inline int closeOnExec(int fd) {
  if (fd < 0) return -1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

// pipe2(ends, O_CLOEXEC): 0, or -1 with errno set and nothing left open.
inline int closeOnExecPipe(int ends[2]) {
  if (::pipe(ends) != 0) return -1;
  if (closeOnExec(ends[0]) < 0) {
    const int error = errno;
    ::close(ends[1]);
    errno = error;
    return -1;
  }
  if (closeOnExec(ends[1]) < 0) {
    const int error = errno;
    ::close(ends[0]);
    errno = error;
    return -1;
  }
  return 0;
}

// A local stream socket, close-on-exec, whose sends to a peer that is gone fail with EPIPE
// rather than raise SIGPIPE when sent with `noSignalSend`: Linux asks that per send, macOS per socket.
inline int localStreamSocket() {
  const int fd = closeOnExec(::socket(AF_UNIX, SOCK_STREAM, 0));
#ifdef SO_NOSIGPIPE
  const int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

// Fills the pipe of `writeEnd` with '#' until a write would block, so that the next writer blocks
// until the reader drains it; returns the bytes written, or -1. Linux first shrinks the pipe to
// one page (F_SETPIPE_SZ); macOS cannot shrink a pipe, so there it is filled at whatever size it
// has grown to (16 to 64 KiB), which only makes the filler longer.
inline long fillPipe(int writeEnd) {
#ifdef F_SETPIPE_SZ
  if (::fcntl(writeEnd, F_SETPIPE_SZ, 4096) < 0) return -1;
#endif
  const int flags = ::fcntl(writeEnd, F_GETFL);
  if (flags < 0 || ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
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

#ifdef MSG_NOSIGNAL
inline constexpr int noSignalSend = MSG_NOSIGNAL;
#else
inline constexpr int noSignalSend = 0;
#endif

}  // namespace nearby::test
