#include "log/zk_stderr_sink.h"

#include "osal/zk_quiet_write.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zk_log {
namespace link {
namespace {

// A notice may wait this long for standard error: enough for a terminal or a pipe that is being
// read, never a hang.
const int kNoticeMs = 10;
const size_t kMaxIov = 64;

}  // namespace

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

stderr_sink::stderr_sink() {
  const int saved_errno = errno;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) {
    errno = saved_errno;
    return;  // no standard error: nothing to write to
  }
  m_fifo = S_ISFIFO(st.st_mode);
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      m_fd = fd;
      m_own = true;
      m_kind = kind::nonblocking;
    } else if (errno == ENXIO && S_ISFIFO(st.st_mode)) {
      // A pipe without a reader: what would be written there is lost whatever we do.
    } else {
      // No /proc: wait for room before each write and keep each write within what a pipe takes
      // at once when it has room at all.
      m_fd = STDERR_FILENO;
      m_kind = kind::poll_first;
    }
  } else if (S_ISSOCK(st.st_mode)) {
    m_fd = STDERR_FILENO;
    m_kind = kind::socket;
  } else {
    m_fd = STDERR_FILENO;  // a regular file does not block
    m_kind = kind::file;
  }
  errno = saved_errno;
}

stderr_sink::~stderr_sink() {
  if (m_own) ::close(m_fd);
}

long stderr_sink::once(const iovec* iov, size_t count) {
  if (count > kMaxIov) count = kMaxIov;
  if (m_kind == kind::socket) {
    return static_cast<long>(zk::zk_writev_quiet(m_fd, zk::zk_fd_kind::socket, iov, static_cast<int>(count), MSG_DONTWAIT));
  }
  // A pipe whose reader has gone fails the write; it must not end the process.
  const zk::zk_fd_kind pipe_kind = m_fifo ? zk::zk_fd_kind::fifo : zk::zk_fd_kind::other;
  if (m_kind == kind::poll_first) {
    // A pipe with room takes PIPE_BUF bytes without blocking.
    iovec part[kMaxIov];
    size_t total = 0;
    size_t n = 0;
    for (; n < count && total < PIPE_BUF; ++n) {
      part[n] = iov[n];
      if (total + part[n].iov_len > PIPE_BUF) part[n].iov_len = PIPE_BUF - total;
      total += part[n].iov_len;
    }
    return static_cast<long>(zk::zk_writev_quiet(m_fd, pipe_kind, part, static_cast<int>(n)));
  }
  return static_cast<long>(zk::zk_writev_quiet(m_fd, pipe_kind, iov, static_cast<int>(count)));
}

bool stderr_sink::wait_writable(int ms) {
  if (ms < 0) ms = 0;
  pollfd p;
  p.fd = m_fd;
  p.events = POLLOUT;
  p.revents = 0;
  for (;;) {
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return (p.revents & POLLOUT) != 0;
    if (rc == 0 || errno != EINTR) return false;
  }
}

size_t stderr_sink::write(iovec* iov, size_t count, int stall_ms, long long deadline_ms) {
  if (m_kind == kind::none) return 0;
  const int saved_errno = errno;
  size_t done = 0;
  long long stall_end = now_ms() + stall_ms;
  while (done < count) {
    if (iov[done].iov_len == 0) {
      ++done;
      continue;
    }
    const long long now = now_ms();
    const long long end = stall_end < deadline_ms ? stall_end : deadline_ms;
    if (m_kind == kind::poll_first && !wait_writable(static_cast<int>(end - now))) break;
    const long n = once(iov + done, count - done);
    if (n > 0) {
      size_t left = static_cast<size_t>(n);
      while (done < count && left >= iov[done].iov_len) {
        left -= iov[done].iov_len;
        ++done;
      }
      if (left > 0) {
        iov[done].iov_base = static_cast<char*>(iov[done].iov_base) + left;
        iov[done].iov_len -= left;
      }
      stall_end = now_ms() + stall_ms;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && m_kind != kind::file) {
      if (end <= now || !wait_writable(static_cast<int>(end - now))) break;
      continue;
    }
    break;  // standard error failed: nothing more will get through
  }
  errno = saved_errno;
  return done;
}

bool stderr_sink::write_text(const char* text, size_t len, int timeout_ms) {
  iovec v;
  v.iov_base = const_cast<char*>(text);
  v.iov_len = len;
  return write(&v, 1, timeout_ms, now_ms() + timeout_ms) == 1;
}

void notice(const char* text) {
  stderr_sink sink;
  sink.write_text(text, std::strlen(text), kNoticeMs);
}

}  // namespace link
}  // namespace zk_log
