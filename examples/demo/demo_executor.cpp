// Executors: a named loop thread, cross-thread calls with Invoke, and a repeating timer.
#include <zk/zk_asio.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "demo.h"

namespace {

class ticker : public zk::osal::zk_executor {
 public:
  ticker() : zk_executor("demo_ticker", false) {}

  bool OnThreadStart() override { return true; }

  void OnTimer(const void* timerId, void* /*user*/) override {
    const int n = ++m_ticks;
    ZK_LOGN("tick %d on the loop thread", n);
    if (n == 3) {
      // Stopping a timer from its own callback: its completion then reports the id as gone.
      StopTimer(timerId);
      m_done = true;
    }
  }

  std::atomic<int> m_ticks{0};
  std::atomic<bool> m_done{false};
};

}  // namespace

void executor_tour() {
  ZK_LOGN("== executor: a loop thread, Invoke from another thread, a 100 ms repeating timer");
  auto ex = std::make_shared<ticker>();
  ex->Run();

  // Calls from any thread run on the loop thread in the order they were posted.
  std::thread poster([ex] {
    zk::osal::zk_mq_msg_ex msg{};
    const char text[] = "carried by value";
    std::memcpy(msg.m_data, text, sizeof text);
    msg.m_size = sizeof text;
    ex->Invoke(
        [](const zk::osal::zk_mq_msg_ex& m) {
          ZK_LOGN("Invoke: %u bytes \"%s\"", m.m_size, reinterpret_cast<const char*>(m.m_data));
          return 0;
        },
        msg);
  });
  poster.join();

  // Timers are started on the loop thread.
  ex->Invoke(
      [ex](const zk::osal::zk_mq_msg&) {
        ex->StartTimer(nullptr, 100, true);
        return 0;
      },
      zk::osal::zk_mq_msg{});

  for (int i = 0; i < 100 && !ex->m_done; ++i) zk::osal::sleep_ms(20);
  ex->Quit();
  ex->Join();
  ZK_LOGN("== executor: %d ticks, loop joined", ex->m_ticks.load());
}
