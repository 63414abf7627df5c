#include "asio/svc/zk_fd_epoll_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

zk_fd_epoll_engine::~zk_fd_epoll_engine() {
  if (m_epfd >= 0) ::close(m_epfd);
}

bool zk_fd_epoll_engine::Open(int) {
  m_epfd = ::epoll_create(kMaxEvents);
  if (m_epfd < 0) {
    const int e = errno;
    x_log_entry(ZK_LOG_ERROR, "Start", __LINE__, "zk_asio_epoll:epoll_create %d errno %d %s", m_epfd, e,
                std::error_code(e, std::system_category()).message().c_str());
    return false;
  }
  ::fcntl(m_epfd, F_SETFD, FD_CLOEXEC);
  return true;
}

zk_fd_poll_engine::wait_result zk_fd_epoll_engine::Wait(int timeout_ms, std::vector<zk_fd_ready>& ready) {
  ready.clear();
  const int n = ::epoll_wait(m_epfd, m_events, kMaxEvents, timeout_ms);
  if (n < 0) return wait_result::failed;
  if (n == 0) return wait_result::timeout;
  for (int i = 0; i < n; ++i) ready.push_back(zk_fd_ready{m_events[i].data.fd, static_cast<int>(m_events[i].events)});
  return wait_result::woke;
}

void zk_fd_epoll_engine::Add(int fd, int events) {
  epoll_event ev{};
  ev.events = static_cast<uint32_t>(events);
  ev.data.fd = fd;
  ::epoll_ctl(m_epfd, EPOLL_CTL_ADD, fd, &ev);  // an existing registration keeps its mask
}

void zk_fd_epoll_engine::Modify(int fd, int events) {
  epoll_event ev{};
  ev.events = static_cast<uint32_t>(events);
  ev.data.fd = fd;
  ::epoll_ctl(m_epfd, EPOLL_CTL_MOD, fd, &ev);
}

void zk_fd_epoll_engine::Remove(int fd) { ::epoll_ctl(m_epfd, EPOLL_CTL_DEL, fd, nullptr); }

void zk_fd_epoll_engine::Close() {
  ::close(m_epfd);
  m_epfd = -1;
  x_log_entry(ZK_LOG_INFO, "EpollThread", __LINE__, "zk_asio_epoll: EpollThread end");
}

}  // namespace asio
}  // namespace zk
