#pragma once

// pipe2, SOCK_CLOEXEC and accept4 are Linux's own; the tests build on macOS too, so their
// descriptors are made close-on-exec the POSIX way. A test spawning a child from another thread
// in between could leak such a descriptor into it; none does.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

#ifdef MSG_NOSIGNAL
inline constexpr int noSignalSend = MSG_NOSIGNAL;
#else
inline constexpr int noSignalSend = 0;
#endif

}  // namespace nearby::test
