// Internal: the select engine of the descriptor service: readability only, descriptors 0 to 1023,
// events value 1 for a ready descriptor, ready descriptors reported in ascending order. Service
// thread only (see zk_fd_poll_engine.h); logs as "SelectThread".
#pragma once

#include <set>

#include "asio/svc/zk_fd_poll_engine.h"

namespace zk {
namespace asio {

class zk_fd_select_engine final : public zk_fd_poll_engine {
 public:
  zk_fd_select_engine() = default;

  const char* thread_name() const override { return "select_svc"; }
  const char* log_name() const override { return "SelectThread"; }
  const char* wait_name() const override { return "select"; }

  bool Open(int msg_fd) override;
  wait_result Wait(int timeout_ms, std::vector<zk_fd_ready>& ready, std::vector<int>& gone) override;
  void Add(int fd, int events) override;
  void Modify(int, int) override {}  // select watches readability only
  void Remove(int fd) override { m_fds.erase(fd); }
  void Close() override {}

  // Whether fd fits the read set.
  static bool in_range(int fd);

 private:
  // One closed descriptor makes every select fail with EBADF and starves all the others: finds
  // the closed ones and drops them, one ERROR line each. False when none was found.
  bool DropClosed(std::vector<int>& gone);

  std::set<int> m_fds;  // ascending: the order callbacks are due
};

}  // namespace asio
}  // namespace zk
