#include "zk/osal/zk_executor.h"

#include <pthread.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "osal/zk_executor_context.h"
#include "log/zk_log_link.h"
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

// Timer ids are logged with %u: the low 32 bits of the record's address.
unsigned int id_value(const void* timerId) {
  return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(timerId));
}

const char* checked_name(const char* name) {
  if (name == nullptr) throw std::logic_error("zk_executor: null name");
  return name;
}

// Linux names threads with at most 15 characters and rejects longer names outright.
const size_t kMaxThreadName = 15;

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

void zk_executor::zkexecutor_context::ShutGate() {
  m_gate_shut.store(true);
  while (m_posting.load() != 0) std::this_thread::yield();
  m_loop_running.store(false);
  // Handlers are destroyed, not run: a destroyed handler calls no application callback, and a
  // chain of Invoke calls that keeps posting itself cannot keep this step from ending.
  m_io.shutdown();
}

void zk_executor::zkexecutor_context::QuitCall() {
  m_signals.reset();
  m_timers.clear();
  m_work.reset();
  m_io.stop();
}

// Timer waits capture this state by raw pointer: the io context is a member, so no completion can
// run once the state is being destroyed (the io context discards pending handlers unrun). The
// same holds for the records: they live in the map or the free queue until the quit call or the
// state's end, after which no completion runs, so a completion may read its record directly.
void zk_executor::zkexecutor_context::ArmWait(t_zk_timer& rec, const void* timerId) {
  const unsigned int start = rec.m_starts;
  rec.m_timer->m_timer.async_wait(
      [this, timerId, start](const std::error_code& ec) { TimerHandler(ec, timerId, start); });
}

void zk_executor::zkexecutor_context::Release(timer_map::iterator it) {
  ++it->second->m_starts;  // whatever is still pending for this record belongs to a finished start
  m_free_timers.push_back(m_timers.extract(it));
}

const void* zk_executor::zkexecutor_context::StartTimer(void* user, unsigned short interval, bool repeat) {
  t_zk_timer* rec = nullptr;
  if (m_free_timers.empty()) {
    std::unique_ptr<t_zk_timer> fresh(new t_zk_timer(m_io));
    rec = fresh.get();
    m_timers[rec] = std::move(fresh);
  } else {
    timer_map::node_type node = std::move(m_free_timers.front());
    m_free_timers.pop_front();
    rec = node.mapped().get();
    // Keyed by the record's address already; an entry under that key cannot exist.
    m_timers.insert(std::move(node));
  }
  const void* timerId = rec;
  rec->Setup(user, interval, repeat);
  ArmWait(*rec, timerId);
  return timerId;
}

void zk_executor::zkexecutor_context::StopTimer(const void* timerId) {
  auto it = m_timers.find(timerId);
  if (it == m_timers.end()) {
    ZK_LOGE("timerId %u not found", id_value(timerId));
    return;
  }
  it->second->m_timer->m_timer.cancel();
  Release(it);
}

bool zk_executor::zkexecutor_context::IsTimerRepeat(const void* timerId) {
  auto it = m_timers.find(timerId);
  if (it == m_timers.end()) {
    ZK_LOGE("timerId %u not found", id_value(timerId));
    return false;
  }
  return it->second->m_repeat;
}

void zk_executor::zkexecutor_context::TimerHandler(const std::error_code& ec, const void* timerId,
                                                   unsigned int start) {
  // The id is the record's address (handed out by StartTimer only).
  t_zk_timer* rec = static_cast<t_zk_timer*>(const_cast<void*>(timerId));
  // The start count moves on with every start and every release, so a mismatch means the timer
  // this wait was armed for is gone (stopped, ended, or its record handed to a newer timer):
  // exactly the "not registered" case, and the newer timer is left alone.
  if (rec->m_starts != start) {
    ZK_LOGE("timerId %u not found", id_value(timerId));
    return;
  }
  if (ec) {
    Release(m_timers.find(timerId));
    ZK_LOGE("timerId %u %d %s %s", id_value(timerId), ec.value(), ec.category().name(), ec.message().c_str());
    return;
  }
  m_owner->OnTimer(timerId, rec->m_user);
  // The callback may have stopped or restarted timers.
  if (rec->m_starts != start) return;
  if (rec->m_repeat) {
    rec->ReSchedule();
    ArmWait(*rec, timerId);
  } else {
    Release(m_timers.find(timerId));
  }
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
  const bool has_thread = ctx->m_has_thread.load();
  if (t_loop_ctx == ctx) {
    // Released on the loop thread itself: the loop cannot be joined from here and its io context
    // may be running this very call, so hand the state to ThreadProc, which frees it on the way out.
    if (has_thread && ctx->m_thread->joinable()) {
      ZK_LOGE("%s released on its own thread, thread detached", ctx->m_name.c_str());
      ctx->m_thread->detach();
    }
    ctx->m_owner_gone.store(true);
    ctx->m_io.stop();
    t_orphan_ctx = m_ctx.release();
    return;
  }
  if (has_thread) {
    bool ended = false;
    {
      std::lock_guard<std::mutex> lk(ctx->m_hold_mu);
      ended = ctx->m_loop_ended;
    }
    if (!ended) {
      // Never quit: stop the loop rather than let the thread object end the process. The derived
      // part is already gone, so the loop calls no more hooks.
      ZK_LOGE("%s destroyed while its loop runs, stopping and joining", ctx->m_name.c_str());
      ctx->m_owner_gone.store(true);
      ctx->m_io.stop();
    }
    std::call_once(ctx->m_join_once, [ctx] {
      if (ctx->m_thread->joinable()) ctx->m_thread->join();
    });
  }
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
    ctx->m_ready.store(true);
    ThreadProc();  // may have released the executor: touch nothing after it
    return;
  }
  try {
    ctx->m_thread.reset(new std::thread(&zk_executor::ThreadProc, this));
  } catch (const std::exception& e) {
    ZK_LOGE("exception %s", e.what());
    ctx->ShutGate();
    std::shared_ptr<zk_executor> hold;
    std::lock_guard<std::mutex> lk(ctx->m_hold_mu);
    ctx->m_loop_ended = true;
    hold = std::move(ctx->m_self_hold);  // released after the lock, while the caller still holds one
    return;
  }
  ctx->m_native.store(ctx->m_thread->native_handle());
  ctx->m_has_thread.store(true);
  ctx->WaitForReady();
}

void zk_executor::ThreadProc() {
  // Works through ctx only: a handler may release the executor while the loop runs (see the
  // destructor), after which this object is gone but ctx stays until the end of this function.
  zkexecutor_context* const ctx = m_ctx.get();
  zkexecutor_context* const outer = t_loop_ctx;
  t_loop_ctx = ctx;
  ctx->Start();

  bool start_ok = false;
  try {
    start_ok = OnThreadStart();
  } catch (const std::exception& e) {
    ZK_LOGE("thread exception %s", e.what());
  } catch (...) {
    ZK_LOGE("thread exception %s", "unknown exception");
  }
  // A skipped loop is a stopped one: nothing queued will run (the watchdog skips it too).
  if (!start_ok) ctx->m_io.stop();
  if (start_ok) {
    for (;;) {
      bool returned = false;
      try {
        // run() throws std::system_error itself when the reactor fails.
        ctx->m_io.run();
        returned = true;
      } catch (const std::exception& e) {
        ZK_LOGE("thread exception %s", e.what());
      } catch (...) {
        ZK_LOGE("thread exception %s", "unknown exception");
      }
      if (returned || ctx->m_io.stopped()) break;
    }
    if (!ctx->m_owner_gone.load()) {
      try {
        OnThreadExit();
      } catch (const std::exception& e) {
        ZK_LOGE("thread exception %s", e.what());
      } catch (...) {
        ZK_LOGE("thread exception %s", "unknown exception");
      }
    }
  }
  ZK_LOGW("Threadname: %s, ThreadId: %d edned", ctx->m_name.c_str(), ctx->m_thread_id.load());
  ctx->ShutGate();

  std::shared_ptr<zk_executor> hold;
  {
    std::lock_guard<std::mutex> lk(ctx->m_hold_mu);
    ctx->m_loop_ended = true;
    hold = std::move(ctx->m_self_hold);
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
    // One quit call is enough; a second one would sit unrun in the stopped queue, holding the
    // executor that owns that queue, and so never be freed.
    if (ctx->m_quit_posted || ctx->m_loop_ended) return;
    ctx->m_quit_posted = true;
    if (ctx->m_run_started) ctx->m_self_hold = std::move(self);
  }
  ctx->Post([ctx] { ctx->QuitCall(); });
}

void zk_executor::Join() {
  zkexecutor_context* const ctx = m_ctx.get();
  if (ctx->m_blocking || !ctx->m_has_thread.load() || IsThisThread()) return;
  std::call_once(ctx->m_join_once, [ctx] {
    if (ctx->m_thread->joinable()) ctx->m_thread->join();
  });
}

bool zk_executor::IsStoped() const { return m_ctx->m_io.stopped(); }

bool zk_executor::IsThisThread() const {
  if (m_ctx->m_blocking) return true;
  if (!m_ctx->m_has_thread.load()) return false;
  return pthread_equal(pthread_self(), m_ctx->m_native.load()) != 0;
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

const void* zk_executor::StartTimer(void* user, unsigned short interval, bool repeat) {
  if (!IsThisThread()) {
    ZK_LOGE("StartTimer MUST be called by this-thread");
    return nullptr;
  }
  return m_ctx->StartTimer(user, interval, repeat);
}

void zk_executor::StopTimer(const void* timerId) {
  zkexecutor_context* const ctx = m_ctx.get();
  ctx->Post([ctx, timerId] { ctx->StopTimer(timerId); });
}

bool zk_executor::IsTimerRepeat(const void* timerId) {
  if (!IsThisThread()) {
    ZK_LOGE("StartTimer MUST be called by this-thread");
    return false;
  }
  return m_ctx->IsTimerRepeat(timerId);
}

void zk_executor::X_Sleep(unsigned int ms) { sleep_ms(ms); }

void zk_executor::X_USleep(unsigned int us) { sleep_us(us); }

}  // namespace osal
}  // namespace zk
