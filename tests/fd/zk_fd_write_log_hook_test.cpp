// A log hook that asks the manager about a handle while a Write by handle logs from inside the
// manager's lock-free call, and another thread closes that handle meanwhile. In a child, with a
// deadline, since the fault is a hang.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <zk/asio/fd/zk_fd_mgr.h>
#include <zk/asio/stream/zk_asio_param_base.h>
#include <zk/log/zk_log.h>

#include "support/child_check.h"
#include "support/child_process.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

using zk_test::test_executor;
using zk_test::wait_until;

namespace {

zk::asio::zk_fd_mgr* g_mgr = nullptr;
std::atomic<int> g_handle{-1};
std::atomic<bool> g_in_hook{false};
std::atomic<bool> g_closing{false};

void hook(int, const char*, int, const char* msg) {
  if (std::strcmp(msg, "Invalid param") != 0 || g_in_hook.exchange(true)) return;
  // Give the closer time to take the manager's lock and wait for this caller.
  wait_until([] { return g_closing.load(); }, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_mgr->GetSizeInTxQueue(g_handle.load());
}

// The hook closes the very handle whose Write logged, on the writing thread.
void closing_hook(int, const char*, int, const char* msg) {
  if (std::strcmp(msg, "Invalid param") != 0 || g_in_hook.exchange(true)) return;
  g_mgr->Close(g_handle.load());
}

// Stays inside the Write without blocking until the closer has begun: runnable all the while, so
// only the closer's way of waiting decides whether it gets the processor back.
void spinning_hook(int, const char*, int, const char* msg) {
  if (std::strcmp(msg, "Invalid param") != 0 || g_in_hook.exchange(true)) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!g_closing.load() && std::chrono::steady_clock::now() < end) {
  }
}

// Moves the calling thread onto one processor at a real-time priority; false where that is not
// allowed.
bool run_real_time_on(int cpu, int priority) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return false;
  sched_param p{};
  p.sched_priority = priority;
  return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0;
}

// A device on a pipe's write end, its handle in g_handle, and the hook in place while body runs;
// then the stop order users write. 0, or 1 from a failed check.
int with_hooked_device(x_log_hook_t hook_fn, const std::function<int(zk::asio::zk_fd_mgr&, int read_end,
                                                                         const std::shared_ptr<zk::asio::zk_asio_param_base>&)>& body) {
  int p[2];
  ZK_CHILD_CHECK(::pipe(p) == 0);
  auto exec = std::make_shared<test_executor>("hook_loop");
  exec->Run();
  int rc;
  {
    zk::asio::zk_fd_mgr mgr(2, exec);
    g_mgr = &mgr;
    auto param = std::make_shared<zk::asio::zk_asio_param_base>();
    param->m_executor = exec;
    g_handle = mgr.Open(p[1], param);
    ZK_CHILD_CHECK(g_handle.load() != -1);
    x_log_set_hook_ex(hook_fn, false);
    rc = body(mgr, p[0], param);
    x_log_set_hook(nullptr);
  }
  exec->Quit();
  exec->Join();
  ::close(p[0]);
  return rc;
}

int hook_closes_the_handle_it_was_called_for() {
  return with_hooked_device(closing_hook, [](zk::asio::zk_fd_mgr& mgr, int read_end,
                                             const std::shared_ptr<zk::asio::zk_asio_param_base>& param) {
    ZK_CHILD_CHECK(mgr.Write(g_handle.load(), nullptr, 1) == -1);
    // Closed by the hook: the reader sees the end, and the slot is free for a new open.
    char c;
    ZK_CHILD_CHECK(::read(read_end, &c, 1) == 0);
    int q[2];
    ZK_CHILD_CHECK(::pipe(q) == 0);
    const int again = mgr.Open(q[1], param);
    ZK_CHILD_CHECK(again != -1 && again != g_handle.load());
    mgr.Close(again);
    ::close(q[0]);
    return 0;
  });
}

int hook_asks_manager_while_handle_closes() {
  return with_hooked_device(hook, [](zk::asio::zk_fd_mgr& mgr, int, const std::shared_ptr<zk::asio::zk_asio_param_base>&) {
    std::thread closer([&] {
      wait_until([] { return g_in_hook.load(); }, std::chrono::seconds(5));
      g_closing = true;
      mgr.Close(g_handle.load());
    });
    // Refused inside the manager's call: its ERROR line reaches the hook there.
    const bool refused = mgr.Write(g_handle.load(), nullptr, 1) == -1;
    closer.join();
    ZK_CHILD_CHECK(refused);
    return 0;
  });
}

// The closer runs at a higher real-time priority than the writer, on the same processor, so the
// writer runs only while the closer sleeps. Exit code 5: real-time priorities are not allowed.
int closer_of_higher_priority_waits_for_the_writer() {
  cpu_set_t allowed;
  ZK_CHILD_CHECK(::sched_getaffinity(0, sizeof allowed, &allowed) == 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  std::atomic<bool> refused{false};
  const int rc = with_hooked_device(spinning_hook, [&](zk::asio::zk_fd_mgr& mgr, int, const std::shared_ptr<zk::asio::zk_asio_param_base>&) {
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
      if (!run_real_time_on(cpu, 1)) {
        refused = true;
        g_in_hook = true;  // lets the closer go on
        return;
      }
      wrote = mgr.Write(g_handle.load(), nullptr, 1) == -1;
    });
    std::thread closer([&] {
      if (!run_real_time_on(cpu, 2)) refused = true;
      wait_until([] { return g_in_hook.load(); }, std::chrono::seconds(5));
      g_closing = true;
      mgr.Close(g_handle.load());
    });
    writer.join();
    closer.join();
    ZK_CHILD_CHECK(refused || wrote);
    return 0;
  });
  return refused ? 5 : rc;
}

// A device's Write may log, and the log hook is application code that may call the manager:
// while another thread closes the handle, or to close that very handle itself.
TEST(FdWriteLogHook, HookCallingTheManagerDuringAWriteDoesNotHang) {
  const struct {
    const char* name;
    int (*body)();
  } cases[] = {{"the hook asks the manager while another thread closes the handle", hook_asks_manager_while_handle_closes},
               {"the hook closes the handle it was called for", hook_closes_the_handle_it_was_called_for},
               {"the closer outranks the writer on the same processor", closer_of_higher_priority_waits_for_the_writer}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_in_hook = false;
    g_closing = false;
    const auto r = zk_test::run_in_child(c.body, std::chrono::seconds(20));
    if (r.exited && r.exit_code == 5) continue;  // no real-time priorities here: nothing to show
    EXPECT_TRUE(zk_test::child_passed(r)) << r.err;
  }
}

}  // namespace
