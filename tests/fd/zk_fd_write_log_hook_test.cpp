// A log hook that asks the manager about a handle while a Write by handle logs from inside the
// manager's lock-free call, and another thread closes that handle meanwhile. In a child, with a
// deadline, since the fault is a hang.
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

// A device's Write may log, and the log hook is application code that may call the manager:
// while another thread closes the handle, or to close that very handle itself.
TEST(FdWriteLogHook, HookCallingTheManagerDuringAWriteDoesNotHang) {
  const struct {
    const char* name;
    int (*body)();
  } cases[] = {{"the hook asks the manager while another thread closes the handle", hook_asks_manager_while_handle_closes},
               {"the hook closes the handle it was called for", hook_closes_the_handle_it_was_called_for}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_in_hook = false;
    g_closing = false;
    const auto r = zk_test::run_in_child(c.body, std::chrono::seconds(20));
    EXPECT_TRUE(zk_test::child_passed(r)) << r.err;
  }
}

}  // namespace
