#include "zk/osal/zk_executor.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "log/zk_log_link.h"
#include "osal/zk_alt_stack.h"
#include "osal/zk_callback_guard.h"
#include "osal/zk_executor_context.h"
#include "osal/zk_executor_dbg_link.h"
#include "zk/log/zk_log.h"
#include "zk/osal/zk_osal_utils.h"

namespace zk {
namespace osal {
namespace {

// The state whose loop the calling thread is running inside ThreadProc, and the state a destructor
// running on that same thread left behind for ThreadProc to free once the loop has unwound.
thread_local zk_executor::zkexecutor_context* t_loop_ctx = nullptr;
thread_local zk_executor::zkexecutor_context* t_orphan_ctx = nullptr;

const char* checked_name(const char* name) {
  if (name == nullptr) throw std::logic_error("zk_executor: null name");
  return name;
}

// Linux names threads with at most 15 characters and rejects longer names outright.
const size_t kMaxThreadName = 15;

// ---- process exit ----
// A destructor that runs while the process exits must not wait for ever for a loop that is stuck
// in a handler. Exit is noticed by an exit handler that Run registers: handlers run in reverse
// order of registration, so it runs before the destructors of the statics that were set up before
// that Run, which covers executors held by globals. Capped so that a process creating executors
// without end does not grow its exit list without end.
std::atomic<bool> g_exiting{false};
std::atomic<int> g_exit_hooks{0};
const int kMaxExitHooks = 64;
void note_exit() { g_exiting.store(true); }

// States abandoned to a loop thread that never came back at exit: still in use by that thread, so
// never freed. Kept reachable for leak checkers; never destroyed.
void keep_abandoned(zk_executor::zkexecutor_context* ctx) {
  static std::mutex* mu = new std::mutex;
  static std::vector<zk_executor::zkexecutor_context*>* kept = new std::vector<zk_executor::zkexecutor_context*>;
  std::lock_guard<std::mutex> lk(*mu);
  kept->push_back(ctx);
}

}  // namespace

// ---- private state ----

zk_executor::zkexecutor_context::zkexecutor_context(const char* name, bool blocking, zk_executor* owner)
    : m_name(checked_name(name)), m_owner(owner), m_blocking(blocking), m_work(asio::make_work_guard(m_io)) {}

zk_executor::zkexecutor_context::~zkexecutor_context() = default;

void zk_executor::zkexecutor_context::Start() {
  while (!m_ready.load()) zk_executor::X_Sleep(10);
  const std::string thread_name = m_name.substr(0, kMaxThreadName);
  (void)pthread_setname_np(pthread_self(), thread_name.c_str());
  zk_log::link::thread_renamed();  // a blocking Run renames a thread that may have logged already
  m_thread_id.store(get_current_thread_id());
  ZK_LOGW("Threadname: %s, ThreadId: %d started", m_name.c_str(), m_thread_id.load());
}

void zk_executor::zkexecutor_context::WaitForReady() { m_ready.store(true); }

bool zk_executor::zkexecutor_context::OnLoopThread() const { return t_loop_ctx == this; }

zk_executor::zkexecutor_context* zk_executor::zkexecutor_context::CurrentLoop() { return t_loop_ctx; }

bool zk_executor::zkexecutor_context::ProcessExiting() { return g_exiting.load(); }

std::shared_ptr<zk_executor> zk_executor::zkexecutor_context::HoldOwner() {
  std::lock_guard<std::mutex> lk(m_hold_mu);
  if (m_owner_gone.load()) return nullptr;
  const std::weak_ptr<zk_executor> weak = m_owner->weak_from_this();
  const std::weak_ptr<zk_executor> none;
  // No control block at all: never owned by a std::shared_ptr.
  if (!weak.owner_before(none) && !none.owner_before(weak)) return std::shared_ptr<zk_executor>(std::shared_ptr<zk_executor>(), m_owner);
  return weak.lock();
}

std::shared_ptr<zk_executor> zk_executor::zkexecutor_context::HoldOwnerOnLoop() {
  if (m_loop_owner_known) return m_loop_owner.lock();
  std::shared_ptr<zk_executor> owner = HoldOwner();
  // A hold without a count is an owner that no std::shared_ptr holds (yet): asked again next time.
  if (owner.use_count() > 0) {
    m_loop_owner = owner;
    m_loop_owner_known = true;
  }
  return owner;
}

void zk_executor::zkexecutor_context::ShutGate() {
  m_gate.fetch_or(kGateShut);
  for (zk_backoff backoff; (m_gate.load(std::memory_order_acquire) & ~kGateShut) != 0;) backoff.Pause();
  m_io.stop();
  // Handlers are destroyed, not run: a destroyed handler calls no application callback, and a
  // chain of Invoke calls that keeps posting itself cannot keep this step from ending.
  m_io.shutdown();
  m_loop_running.store(false);
  m_gate_done.store(true);
}

void zk_executor::zkexecutor_context::QuitCall() {
  m_signals.reset();
  m_timers.clear();
  m_work.reset();
  m_io.stop();
}

// ---- executor ----

zk_executor::zk_executor(const char* name, bool blocking)
    : zk_base(nullptr), m_ctx(new zkexecutor_context(name, blocking, this)) {
  dbg_link::executor_created(this);
}

zk_executor::~zk_executor() {
  dbg_link::executor_destroyed(this);
  zkexecutor_context* const ctx = m_ctx.get();
  if (!ctx->m_quit_requested.load()) ZK_LOGW("YOU MUST CALL QUIT");
  bool ended = false;
  {
    std::lock_guard<std::mutex> lk(ctx->m_hold_mu);
    ctx->m_owner_gone.store(true);  // the loop calls no hook from here on
    ended = ctx->m_loop_ended;
  }
  const bool has_thread = ctx->m_has_thread.load();
  if (ctx->OnLoopThread()) {
    // On the loop thread itself: the loop cannot be joined from here and its io context may be
    // running this very call, so hand the state to ThreadProc, which frees it on the way out.
    // With the gate shut the loop has ended and only its last steps remain (the usual end of a
    // Quit without Join); otherwise a handler released the last reference while the loop runs.
    if (has_thread && ctx->m_thread->joinable()) {
      if (!ctx->GateShut()) ZK_LOGE("%s released on its own thread, thread detached", ctx->m_name.c_str());
      ctx->m_thread->detach();
    }
    ctx->m_io.stop();
    t_orphan_ctx = m_ctx.release();
    return;
  }
  if (has_thread) {
    if (!ended) {
      // Never quit: stop the loop rather than let the thread object end the process. The owner's
      // derived part is already gone, so the loop calls no more hooks.
      ZK_LOGE("%s destroyed while its loop runs, stopping and joining", ctx->m_name.c_str());
      ctx->m_io.stop();
      if (g_exiting.load()) {
        std::unique_lock<std::mutex> lk(ctx->m_hold_mu);
        if (!ctx->m_ended_cv.wait_for(lk, zkexecutor_context::kExitWait, [ctx] { return ctx->m_loop_ended; })) {
          lk.unlock();
          // A handler does not return: joining would hold the exit up for ever. The thread still
          // uses the state, so it is left allocated rather than freed under it.
          ZK_LOGE("%s loop still busy at exit: thread detached, its state abandoned", ctx->m_name.c_str());
          ctx->m_thread->detach();
          keep_abandoned(m_ctx.release());
          return;
        }
      }
    }
    std::call_once(ctx->m_join_once, [ctx] {
      if (ctx->m_thread->joinable()) ctx->m_thread->join();
    });
  }
  // Never ran: what was queued for it goes now, with the gate shut, so that nothing the handlers
  // release in their destructors can post into a queue being torn down.
  if (!ctx->GateShut()) ctx->ShutGate();
}

int zk_executor::OnSignal(int) { return 0; }

void zk_executor::OnThreadExit() {}

bool zk_executor::OnException(const std::exception&) { return true; }

int zk_executor::OnDeadLocked(int) { return 0; }

void zk_executor::Run() {
  zkexecutor_context* const ctx = m_ctx.get();
  if (ctx->m_run_called.exchange(true)) {
    ZK_LOGE("%s: Run MUST be called only once", ctx->m_name.c_str());
    return;
  }
  if (g_exit_hooks.load() < kMaxExitHooks && g_exit_hooks.fetch_add(1) < kMaxExitHooks) (void)std::atexit(note_exit);
  {
    // A Quit before Run queued its call without parking a reference (with no Run the executor
    // must stay free to go); now that the loop will run it, keep the executor until the loop ends.
    std::lock_guard<std::mutex> lk(ctx->m_hold_mu);
    ctx->m_run_started = true;
    if (ctx->m_quit_posted && !ctx->m_self_hold) ctx->m_self_hold = shared_from_this();
  }
  // From here a loop thread owns the io context: work for it is queued, not done by the caller.
  ctx->m_loop_running.store(true);
  if (ctx->m_blocking) {
    // The loop runs on this thread inside this call, so the executor may not end before it
    // returns, whoever drops the other references meanwhile. Empty when not shared-owned.
    const std::shared_ptr<zk_executor> keep = weak_from_this().lock();
    ctx->m_ready.store(true);
    ThreadProc();
    return;  // the executor may end right here, with keep
  }
  try {
    ctx->m_thread.reset(new std::thread(&zk_executor::ThreadProc, this));
  } catch (const std::exception& e) {
    ZK_LOGE("exception %s", e.what());
    // No loop will run: everything queued goes now, and a Quit already made releases its hold.
    ctx->ShutGate();
    std::shared_ptr<zk_executor> hold;
    {
      std::lock_guard<std::mutex> lk(ctx->m_hold_mu);
      ctx->m_loop_ended = true;
      hold = std::move(ctx->m_self_hold);
      ctx->m_ended_cv.notify_all();
    }
    return;  // hold goes here, outside the lock (the caller still has a reference)
  }
  ctx->m_has_thread.store(true);
  ctx->WaitForReady();
}

void zk_executor::ThreadProc() {
  // Works through ctx only: the owner may end while the loop runs (see the destructor), after
  // which this object is gone but ctx stays until the end of this function.
  zkexecutor_context* const ctx = m_ctx.get();
  // A loop thread of our own runs application code that may overflow its stack: the crash
  // handler then needs a stack to run on. A blocking loop on the main thread is the application's
  // main loop and gets one for the rest of the process; on any other thread of the application
  // the signal stack is the application's business (or HookSignal's, on the hooking thread).
  std::optional<zk_alt_stack> alt_stack;
  if (!ctx->m_blocking) {
    alt_stack.emplace();
  } else if (get_current_thread_id() == static_cast<int>(::getpid())) {
    zk_alt_stack::ForCallingThread();
  }
  zkexecutor_context* const outer = t_loop_ctx;
  t_loop_ctx = ctx;
  ctx->Start();

  bool start_ok = false;
  if (std::shared_ptr<zk_executor> owner = ctx->HoldOwner()) {
    zk_guard("ThreadProc", __LINE__, [&] { start_ok = owner->OnThreadStart(); }, "thread exception %s");
  }
  // A skipped loop is a stopped one: nothing queued will run (the watchdog skips it too).
  if (!start_ok) ctx->m_io.stop();
  if (start_ok) {
    for (;;) {
      bool returned = false;
      // run() throws std::system_error itself when the reactor fails.
      zk_guard(
          "ThreadProc", __LINE__,
          [&] {
            ctx->m_io.run();
            returned = true;
          },
          "thread exception %s");
      if (returned || ctx->m_io.stopped()) break;
    }
    if (std::shared_ptr<zk_executor> owner = ctx->HoldOwner()) {
      zk_guard("ThreadProc", __LINE__, [&] { owner->OnThreadExit(); }, "thread exception %s");
    }
  }
  ZK_LOGW("Threadname: %s, ThreadId: %d edned", ctx->m_name.c_str(), ctx->m_thread_id.load());
  ctx->ShutGate();

  std::shared_ptr<zk_executor> hold;
  {
    std::lock_guard<std::mutex> lk(ctx->m_hold_mu);
    ctx->m_loop_ended = true;
    hold = std::move(ctx->m_self_hold);
    ctx->m_ended_cv.notify_all();
  }
  // The last reference may go here, running the destructor on this thread (t_loop_ctx still
  // names ctx, so the destructor leaves ctx to us). From here on neither this nor ctx may be
  // touched unless the destructor handed ctx over.
  hold.reset();
  t_loop_ctx = outer;
  if (t_orphan_ctx == ctx) {
    t_orphan_ctx = nullptr;
    delete ctx;
  }
}

void zk_executor::Quit() {
  zkexecutor_context* const ctx = m_ctx.get();
  ctx->m_quit_requested.store(true);
  if (ctx->m_io.stopped()) return;
  std::shared_ptr<zk_executor> self = shared_from_this();
  {
    std::lock_guard<std::mutex> lk(ctx->m_hold_mu);
    // One quit call is enough; a second one would sit unrun in the stopped queue.
    if (ctx->m_quit_posted || ctx->m_loop_ended) return;
    ctx->m_quit_posted = true;
    if (ctx->m_run_started) ctx->m_self_hold = std::move(self);
  }
  // Refused only when the loop ended meanwhile; it has then taken the parked reference as well.
  ctx->Post([ctx] { ctx->QuitCall(); });
}

void zk_executor::Join() {
  zkexecutor_context* const ctx = m_ctx.get();
  if (ctx->m_blocking || !ctx->m_has_thread.load() || ctx->OnLoopThread()) return;
  std::call_once(ctx->m_join_once, [ctx] {
    if (ctx->m_thread->joinable()) ctx->m_thread->join();
  });
}

bool zk_executor::IsStoped() const { return m_ctx->m_io.stopped(); }

bool zk_executor::IsThisThread() const {
  const zkexecutor_context* const ctx = m_ctx.get();
  if (t_loop_ctx == ctx) return true;  // OnLoopThread, without a call through the library's PLT
  // A blocking executor is set up by whichever thread will run it, so every thread counts as its
  // own while no loop runs (before Run and after it returned); while its loop runs, only the loop
  // thread does, or another thread could touch the timer tables under the running loop.
  return ctx->m_blocking && !ctx->m_loop_running.load();
}

bool zk_executor::IsBlockingMode() { return m_ctx->m_blocking; }

int zk_executor::GetThreadId() const { return m_ctx->m_thread_id.load(); }

const char* zk_executor::GetName() { return m_ctx->m_name.c_str(); }

asio::io_context& zk_executor::GetSysContext() const { return m_ctx->m_io; }

asio::io_context& zk_executor::GetIoContext() { return m_ctx->m_io; }

int zk_executor::Invoke(std::function<int(const zk_mq_msg&)> fn, const zk_mq_msg& msg) {
  if (!fn) {
    ZK_LOGE("Invalid param");
    return -1;
  }
  // After the loop has ended the call is dropped: nothing would ever run it.
  return m_ctx->Post([fn = std::move(fn), msg]() { fn(msg); }) ? 0 : -1;
}

int zk_executor::Invoke(std::function<int(const zk_mq_msg_ex&)> fn, const zk_mq_msg_ex& msg) {
  if (!fn) {
    ZK_LOGE("Invalid param");
    return -1;
  }
  // After the loop has ended the call is dropped: nothing would ever run it.
  return m_ctx->Post([fn = std::move(fn), msg]() { fn(msg); }) ? 0 : -1;
}

void zk_executor::X_Sleep(unsigned int ms) { sleep_ms(ms); }

void zk_executor::X_USleep(unsigned int us) { sleep_us(us); }

}  // namespace osal
}  // namespace zk
