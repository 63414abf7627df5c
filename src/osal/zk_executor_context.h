// Library-internal: the private state of a zk_executor (its io context, loop thread, signal set,
// timer tables and start/stop flags). Included by library code that needs more than the public
// accessors, such as the signal hooks and the watchdog.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "osal/t_zk_timer_ctx.h"
#include "osal/zk_backoff.h"
#include "zk/osal/t_zk_timer.h"
#include "zk/osal/zk_executor.h"

namespace zk {
namespace osal {

namespace detail {
struct zk_loop_step;
}

// The loop's io context, with the teardown step asio keeps protected: shutdown() destroys every
// handler still queued or pending, unrun, which breaks the device -> record -> executor -> handler
// cycles that would otherwise outlive the loop.
class zk_loop_io : public ::asio::io_context {
 public:
  using ::asio::io_context::shutdown;
};

class zk_executor::zkexecutor_context {
 public:
  zkexecutor_context(const char* name, bool blocking, zk_executor* owner);
  ~zkexecutor_context();
  zkexecutor_context(const zkexecutor_context&) = delete;
  zkexecutor_context& operator=(const zkexecutor_context&) = delete;

  // On the new loop thread: waits for the ready flag, names the thread, records its id.
  void Start();
  // On the thread that called Run: sets the ready flag, releasing Start.
  void WaitForReady();

  // Timer tables (zk_executor_timer.cpp). Loop thread only.
  const void* StartTimer(void* user, unsigned short interval, bool repeat);
  void StopTimer(const void* timerId);
  bool IsTimerRepeat(const void* timerId);
  // Completion of a timer wait; start is the record's start count when the wait was armed.
  void TimerHandler(const std::error_code& ec, const void* timerId, unsigned int start);

  // Signal hooks: the first one creates the signal set and arms its wait.
  int HookSignal(int signo);
  int HookSignal(const std::vector<int>& signos);

  // Body of the quit call, on the loop thread: drops the signal set and active timers, releases
  // the work guard and stops the io context.
  void QuitCall();

  // A strong reference to the owner for the length of one hook call (OnTimer, OnThreadStart,
  // OnThreadExit, OnSignal, OnDeadLocked): empty once the owner's last reference has gone, that
  // is from the moment its derived part may be destroyed, so no hook ever reaches a half-destroyed
  // owner. Skip the hook when it is empty. Releasing the reference may run the owner's destructor
  // on the calling thread; touch only this state afterwards. An owner that is not held by a
  // std::shared_ptr at all is handed out without a reference (it manages its own lifetime).
  // Any thread, as long as the owner's destructor has not finished (the loop thread, and the
  // watchdog while the executor is in its watch set).
  std::shared_ptr<zk_executor> HoldOwner();
  // HoldOwner for the loop thread, which calls it for every timer expiry: once the owner has been
  // seen held by a std::shared_ptr, its control block is kept (a weak reference) and a hold is
  // one lock of it, without the state lock. The destructor of such an owner only runs once that
  // lock can no longer succeed, so the answer is the same as HoldOwner's.
  std::shared_ptr<zk_executor> HoldOwnerOnLoop();

  // The loop gate. Posts enter only while the loop can still run them; once the loop has ended the
  // gate is shut and whatever is queued is destroyed unrun. Post returns false (and leaves fn to
  // the caller, who destroys it) when the gate is shut.
  template <typename F>
  bool Post(F&& fn) {
    // One word holds the shut bit and the posts in progress. A post counted before ShutGate sets
    // the bit is waited for, so its handler is queued before the queue is torn down; a post
    // counted after it sees the bit and backs out. The plain load first keeps refused posts from
    // touching the count at all, so a stream of them cannot hold ShutGate up.
    if (m_gate.load(std::memory_order_relaxed) & kGateShut) return false;
    if (m_gate.fetch_add(1) & kGateShut) {
      m_gate.fetch_sub(1, std::memory_order_release);
      return false;
    }
    struct leave {
      std::atomic<unsigned>& gate;
      ~leave() { gate.fetch_sub(1, std::memory_order_release); }
    } in_post{m_gate};  // also when post throws (allocation)
    ::asio::post(m_io, std::forward<F>(fn));
    return true;
  }
  bool GateShut() const { return (m_gate.load() & kGateShut) != 0; }
  // True on the thread running this loop (inside ThreadProc), in thread and blocking mode alike.
  bool OnLoopThread() const;
  // The loop whose thread is calling (null on any other thread).
  static zkexecutor_context* CurrentLoop();
  // True once the process has begun to exit (noticed by an exit handler Run registers). Waits for
  // a loop are then bounded by kExitWait, so a loop stuck in a handler cannot hold the exit up.
  static bool ProcessExiting();
  static constexpr std::chrono::milliseconds kExitWait{2000};

  // Once the loop has ended (or will never run): shuts the gate, waits out posts in progress,
  // stops the io context and destroys every queued or pending handler unrun. Called by the thread
  // that ran the loop, by Run when no thread could be started, and by the destructor of an
  // executor that never ran.
  void ShutGate();

  std::string m_name;
  zk_loop_io m_io;
  std::unique_ptr<std::thread> m_thread;
  // Created by the first signal hook; destroyed by the quit call or with the state.
  std::unique_ptr<::asio::signal_set> m_signals;
  zk_executor* m_owner;
  using timer_map = std::map<const void*, std::unique_ptr<t_zk_timer>>;
  timer_map m_timers;
  // Free records stay in their map nodes (key = their address), so reuse allocates nothing.
  std::deque<timer_map::node_type> m_free_timers;
  bool m_blocking;
  std::atomic<bool> m_quit_requested{false};
  std::atomic<bool> m_ready{false};
  ::asio::executor_work_guard<::asio::io_context::executor_type> m_work;
  std::atomic<int> m_thread_id{0};

  // Owner-rule bookkeeping.
  std::atomic<bool> m_run_called{false};
  // Set by Run once the thread object exists (before the ready flag), never cleared.
  std::atomic<bool> m_has_thread{false};
  std::once_flag m_join_once;

  // The state lock. It guards the start/stop bookkeeping below, which Run and Quit (any thread),
  // the destructor (any thread, or the loop thread) and the loop thread at its end read and write
  // together, and it is taken around the reference HoldOwner draws.
  // Held only for a few plain reads and writes. Never, while holding it: call a hook or any
  // application code, post to or run the io context, wait for the loop or join its thread, log,
  // or release a std::shared_ptr to the executor (the last one runs the destructor, which takes
  // this lock again). The one wait under it is the destructor's bounded wait at process exit on
  // m_ended_cv, which releases it while waiting.
  std::mutex m_hold_mu;
  std::condition_variable m_ended_cv;  // signalled (under m_hold_mu) when m_loop_ended is set
  // Quit parks a reference to the executor here once Run has been called; the loop thread drops
  // it as its very last step, so the executor outlives the loop however its owners release it.
  std::shared_ptr<zk_executor> m_self_hold;
  bool m_run_started = false;  // Run has been called
  bool m_quit_posted = false;  // the one quit call has been queued
  bool m_loop_ended = false;   // the loop thread has shut the gate (or no thread could start)
  // Set by the destructor as its first step on the state (written under m_hold_mu; read without
  // it only as a hint): from then on no hook is called. HoldOwner is the exact check.
  std::atomic<bool> m_owner_gone{false};
  // The owner's control block once HoldOwnerOnLoop has seen one (loop thread only).
  std::weak_ptr<zk_executor> m_loop_owner;
  bool m_loop_owner_known = false;

  // True from Run until the gate is shut: a loop runs, or is about to, and owns the io context.
  std::atomic<bool> m_loop_running{false};
  std::atomic<bool> m_gate_done{false};
  void WaitShutDone() const {
    for (zk_backoff backoff; GateShut() && !m_gate_done.load();) backoff.Pause();
  }

  // Steps that other loops' threads wait for on this loop (zk_run_on_loop), besides their queued
  // handlers. While this loop's own thread waits in zk_run_on_loop for another loop, it runs
  // these: two loops whose callbacks close each other's devices at the same moment then serve
  // each other instead of waiting for each other for ever. Each entry is added and removed by the
  // thread that waits for it. m_steps_gen counts additions, so a waiter sees new ones without
  // taking m_steps_mu under its own step's lock. Lock order: a step's mutex is never held while
  // m_steps_mu is taken, and m_steps_mu never while a step's mutex is taken.
  std::mutex m_steps_mu;
  std::vector<std::shared_ptr<detail::zk_loop_step>> m_steps;
  std::shared_ptr<detail::zk_loop_step> m_waiting_for;  // the step this loop's thread waits for
  std::atomic<unsigned> m_steps_gen{0};

 private:
  static constexpr unsigned kGateShut = 1u << 31;
  // kGateShut | number of posts in progress.
  std::atomic<unsigned> m_gate{0};

  void ArmWait(t_zk_timer& rec, const void* timerId);
  // Moves an active record to the back of the free queue; its pending completions become stale.
  void Release(timer_map::iterator it);
};

}  // namespace osal
}  // namespace zk
