// Internal: the readiness engine under the descriptor service's one loop. The loop (in
// zk_fd_epoll_svc.cpp) owns the control messages, the callback table, idle passes and back-off; an
// engine only keeps its descriptor set and waits on it. Open runs on the thread that starts the
// service, before the loop; everything else runs on the service thread alone, so no engine locks.
#pragma once

#include <vector>

namespace zk {
namespace asio {

// One ready descriptor and the events value its callback gets.
struct zk_fd_ready {
  int fd;
  int events;
};

class zk_fd_poll_engine {
 public:
  enum class wait_result {
    woke,     // something happened: `ready` holds what a callback must see (possibly nothing)
    timeout,  // nothing at all happened: the loop's idle pass is due
    failed,   // the wait failed; errno tells why
  };

  virtual ~zk_fd_poll_engine() = default;

  // The thread's name, the function name of the engine's log lines, and the wait call they name.
  virtual const char* thread_name() const = 0;
  virtual const char* log_name() const = 0;
  virtual const char* wait_name() const = 0;

  // Sets the engine up for a loop whose first registration is msg_fd; false with the cause logged
  // under the starting operation's name.
  virtual bool Open(int msg_fd) = 0;
  // Waits at most timeout_ms. On woke, ready holds the ready descriptors in the order their
  // callbacks are due, and gone the registered descriptors the engine found closed and dropped
  // (their records must go too). Readiness that no registration claims is never reported.
  virtual wait_result Wait(int timeout_ms, std::vector<zk_fd_ready>& ready, std::vector<int>& gone) = 0;
  // events: an epoll mask; an engine uses what it can of it. Failures change nothing.
  virtual void Add(int fd, int events) = 0;
  virtual void Modify(int fd, int events) = 0;
  virtual void Remove(int fd) = 0;
  // After the loop's last wait.
  virtual void Close() = 0;
};

}  // namespace asio
}  // namespace zk
