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
// stuck in is left to it (ERROR line). A loop's thread that waits here for another loop runs,
// meanwhile, the steps other loops' threads wait for on its own loop, so loops that close each
// other's devices from their callbacks serve each other. Never call it while holding a lock that
// the loop's handlers take.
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

// Runs a step that is still queued (once: whoever comes first, the queued handler or the loop's
// own thread serving steps while it waits) and marks it done, also when it throws (the loop logs
// it): the waiter must not wait for ever.
inline void zk_run_queued_step(zk_loop_step& s) {
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.state != zk_loop_step::kQueued) return;
    s.state = zk_loop_step::kRunning;
  }
  struct done {
    zk_loop_step& s;
    ~done() {
      std::lock_guard<std::mutex> lk(s.mu);
      s.state = zk_loop_step::kDone;
      s.cv.notify_all();
    }
  } mark{s};
  s.fn();
}

// While a loop's thread waits for another loop: runs the steps other loops' threads wait for on
// this one (see zkexecutor_context::m_steps).
inline void zk_serve_waiting_steps(zk_executor::zkexecutor_context& own) {
  std::vector<std::shared_ptr<zk_loop_step>> steps;
  {
    std::lock_guard<std::mutex> lk(own.m_steps_mu);
    steps = own.m_steps;
  }
  for (const auto& s : steps) zk_run_queued_step(*s);
}

// Lists a step on the loop it waits for, and takes it off again, for a waiter that is itself a
// loop's thread; wakes that loop's thread if it waits for another loop meanwhile.
class zk_listed_step {
 public:
  zk_listed_step(zk_executor::zkexecutor_context& target, std::shared_ptr<zk_loop_step> step)
      : m_target(target), m_step(std::move(step)) {
    std::shared_ptr<zk_loop_step> waiting;
    {
      std::lock_guard<std::mutex> lk(m_target.m_steps_mu);
      m_target.m_steps.push_back(m_step);
      m_target.m_steps_gen.fetch_add(1);
      waiting = m_target.m_waiting_for;
    }
    if (waiting) {
      // Taken after the count moved: a waiter that missed the new count is not yet waiting and
      // holds this lock until it is, so the notification cannot fall between the two.
      std::lock_guard<std::mutex> lk(waiting->mu);
      waiting->cv.notify_all();
    }
  }
  ~zk_listed_step() {
    std::lock_guard<std::mutex> lk(m_target.m_steps_mu);
    auto& v = m_target.m_steps;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (*it == m_step) {
        v.erase(it);
        break;
      }
    }
  }
  zk_listed_step(const zk_listed_step&) = delete;
  zk_listed_step& operator=(const zk_listed_step&) = delete;

 private:
  zk_executor::zkexecutor_context& m_target;
  std::shared_ptr<zk_loop_step> m_step;
};

// Marks the calling loop's thread as waiting for step, for the length of the wait (a step it
// serves meanwhile may wait for a third loop: the outer mark comes back afterwards).
class zk_waiting_mark {
 public:
  zk_waiting_mark(zk_executor::zkexecutor_context& own, std::shared_ptr<zk_loop_step> step) : m_own(own) {
    std::lock_guard<std::mutex> lk(m_own.m_steps_mu);
    m_outer = std::move(m_own.m_waiting_for);
    m_own.m_waiting_for = std::move(step);
  }
  ~zk_waiting_mark() {
    std::lock_guard<std::mutex> lk(m_own.m_steps_mu);
    m_own.m_waiting_for = std::move(m_outer);
  }
  zk_waiting_mark(const zk_waiting_mark&) = delete;
  zk_waiting_mark& operator=(const zk_waiting_mark&) = delete;

 private:
  zk_executor::zkexecutor_context& m_own;
  std::shared_ptr<zk_loop_step> m_outer;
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
  void operator()() { zk_run_queued_step(*m_step); }

 private:
  std::shared_ptr<zk_loop_step> m_step;
};

}  // namespace detail

// Returns true when the step ran on the loop thread, false when it ran here.
inline bool zk_run_on_loop(zk_executor& ex, std::function<void()> fn) {
  zk_executor::zkexecutor_context& c = zk_executor_access::ctx(ex);
  if (c.OnLoopThread() || !c.m_loop_running.load() || c.GateShut()) {
    if (!c.OnLoopThread()) c.WaitShutDone();
    fn();
    return false;
  }
  auto step = std::make_shared<detail::zk_loop_step>();
  step->fn = std::move(fn);
  // A loop's thread that waits here is listed on the target, and serves its own loop's listed
  // steps while it waits: see zkexecutor_context::m_steps.
  zk_executor::zkexecutor_context* const own = zk_executor::zkexecutor_context::CurrentLoop();
  std::unique_ptr<detail::zk_listed_step> listed;
  std::unique_ptr<detail::zk_waiting_mark> waiting;
  if (own) {
    waiting.reset(new detail::zk_waiting_mark(*own, step));
    listed.reset(new detail::zk_listed_step(c, step));
  }
  if (!c.Post(detail::zk_loop_step_ticket(step))) {
    c.WaitShutDone();
    detail::zk_run_queued_step(*step);
    return false;
  }
  unsigned served = own ? own->m_steps_gen.load() : 0;
  if (own) detail::zk_serve_waiting_steps(*own);
  std::unique_lock<std::mutex> lk(step->mu);
  const auto settled = [&] { return step->state == detail::zk_loop_step::kDone || step->state == detail::zk_loop_step::kDropped; };
  const auto woken = [&] { return settled() || (own && own->m_steps_gen.load() != served); };
  // Waits in slices so that a wait under way when the process begins to exit is bounded too: a
  // loop stuck in a handler must not hold the exit up (a global manager closing its devices).
  const auto slice = std::chrono::milliseconds(100);
  std::chrono::milliseconds exiting_for(0);
  for (;;) {
    const bool up = step->cv.wait_for(lk, slice, woken);
    if (settled()) break;
    if (up) {
      served = own->m_steps_gen.load();
      lk.unlock();
      detail::zk_serve_waiting_steps(*own);
      lk.lock();
      continue;
    }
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
  c.WaitShutDone();
  step->fn();
  return false;
}

}  // namespace osal
}  // namespace zk
