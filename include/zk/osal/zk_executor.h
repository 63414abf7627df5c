// zk_executor: a named event loop (one asio io_context) run by its own thread, or by the thread
// that calls Run in blocking mode. Every Invoke call, timer, signal and device completion bound to
// it runs on that loop thread, one at a time. Always owned by std::shared_ptr: construct through
// std::make_shared of a derived class, Run, Quit, Join, then release the last reference.
//
// What the end of a loop releases: when the loop has ended (after Quit, after OnThreadStart
// returned false, or when the executor is destroyed), every call, completion and timer wait still
// queued or pending is destroyed unrun, and so is whatever it holds (devices, records, the
// executor itself). A destroyed handler calls no application code: no callback, no hook. From then
// on Invoke returns -1 and destroys its call at once, and StopTimer does nothing. Calls queued on
// an executor that is never run wait for it and are destroyed with it, so a call that holds the
// executor keeps a never-run executor alive.
//
// Hooks are called only while the executor is owned: once its last std::shared_ptr is gone no
// hook runs, even if the loop is still busy (releasing it without Quit is logged as an ERROR).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "zk/osal/zk_base.h"
#include "zk/osal/zk_executor_dbg.h"
#include "zk/osal/zk_mq_msg.h"
#include "zk/zk_export.h"

namespace asio {
class io_context;
}

namespace zk {
namespace osal {

class ZK_API zk_executor : public zk_base, public std::enable_shared_from_this<zk_executor> {
 public:
  // Loop state; defined for library code in src/osal/zk_executor_context.h.
  class zkexecutor_context;

  // A null name throws std::logic_error.
  zk_executor(const char* name, bool blocking);
  // Call from any thread but the loop thread, after Quit and Join; after Quit alone is fine too
  // (the loop keeps the executor until it has ended, then lets it go on the loop thread).
  // Breaches are handled without ending the process: a loop still running is stopped and joined
  // (ERROR line); a release inside a handler on the loop thread detaches the thread and frees the
  // state when the loop has unwound (ERROR line). While the process exits, a loop that does not
  // come back within 2 s of being stopped is abandoned (ERROR line): its thread is detached and
  // its state left allocated, so the exit cannot hang on a stuck handler.
  virtual ~zk_executor();
  zk_executor(const zk_executor&) = delete;
  zk_executor& operator=(const zk_executor&) = delete;

  // Hooks, in this order. OnSignal: non-zero means handled; 0 (default) quits the process. Not
  // called any more once the last reference to the executor is gone (it is being destroyed).
  virtual int OnSignal(int signo);
  // On the loop thread once, before the loop; false skips the loop (OnThreadExit is not called).
  virtual bool OnThreadStart() = 0;
  // On the loop thread when the loop has ended.
  virtual void OnThreadExit();
  // Not called by the library; returns true.
  virtual bool OnException(const std::exception& e);
  // On the loop thread when a timer expires: timer id and user pointer of StartTimer.
  virtual void OnTimer(const void* timerId, void* user) = 0;
  // On the watchdog thread: seconds without an answer; see the watchdog for the results.
  virtual int OnDeadLocked(int seconds);

  // Thread mode: starts the loop thread and returns. Blocking mode: runs the loop here and returns
  // when it has ended. Once per executor; a second call logs an ERROR and does nothing.
  void Run();
  // Any thread: the loop stops after everything queued before this call (signal set and active
  // timers are dropped first); what is queued behind it is destroyed unrun. Once Run has been
  // called, the executor keeps itself alive until its loop thread has finished. Throws
  // std::bad_weak_ptr when not owned by a std::shared_ptr.
  void Quit();
  // Any thread: returns when the loop thread has ended; at once in blocking mode, before Run, or
  // on the loop thread itself.
  void Join();
  // True once the quit call has stopped the io context, and once the loop has ended.
  bool IsStoped() const;
  // True on the loop thread while it runs the loop (hooks included); false on every other thread,
  // also after Join. A blocking executor also counts every thread as its own while no loop runs
  // (before Run, after Run returned).
  bool IsThisThread() const;
  bool IsBlockingMode();
  // Kernel thread id of the loop thread; 0 before it started.
  int GetThreadId() const;
  const char* GetName();
  // The executor's io context, for library code that creates asio objects on it.
  ::asio::io_context& GetSysContext() const;
  ::asio::io_context& GetIoContext();

  // Any thread: queue fn with a copy of msg on the loop; never runs inside the call. 0 queued,
  // -1 (ERROR "Invalid param") for an empty function, -1 without a line once the loop has ended
  // (fn is destroyed before Invoke returns). Calls run in posting order.
  int Invoke(std::function<int(const zk_mq_msg&)> fn, const zk_mq_msg& msg);
  int Invoke(std::function<int(const zk_mq_msg_ex&)> fn, const zk_mq_msg_ex& msg);

  // Loop thread only: starts a millisecond timer and returns its id (null off the loop thread).
  // The interval is an unsigned short count of milliseconds, at most 65535 ms: a larger value
  // wraps at the call site (70000 becomes 4464). Ids are record addresses and come back for
  // later timers.
  const void* StartTimer(void* user, unsigned short interval, bool repeat);
  // Any thread: the stop is queued and happens later on the loop thread.
  void StopTimer(const void* timerId);
  // Loop thread only: the timer's repeat flag; false off the loop thread or for an unknown id.
  bool IsTimerRepeat(const void* timerId);

  // Signal hooks: a hooked signal reaches OnSignal on the loop thread; when it returns 0 the
  // executor quits and the process exits with the signal number. signo <= 0 (or an empty list)
  // hooks SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV and SIGTERM. Call before Run or on the loop
  // thread. Returns 0; a signal that cannot be hooked throws std::system_error ("add").
  // A hooked SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT is told apart by its origin. Sent with
  // kill or sigqueue (also by this process): reaches OnSignal as above. Raised by the kernel for a
  // fault, or SIGABRT from abort() or raise() in this process: a crash, which never reaches
  // OnSignal. The lines still queued for the log writer are written (for at most about 500 ms),
  // then one line "zk_crash: signal N (NAME), fault address 0x..., thread "NAME"" (", abort"
  // instead of the address for SIGABRT; ", K log lines not written" added when the bound cut the
  // lines short) on standard error, and the signal gets back the
  // disposition it had before the first hook: by default the process dies by the signal, with a
  // core dump where enabled (a shell sees 128+N); a handler installed earlier, such as a
  // sanitizer's, then reports the fault itself.
  // A stack overflow is such a crash too, on the threads that have an alternate signal stack to
  // run the handler on: every loop thread an executor starts in thread mode (also the watchdog's
  // and a descriptor service's thread) has one of 64 KiB (address space; memory only for the
  // pages a delivered signal touches) for its lifetime; the thread that hooks a crash signal,
  // and the main thread when it runs a blocking executor, get one for the rest of their life.
  // An alternate stack the application or a sanitizer installed is kept, never replaced. Not
  // covered: an overflow on any other thread of the application (one it created, also one that
  // runs a blocking executor) that has no alternate stack of its own (sigaltstack), and on the
  // main thread once exit has begun: the process still dies by SIGSEGV, but without the crash
  // line and the queued lines.
  int HookSignal(int signo) const;
  int HookSignal(const std::vector<int>& signos) const;

  // Any thread: configures the process-wide dead-lock watchdog (zk_executor_dbg.h). Only
  // executors constructed while it is enabled are watched; threshold is in seconds; mode has no
  // effect (OnDeadLocked chooses the action).
  static void SetDeadLockDebugMode(bool enable, DeadLockAbortMode mode, int threshold);

  // The loop body, run by the loop thread (Run calls it).
  void ThreadProc();

  static void X_Sleep(unsigned int ms);
  static void X_USleep(unsigned int us);

 private:
  // Library code reaches the loop gate through this (src/osal/zk_executor_access.h).
  friend struct zk_executor_access;
  std::unique_ptr<zkexecutor_context> m_ctx;
};

}  // namespace osal
}  // namespace zk
