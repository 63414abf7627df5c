#include "asio/svc/zk_fd_epoll_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "zk/log/zk_log.h"

namespace zk {
namespace asio {
namespace {

uint64_t key_of(uint32_t serial, int fd) { return (static_cast<uint64_t>(serial) << 32) | static_cast<uint32_t>(fd); }
int fd_of(uint64_t key) { return static_cast<int>(static_cast<uint32_t>(key)); }

int create_set() {
  const int ep = ::epoll_create(zk_fd_epoll_engine::kMaxEvents);
  if (ep >= 0) ::fcntl(ep, F_SETFD, FD_CLOEXEC);
  return ep;
}

}  // namespace

zk_fd_epoll_engine::~zk_fd_epoll_engine() {
  if (m_epfd >= 0) ::close(m_epfd);
}

bool zk_fd_epoll_engine::Open(int) {
  m_epfd = create_set();
  if (m_epfd < 0) {
    const int e = errno;
    x_log_entry(ZK_LOG_ERROR, "Start", __LINE__, "zk_asio_epoll:epoll_create %d errno %d %s", m_epfd, e,
                std::error_code(e, std::system_category()).message().c_str());
    return false;
  }
  return true;
}

zk_fd_poll_engine::wait_result zk_fd_epoll_engine::Wait(int timeout_ms, std::vector<zk_fd_ready>& ready,
                                                        std::vector<int>& gone) {
  ready.clear();
  gone.clear();
  const int n = ::epoll_wait(m_epfd, m_events, kMaxEvents, timeout_ms);
  if (n < 0) return wait_result::failed;
  if (n == 0) return wait_result::timeout;
  int stale_fd = -1;
  for (int i = 0; i < n; ++i) {
    const uint64_t key = m_events[i].data.u64;
    const int fd = fd_of(key);
    if (static_cast<size_t>(fd) >= m_regs.size() || m_regs[static_cast<size_t>(fd)].key != key) {
      // Left level-triggered in the set, it would wake every wait from now on.
      stale_fd = fd;
      continue;
    }
    ready.push_back(zk_fd_ready{fd, static_cast<int>(m_events[i].events)});
  }
  // Without a descriptor for a new set the stale entry stays: the ready ones are served, and a
  // wait that brought nothing else counts as failed, so the loop backs off and tries again later.
  if (stale_fd >= 0 && !Rebuild(stale_fd) && ready.empty()) return wait_result::failed;
  return wait_result::woke;
}

zk_fd_epoll_engine::reg* zk_fd_epoll_engine::find(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= m_regs.size() || m_regs[static_cast<size_t>(fd)].key == 0) return nullptr;
  return &m_regs[static_cast<size_t>(fd)];
}

void zk_fd_epoll_engine::Add(int fd, int events) {
  if (++m_serial == 0) m_serial = 1;  // a key of 0 marks an empty slot
  epoll_event ev{};
  ev.events = static_cast<uint32_t>(events);
  ev.data.u64 = key_of(m_serial, fd);
  if (::epoll_ctl(m_epfd, EPOLL_CTL_ADD, fd, &ev) == 0) {
    if (static_cast<size_t>(fd) >= m_regs.size()) m_regs.resize(static_cast<size_t>(fd) + 1);
    m_regs[static_cast<size_t>(fd)] = reg{ev.data.u64, ev.events};
  } else if (errno != EEXIST) {
    if (reg* r = find(fd)) *r = reg{};
  }
  // EEXIST: the registration keeps its mask and key.
}

void zk_fd_epoll_engine::Modify(int fd, int events) {
  reg* r = find(fd);
  if (r == nullptr) return;
  epoll_event ev{};
  ev.events = static_cast<uint32_t>(events);
  ev.data.u64 = r->key;
  if (::epoll_ctl(m_epfd, EPOLL_CTL_MOD, fd, &ev) == 0) r->events = ev.events;
}

void zk_fd_epoll_engine::Remove(int fd) {
  // Fails on a closed number; an entry the kernel kept for it is caught by its key in Wait.
  ::epoll_ctl(m_epfd, EPOLL_CTL_DEL, fd, nullptr);
  if (reg* r = find(fd)) *r = reg{};
}

bool zk_fd_epoll_engine::Rebuild(int stale_fd) {
  const int ep = create_set();
  if (ep < 0) return false;
  for (size_t fd = 0; fd < m_regs.size(); ++fd) {
    reg& r = m_regs[fd];
    if (r.key == 0) continue;
    epoll_event ev{};
    ev.events = r.events;
    ev.data.u64 = r.key;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, static_cast<int>(fd), &ev) != 0) r = reg{};
  }
  ::close(m_epfd);
  m_epfd = ep;
  x_log_entry(ZK_LOG_ERROR, "EpollThread", __LINE__, "zk_asio_epoll:fd %d closed while registered, epoll set rebuilt",
              stale_fd);
  return true;
}

void zk_fd_epoll_engine::Close() {
  ::close(m_epfd);
  m_epfd = -1;
  x_log_entry(ZK_LOG_INFO, "EpollThread", __LINE__, "zk_asio_epoll: EpollThread end");
}

}  // namespace asio
}  // namespace zk
