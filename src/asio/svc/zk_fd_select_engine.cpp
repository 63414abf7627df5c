/*
 * Waits for readable descriptors with select. Add fills an ordered set, and each Wait rebuilds the
 * read set from it, because select overwrites its argument, then reports the ready ones with
 * events 1.
 */
#include "asio/svc/zk_fd_select_engine.h"

#include <fcntl.h>
#include <sys/select.h>

#include <cerrno>

#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

bool zk_fd_select_engine::in_range(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

bool zk_fd_select_engine::Open(int msg_fd) {
  if (!in_range(msg_fd)) {
    x_log_entry(ZK_LOG_ERROR, "Start", __LINE__, "zk_asio_epoll:fd %d out of select range", msg_fd);
    return false;
  }
  return true;
}

zk_fd_poll_engine::wait_result zk_fd_select_engine::Wait(int timeout_ms, std::vector<zk_fd_ready>& ready,
                                                         std::vector<int>& gone) {
  ready.clear();
  gone.clear();
  fd_set rs;
  FD_ZERO(&rs);
  // With no descriptors this is -1, so select gets 0 and only sleeps out the timeout.
  const int maxfd = m_fds.empty() ? -1 : *m_fds.rbegin();
  for (const int fd : m_fds) FD_SET(fd, &rs);
  // 2500 ms becomes 2 s and 500000 us.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int n = ::select(maxfd + 1, &rs, nullptr, nullptr, &tv);
  if (n < 0) {
    // Saved because fcntl and logging in DropClosed may change errno, which the caller reads after
    // failed.
    const int e = errno;
    if (e == EBADF && DropClosed(gone)) return wait_result::woke;
    errno = e;
    return wait_result::failed;
  }
  if (n == 0) return wait_result::timeout;
  for (const int fd : m_fds) {
    if (FD_ISSET(fd, &rs)) ready.push_back(zk_fd_ready{fd, 1});
  }
  return wait_result::woke;
}

bool zk_fd_select_engine::DropClosed(std::vector<int>& gone) {
  for (auto it = m_fds.begin(); it != m_fds.end();) {
    if (::fcntl(*it, F_GETFD) == -1 && errno == EBADF) {
      x_log_entry(ZK_LOG_ERROR, "SelectThread", __LINE__, "zk_asio_epoll:fd %d closed while registered, dropped", *it);
      gone.push_back(*it);
      // erase returns the next element; the old iterator is no longer valid.
      it = m_fds.erase(it);
    } else {
      ++it;
    }
  }
  return !gone.empty();
}

void zk_fd_select_engine::Add(int fd, int) {
  // FD_SET outside the set's bits would write past it.
  if (in_range(fd)) m_fds.insert(fd);
}

}  // namespace asio
}  // namespace zk
