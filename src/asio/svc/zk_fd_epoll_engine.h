// Internal: the epoll engine of the descriptor service: one epoll set, at most 32 events per wait,
// the kernel's event mask passed on as the events value. Service thread only (see
// zk_fd_poll_engine.h); logs as "EpollThread".
#pragma once

#include <sys/epoll.h>

#include "asio/svc/zk_fd_poll_engine.h"

namespace zk {
namespace asio {

class zk_fd_epoll_engine final : public zk_fd_poll_engine {
 public:
  zk_fd_epoll_engine() = default;
  ~zk_fd_epoll_engine() override;
  zk_fd_epoll_engine(const zk_fd_epoll_engine&) = delete;
  zk_fd_epoll_engine& operator=(const zk_fd_epoll_engine&) = delete;

  const char* thread_name() const override { return "epoll_svc"; }
  const char* log_name() const override { return "EpollThread"; }
  const char* wait_name() const override { return "epoll_wait"; }

  bool Open(int msg_fd) override;
  wait_result Wait(int timeout_ms, std::vector<zk_fd_ready>& ready) override;
  void Add(int fd, int events) override;
  void Modify(int fd, int events) override;
  void Remove(int fd) override;
  void Close() override;

  static constexpr int kMaxEvents = 32;

 private:
  int m_epfd = -1;
  epoll_event m_events[kMaxEvents];
};

}  // namespace asio
}  // namespace zk
