// The demo's tours, one per subsystem; each runs to completion and cleans up after itself.
#pragma once

#include <zk/osal/zk_executor.h>

// The smallest useful executor: a named loop thread with no timers of its own.
class demo_loop : public zk::osal::zk_executor {
 public:
  explicit demo_loop(const char* name) : zk_executor(name, false) {}
  bool OnThreadStart() override { return true; }
  void OnTimer(const void* /*timerId*/, void* /*user*/) override {}
};

void logging_tour();
void executor_tour();
void tcp_tour();
void pkt_tour();
