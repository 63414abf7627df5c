// Library-internal: how devices and services hand work to an executor's loop.
//
// zk_post queues a handler through the loop gate: while the loop can still run it, it is queued;
// once the loop has ended it is destroyed at once and false comes back. Every post a device makes
// goes this way, so no handler (and no device, record or executor it holds) is left queued
// behind a loop that will never run it.
//
// zk_run_on_loop runs a step on the loop thread and returns when it has run. It runs the step on
// the calling thread when that is the loop thread, or when no loop runs (not started, or ended):
// then nothing can run concurrently with it. A step queued while the loop ends is run by the
// caller instead. While the process exits, a loop that has not taken the step within 2 s is taken
// for stuck: the step is run by the caller (ERROR line) and the loop skips it; a step the loop is
// stuck in is left to it (ERROR line). Never call it while holding a lock that the loop's
// handlers take.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "osal/zk_executor_context.h"
#include "zk/log/zk_log.h"
#include "zk/osal/zk_executor.h"

namespace zk {
namespace osal {

struct zk_executor_access {
  static zk_executor::zkexecutor_context& ctx(zk_executor& ex) { return *ex.m_ctx; }
};

template <typename F>
bool zk_post(zk_executor& ex, F&& fn) {
  return zk_executor_access::ctx(ex).Post(std::forward<F>(fn));
}

namespace detail {

// The state one zk_run_on_loop call shares with the step it queued.
struct zk_loop_step {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  enum { kQueued, kRunning, kDone, kDropped } state = kQueued;
};

// Owned by the queued handler: runs the step, or reports it dropped when the handler is
// destroyed unrun (the loop ended first).
class zk_loop_step_ticket {
 public:
  explicit zk_loop_step_ticket(std::shared_ptr<zk_loop_step> s) : m_step(std::move(s)) {}
  zk_loop_step_ticket(zk_loop_step_ticket&& o) noexcept : m_step(std::move(o.m_step)) {}
  zk_loop_step_ticket(const zk_loop_step_ticket&) = delete;
  ~zk_loop_step_ticket() {
    if (!m_step) return;
    std::lock_guard<std::mutex> lk(m_step->mu);
    if (m_step->state == zk_loop_step::kQueued) {
      m_step->state = zk_loop_step::kDropped;
      m_step->cv.notify_all();
    }
  }
  void operator()() {
    {
      std::lock_guard<std::mutex> lk(m_step->mu);
      if (m_step->state != zk_loop_step::kQueued) return;
      m_step->state = zk_loop_step::kRunning;
    }
    // Done also when the step throws (the loop logs it): the caller must not wait for ever.
    struct done {
      zk_loop_step& s;
      ~done() {
        std::lock_guard<std::mutex> lk(s.mu);
        s.state = zk_loop_step::kDone;
        s.cv.notify_all();
      }
    } mark{*m_step};
    m_step->fn();
  }

 private:
  std::shared_ptr<zk_loop_step> m_step;
};

}  // namespace detail

// Returns true when the step ran on the loop thread, false when it ran here.
inline bool zk_run_on_loop(zk_executor& ex, std::function<void()> fn) {
  zk_executor::zkexecutor_context& c = zk_executor_access::ctx(ex);
  if (c.OnLoopThread() || !c.m_loop_running.load() || c.GateShut()) {
    fn();
    return false;
  }
  auto step = std::make_shared<detail::zk_loop_step>();
  step->fn = std::move(fn);
  if (!c.Post(detail::zk_loop_step_ticket(step))) {
    step->fn();
    return false;
  }
  std::unique_lock<std::mutex> lk(step->mu);
  const auto settled = [&] { return step->state == detail::zk_loop_step::kDone || step->state == detail::zk_loop_step::kDropped; };
  // Waits in slices so that a wait under way when the process begins to exit is bounded too: a
  // loop stuck in a handler must not hold the exit up (a global manager closing its devices).
  const auto slice = std::chrono::milliseconds(100);
  std::chrono::milliseconds exiting_for(0);
  while (!step->cv.wait_for(lk, slice, settled)) {
    if (!zk_executor::zkexecutor_context::ProcessExiting()) continue;
    exiting_for += slice;
    if (exiting_for < zk_executor::zkexecutor_context::kExitWait) continue;
    if (step->state == detail::zk_loop_step::kRunning) {
      // Stuck inside the step itself: it cannot be taken back, so it is left to the loop.
      lk.unlock();
      ZK_LOGE("%s loop still busy at exit: step left running", c.m_name.c_str());
      return false;
    }
    step->state = detail::zk_loop_step::kDropped;  // the loop skips it should it ever come back
    lk.unlock();
    ZK_LOGE("%s loop still busy at exit: step run here", c.m_name.c_str());
    step->fn();
    return false;
  }
  if (step->state == detail::zk_loop_step::kDone) return true;
  lk.unlock();
  step->fn();
  return false;
}

}  // namespace osal
}  // namespace zk
