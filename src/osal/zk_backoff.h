// Library-internal: the wait of a thread for another thread to leave a short step (a caller
// inside a slot, a producer inside the log queue, a poster inside an executor's gate).
// A few yields first, as the step is nearly always over by then; then sleeps that grow to 1 ms.
// Yielding alone is not enough: sched_yield gives way only to threads of the same priority, so a
// waiter of higher real-time priority on the same processor would never let the thread it waits
// for run again.
#pragma once

#include <time.h>

#include <thread>

namespace zk {
namespace osal {

class zk_backoff {
 public:
  void Pause() {
    if (m_yields < kYields) {
      ++m_yields;
      std::this_thread::yield();
      return;
    }
    const timespec ts{0, m_sleep_ns};
    ::nanosleep(&ts, nullptr);
    m_sleep_ns = m_sleep_ns * 2 < kMaxSleepNs ? m_sleep_ns * 2 : kMaxSleepNs;
  }

 private:
  static constexpr int kYields = 64;
  static constexpr long kMaxSleepNs = 1000000;
  int m_yields = 0;
  long m_sleep_ns = 10000;
};

}  // namespace osal
}  // namespace zk
