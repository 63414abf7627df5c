// Library-internal: the private state of a zk_executor (its io context, loop thread, signal set,
// timer tables and start/stop flags). Included by library code that needs more than the public
// accessors, such as the signal hooks and the watchdog.
#pragma once

#include <pthread.h>

#include <asio.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "osal/t_zk_timer_ctx.h"
#include "zk/osal/t_zk_timer.h"
#include "zk/osal/zk_executor.h"

namespace zk {
namespace osal {

// The loop's io context, with the teardown step asio keeps protected: shutdown() destroys every
// handler still queued or pending, unrun, which breaks the device -> record -> executor -> handler
// cycles that would otherwise outlive the loop.
class zk_loop_io : public asio::io_context {
 public:
  using asio::io_context::shutdown;
};

class zk_executor::zkexecutor_context {
 public:
  zkexecutor_context(const char* name, bool blocking, zk_executor* owner);
  virtual ~zkexecutor_context();
  zkexecutor_context(const zkexecutor_context&) = delete;
  zkexecutor_context& operator=(const zkexecutor_context&) = delete;

  // On the new loop thread: waits for the ready flag, names the thread, records its id.
  void Start();
  // On the thread that called Run: sets the ready flag, releasing Start.
  void WaitForReady();

  // Loop thread only.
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

  // The loop gate. Posts enter only while the loop can still run them; once the loop has ended the
  // gate is shut and whatever is queued is destroyed unrun. Post returns false (and leaves fn to
  // the caller, who destroys it) when the gate is shut.
  template <typename F>
  bool Post(F&& fn) {
    // Dekker pairing with ShutGate: a poster that saw the gate open is counted before ShutGate
    // reads the count, so its handler is queued before the queue is torn down.
    m_posting.fetch_add(1);
    if (m_gate_shut.load()) {
      m_posting.fetch_sub(1);
      return false;
    }
    asio::post(m_io, std::forward<F>(fn));
    m_posting.fetch_sub(1);
    return true;
  }
  bool GateShut() const { return m_gate_shut.load(); }
  // True on the thread running this loop (inside ThreadProc), in thread and blocking mode alike.
  bool OnLoopThread() const;
  // On the loop thread once its loop has ended: shuts the gate, waits out posts in progress and
  // destroys every queued or pending handler.
  void ShutGate();

  std::string m_name;
  zk_loop_io m_io;
  std::unique_ptr<std::thread> m_thread;
  // Created by the first signal hook; destroyed by the quit call or with the state.
  std::unique_ptr<asio::signal_set> m_signals;
  zk_executor* m_owner;
  using timer_map = std::map<const void*, std::unique_ptr<t_zk_timer>>;
  timer_map m_timers;
  // Free records stay in their map nodes (key = their address), so reuse allocates nothing.
  std::deque<timer_map::node_type> m_free_timers;
  bool m_blocking;
  std::atomic<bool> m_quit_requested{false};
  std::atomic<bool> m_ready{false};
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  std::atomic<int> m_thread_id{0};

  // Owner-rule bookkeeping.
  std::atomic<bool> m_run_called{false};
  std::atomic<bool> m_has_thread{false};
  std::atomic<pthread_t> m_native{};
  std::once_flag m_join_once;
  // Set when the destructor stopped a loop that was never quit: the loop no longer calls hooks.
  std::atomic<bool> m_owner_gone{false};
  // Quit parks a reference to the executor here; the loop thread drops it as its very last step,
  // so the executor outlives the loop however its owners release it. Guarded by m_hold_mu.
  std::mutex m_hold_mu;
  std::shared_ptr<zk_executor> m_self_hold;
  bool m_run_started = false;
  bool m_quit_posted = false;
  bool m_loop_ended = false;
  // True from the start of the loop thread's body until the gate is shut.
  std::atomic<bool> m_loop_running{false};

  std::atomic<int> m_posting{0};
  std::atomic<bool> m_gate_shut{false};

 private:
  void ArmWait(t_zk_timer& rec, const void* timerId);
  // Moves an active record to the back of the free queue; its pending completions become stale.
  void Release(timer_map::iterator it);
};

}  // namespace osal
}  // namespace zk
