// The signal hooks of zk_executor: an asio signal set on the executor's io context, so the
// reaction runs on the loop thread as an ordinary completion, never inside a signal handler.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "osal/zk_alt_stack.h"
#include "osal/zk_crash_handler.h"
#include "osal/zk_callback_guard.h"
#include "osal/zk_executor_context.h"
#include "zk/log/zk_log.h"
#include "zk/osal/zk_executor.h"

namespace zk {
namespace osal {
namespace {

const int kDefaultSignals[] = {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM};
// Long enough for the writer to print the line that explains the exit.
const unsigned int kExitFlushMs = 500;

void add_signal(asio::signal_set& set, int signo) {
  // A crash signal gets a handler of its own over the set's (osal/zk_crash_handler.h), which
  // needs to know what was there before the set came.
  const bool crash = crash_handler::is_crash_signal(signo);
  struct sigaction before;
  if (crash && ::sigaction(signo, nullptr, &before) != 0) std::memset(&before, 0, sizeof before);
  std::error_code ec;
  set.add(signo, ec);
  if (ec) throw std::system_error(ec, "add");
  if (crash) {
    crash_handler::take_over(signo, before);
    // Hooking is commonly done on the main thread, which then runs application code too.
    zk_alt_stack::ForCallingThread();
  }
}

// One wait at a time. The reaction captures the state by raw pointer: the set lives in the state
// and its io context discards a pending completion unrun when the state goes.
void arm_signal_wait(zk_executor::zkexecutor_context* ctx) {
  ctx->m_signals->async_wait([ctx](const std::error_code& ec, int signo) {
    if (ec) {
      ZK_LOGE("Signal %d:%d %s", signo, ec.value(), ec.message().c_str());
      return;
    }
    if (ctx->m_owner_gone.load()) return;
    // The owner's hooks are called only while it is owned: once its last reference is gone it
    // is being destroyed, and its derived part may be gone already. (An owner that was never
    // shared-owned breaks the owner rules; it is called as it is.)
    const std::weak_ptr<zk_executor> weak = ctx->m_owner->weak_from_this();
    const std::shared_ptr<zk_executor> hold = weak.lock();
    const std::weak_ptr<zk_executor> none;
    const bool never_owned = !weak.owner_before(none) && !none.owner_before(weak);
    if (!hold && !never_owned) return;
    zk_executor* const owner = ctx->m_owner;
    int handled = 0;
    // A failing hook keeps its signals: an exception, of whatever type, says nothing about
    // wanting to quit.
    const bool failed = !zk::zk_guard(__func__, __LINE__, [&] { handled = owner->OnSignal(signo); });
    if (failed || handled != 0) {
      if (!failed) ZK_LOGW("Signal %d occurred and processed by user", signo);
      // Re-armed so that every later delivery reaches OnSignal too (asio merges deliveries that
      // arrive while one is still pending).
      if (ctx->m_signals) arm_signal_wait(ctx);
      return;
    }
    ZK_LOGW("Signal %d occurred - Quit Process", signo);
    // Not owned by a shared_ptr, Quit throws: the process still ends as the signal demands.
    zk::zk_guard(__func__, __LINE__, [owner] { owner->Quit(); });
    // Bounded, as is everything the exit runs in the library; the reference held here keeps
    // this executor from being destroyed (and joined) on its own thread by the exit.
    x_log_flush(kExitFlushMs);
    std::exit(signo);
  });
}

}  // namespace

int zk_executor::zkexecutor_context::HookSignal(int signo) {
  if (!m_signals) {
    m_signals.reset(new asio::signal_set(m_io));
    arm_signal_wait(this);
  }
  if (signo > 0) {
    add_signal(*m_signals, signo);
  } else {
    for (int s : kDefaultSignals) add_signal(*m_signals, s);
  }
  return 0;
}

int zk_executor::zkexecutor_context::HookSignal(const std::vector<int>& signos) {
  if (signos.empty()) return HookSignal(0);
  for (int s : signos) HookSignal(s);
  return 0;
}

int zk_executor::HookSignal(int signo) const { return m_ctx->HookSignal(signo); }

int zk_executor::HookSignal(const std::vector<int>& signos) const { return m_ctx->HookSignal(signos); }

}  // namespace osal
}  // namespace zk
