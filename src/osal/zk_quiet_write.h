// Internal: writes that cannot raise SIGPIPE, leaving the process's disposition alone, so a
// reader that has gone fails the write instead of ending the process. A socket is told so per
// call; for a pipe the signal is blocked on this thread around the write, and the one the write
// raised is taken back before the mask is restored (unless one was pending already, which then
// stays the application's). Only async-signal-safe calls: the crash path uses it too.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace zk {

// What a write to a descriptor may raise: only pipes and sockets know SIGPIPE.
enum class zk_fd_kind { other, socket, fifo };

inline zk_fd_kind zk_fd_kind_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return zk_fd_kind::other;
  if (S_ISSOCK(st.st_mode)) return zk_fd_kind::socket;
  if (S_ISFIFO(st.st_mode)) return zk_fd_kind::fifo;
  return zk_fd_kind::other;
}

// writev (or sendmsg with flags | MSG_NOSIGNAL for a socket) that cannot raise SIGPIPE.
inline ssize_t zk_writev_quiet(int fd, zk_fd_kind kind, const iovec* iov, int count, int sock_flags = 0) {
  if (kind == zk_fd_kind::socket) {
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    return ::sendmsg(fd, &msg, sock_flags | MSG_NOSIGNAL);
  }
  if (kind != zk_fd_kind::fifo) return ::writev(fd, iov, count);
  sigset_t pipe_set;
  sigset_t old_set;
  sigset_t pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t r = ::writev(fd, iov, count);
  const int err = errno;
  if (r < 0 && err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return r;
}

}  // namespace zk
