// Internal: the epoll engine of the descriptor service: one epoll set, at most 32 events per wait,
// the kernel's event mask passed on as the events value. Service thread only (see
// zk_fd_poll_engine.h); logs as "EpollThread".
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <vector>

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
  wait_result Wait(int timeout_ms, std::vector<zk_fd_ready>& ready, std::vector<int>& gone) override;
  void Add(int fd, int events) override;
  void Modify(int fd, int events) override;
  void Remove(int fd) override;
  void Close() override;

  static constexpr int kMaxEvents = 32;

 private:
  // What the set holds for one descriptor. The key goes into the event's data: the descriptor and
  // a registration number, so readiness of an entry the kernel kept after its descriptor was
  // closed (a duplicate holds the file open, and EPOLL_CTL_DEL on the closed number fails) is
  // told apart from the live registration and not mistaken for it.
  struct reg {
    uint64_t key = 0;  // 0: none (registration numbers start at 1)
    uint32_t events = 0;
  };
  // Replaces the set by a fresh one holding only the live registrations: the one way to drop an
  // entry whose descriptor is closed. False (errno set) when no new set could be made.
  bool Rebuild(int stale_fd);
  reg* find(int fd);

  int m_epfd = -1;
  uint32_t m_serial = 0;
  std::vector<reg> m_regs;  // indexed by descriptor: one look-up per event
  epoll_event m_events[kMaxEvents];
};

}  // namespace asio
}  // namespace zk
