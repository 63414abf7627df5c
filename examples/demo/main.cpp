// A short tour of libzk_asio: logging from several threads, the filter level and a hook.
#include <zk/zk_asio.h>

#include "demo.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Atomic because a hook may be called from whichever thread is logging.
std::atomic<int> g_hooked{0};

void count_hook(int level, const char* /*func*/, int /*line*/, const char* /*msg*/) {
  // Less severe levels have larger numbers, so this counts INFO and DEBUG and skips NOTICE and
  // above.
  if (level >= ZK_LOG_INFO) g_hooked.fetch_add(1);
}

void log_every_level(int worker) {
  ZK_LOGF("worker %d: fatal", worker);
  ZK_LOGA("worker %d: alert", worker);
  ZK_LOGC("worker %d: crit", worker);
  ZK_LOGE("worker %d: error", worker);
  ZK_LOGW("worker %d: warn", worker);
  ZK_LOGN("worker %d: notice", worker);
  ZK_LOGI("worker %d: info", worker);
  ZK_LOGD("worker %d: debug", worker);
}

}  // namespace

void logging_tour() {
  ZK_LOGN("== logging: every level from three threads; the filter (NOTICE) drops INFO and DEBUG");
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value: the loop changes it while the thread may still be starting.
    threads.emplace_back([i] {
      // Linux limits a thread name to 16 bytes with its terminator; "demo-0" takes 7.
      char name[16];
      std::snprintf(name, sizeof name, "demo-%d", i);
      pthread_setname_np(pthread_self(), name);
      log_every_level(i);
    });
  }
  // Joining first keeps the workers' INFO and DEBUG entries from meeting the raised filter below.
  for (auto& t : threads) t.join();

  ZK_LOGN("== logging: filter raised to DEBUG");
  x_log_set_filter_level(ZK_LOG_DEBUG);
  log_every_level(9);
  // Back to NOTICE before the hook test, or its two entries would be printed as well as counted.
  x_log_set_filter_level(ZK_LOG_NOTICE);

  // A hook sees every entry, also the ones the filter drops.
  x_log_set_hook(count_hook);
  ZK_LOGI("seen by the hook only");
  ZK_LOGD("seen by the hook only");
  x_log_set_hook(nullptr);
  ZK_LOGN("== logging: the hook saw %d INFO/DEBUG entries that produced no line", g_hooked.load());
}

int main() {
  ZK_LOGN("libzk_asio demo, built %s", zk::osal::x_get_build_time(__DATE__, __TIME__).c_str());
  logging_tour();
  executor_tour();
  tcp_tour();
  pkt_tour();
  // Comes after the last tour, so its closing lines are flushed too.
  x_log_flush(2000);
  return 0;
}
