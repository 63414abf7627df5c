#include "zk/osal/zk_executor_dbg.h"

#include <pthread.h>

#include <asio.hpp>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "osal/t_zk_timer_ctx.h"
#include "osal/zk_alt_stack.h"
#include "osal/zk_executor_access.h"
#include "osal/zk_executor_dbg_link.h"
#include "zk/log/zk_log.h"
#include "zk/osal/t_zk_timer.h"
#include "zk/osal/zk_executor.h"

namespace zk {
namespace osal {

struct zk_executor_dbg::zk_executor_dbg_context {
  zk_executor_dbg_context() : m_work(asio::make_work_guard(m_io)), m_timer(m_io) {}

  asio::io_context m_io;
  // Serialises the start of the watchdog thread.
  std::mutex m_thread_mu;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  t_zk_timer m_timer;
  // Watched executors and their seconds without an answer; guarded by watch_mu().
  std::set<zk_executor*> m_watched;
  std::map<zk_executor*, int> m_silence;
  std::shared_ptr<std::thread> m_thread;
  std::atomic<bool> m_enabled{false};
  std::atomic<int> m_threshold{0};
};

// Lets this file's free functions and zk_executor::SetDeadLockDebugMode reach the state.
struct zk_executor_dbg_access {
  static zk_executor_dbg::zk_executor_dbg_context& ctx(zk_executor_dbg& dbg) { return *dbg.m_ctx; }
};

namespace {

const unsigned short kCheckMs = 5000;
const int kCheckSeconds = 5;
// Long enough for the writer to print the line that explains an exit or a reboot.
const unsigned int kExitFlushMs = 500;

// The exit status of a dead lock: the stuck thread's id, whose low byte is what the parent sees;
// a low byte of 0 would read as success, so such an id exits with kDeadLockZeroStatus instead.
const int kDeadLockZeroStatus = 255;
int dead_lock_status(int tid) { return (tid & 0xff) != 0 ? tid : kDeadLockZeroStatus; }

// Guards the watched set, the silence counts and g_instance. A check holds it while it touches
// an executor, so an executor's destructor, which removes it under this lock, is never seen by a
// later step; the check lets it go while application code and slow work run. Recursive because
// the release of an executor on the checking thread removes it there.
// Never destroyed: executors can end after the library's statics are gone.
std::recursive_mutex& watch_mu() {
  static std::recursive_mutex* mu = new std::recursive_mutex;
  return *mu;
}

// The instance as registration sees it (guarded by watch_mu()).
zk_executor_dbg* g_instance = nullptr;
bool g_released = false;
// The watchdog's exit runs the exit handlers on its own thread, which cannot join itself: the
// instance is kept from being destroyed there. A release on that thread for any other reason
// leaves the state behind (g_orphan) instead of destroying an io context from inside its run.
// Volatile: never read, and yet they must stay, so that leak checkers at exit see the objects.
std::shared_ptr<zk_executor_dbg>* volatile g_exit_hold = nullptr;
zk_executor_dbg::zk_executor_dbg_context* volatile g_orphan = nullptr;

// The process-wide instance, released at process exit. The watchdog thread is joined outside the
// lock, as a check in progress needs it to finish.
struct instance_holder {
  std::shared_ptr<zk_executor_dbg> sp;
  ~instance_holder() {
    std::shared_ptr<zk_executor_dbg> last;
    {
      std::lock_guard<std::recursive_mutex> lk(watch_mu());
      g_released = true;
      // Probes still queued may keep the instance a while: no more checks while the process ends.
      if (sp) zk_executor_dbg_access::ctx(*sp).m_enabled.store(false);
      last = std::move(sp);
    }
  }
} s_instance;

}  // namespace

zk_executor_dbg::zk_executor_dbg() : m_ctx(new zk_executor_dbg_context) { m_ctx->m_timer.Setup(this, kCheckMs, false); }

zk_executor_dbg::~zk_executor_dbg() {
  {
    std::lock_guard<std::recursive_mutex> lk(watch_mu());
    if (g_instance == this) g_instance = nullptr;
  }
  zk_executor_dbg_context* const ctx = m_ctx.get();
  ctx->m_work.reset();
  ctx->m_io.stop();
  std::shared_ptr<std::thread> th;
  {
    std::lock_guard<std::mutex> lk(ctx->m_thread_mu);
    th = ctx->m_thread;
  }
  if (th && th->joinable()) {
    if (th->get_id() == std::this_thread::get_id()) {
      th->detach();
      std::lock_guard<std::recursive_mutex> lk(watch_mu());
      g_orphan = m_ctx.release();
      return;
    }
    th->join();
  }
}

void zk_executor_dbg::ThreadProc() {
  (void)pthread_setname_np(pthread_self(), "DaemonThread");
  const zk_alt_stack alt_stack;  // OnDeadLocked is application code (see zk_executor::ThreadProc)
  // Through ctx only: once run returns, this object may be gone.
  zk_executor_dbg_context* const ctx = m_ctx.get();
  for (;;) {
    ctx->m_timer.Setup(this, kCheckMs, false);
    ctx->m_timer.m_timer->m_timer.async_wait([this](const std::error_code& ec) { DbgTimerHandler(ec); });
    try {
      ctx->m_io.run();
      return;
    } catch (const std::exception& e) {
      ZK_LOGE("DebugProc exception %s", e.what());
    } catch (...) {
      ZK_LOGE("DebugProc exception %s", "unknown exception");
    }
  }
}

void zk_executor_dbg::DbgTimerHandler(const std::error_code& ec) {
  // A cancelled wait was replaced by a newer one; running it too would chain two waits that keep
  // cancelling each other.
  if (ec == asio::error::operation_aborted) return;
  // Held for the pass: the watchdog must not end inside its own handler. Empty while the
  // instance is being destroyed on another thread.
  const std::shared_ptr<zk_executor_dbg> self = weak_from_this().lock();
  if (!self) return;
  zk_executor_dbg_context& c = *m_ctx;
  if (c.m_enabled.load()) DoCheck();
  c.m_timer.Setup(this, kCheckMs, false);
  c.m_timer.m_timer->m_timer.async_wait([this](const std::error_code& e) { DbgTimerHandler(e); });
}

void zk_executor_dbg::DoCheck() {
  zk_executor_dbg_context& c = *m_ctx;
  const std::shared_ptr<zk_executor_dbg> self = weak_from_this().lock();
  std::unique_lock<std::recursive_mutex> lk(watch_mu());
  const int threshold = c.m_threshold.load();
  zk_executor* e = nullptr;
  // The next executor is looked up after each step: the lock is let go while OnDeadLocked and
  // the chosen action run, and executors may come and go meanwhile.
  for (auto it = c.m_watched.begin(); it != c.m_watched.end(); it = c.m_watched.upper_bound(e)) {
    e = *it;
    // An executor whose loop has not started yet, has been stopped, or was skipped by its
    // OnThreadStart answers no probe without being stuck. The thread id (set by the loop thread
    // after Run) also orders the end of the executor's construction before the call of its
    // OnDeadLocked.
    if (e->GetThreadId() == 0 || e->IsStoped()) continue;
    const int silence = (c.m_silence[e] += kCheckSeconds);
    if (silence >= threshold) {
      // Called while owned, and without the lock: OnDeadLocked is application code, and the
      // flush, the reboot command and the exit take long. Meanwhile executors are constructed and
      // destroyed freely; this one stays alive through the reference.
      std::shared_ptr<zk_executor> owner = e->weak_from_this().lock();
      if (!owner) continue;  // its last reference is gone: being destroyed
      lk.unlock();
      const int r = owner->OnDeadLocked(silence);
      const int tid = owner->GetThreadId();
      ZK_LOGE("%s (%d) DEAD LOCK ABORT ==> %d", owner->GetName(), tid, r);
      if (r == 1) {
        x_log_flush(kExitFlushMs);
        const int status = std::system("reboot");
        if (status != 0) ZK_LOGE("reboot failed %d", status);
      } else if (r != 2) {
        if (self) g_exit_hold = new std::shared_ptr<zk_executor_dbg>(self);
        x_log_flush(kExitFlushMs);
        std::exit(dead_lock_status(tid));
      }
      owner.reset();  // a last release destroys the executor here, before the lock is taken
      lk.lock();
      if (c.m_watched.count(e) == 0) continue;  // destroyed meanwhile
    }
    if (self && !c.m_io.stopped()) {
      // Through the loop gate: a probe for a loop that has ended is dropped, not left queued.
      zk_post(*e, [self, e] {
        zk_executor_dbg_context& pc = *self->m_ctx;
        if (pc.m_io.stopped()) return;
        // The answer needs no reference: it runs on the watchdog's io context, which ends with it.
        zk_executor_dbg* const dbg = self.get();
        asio::post(pc.m_io, [dbg, e] { dbg->ThAckProc(e); });
      });
    }
  }
}

void zk_executor_dbg::ThAckProc(zk_executor* executor) {
  std::lock_guard<std::recursive_mutex> lk(watch_mu());
  // A late answer of a removed executor must not leave a count behind for a later executor
  // that happens to get the same address.
  if (m_ctx->m_watched.count(executor) != 0) m_ctx->m_silence[executor] = 0;
}

void zk_executor_dbg::Add(zk_executor* executor) {
  std::lock_guard<std::recursive_mutex> lk(watch_mu());
  m_ctx->m_watched.insert(executor);
}

void zk_executor_dbg::Remove(zk_executor* executor) {
  std::lock_guard<std::recursive_mutex> lk(watch_mu());
  m_ctx->m_watched.erase(executor);
  m_ctx->m_silence.erase(executor);
}

void zk_executor::SetDeadLockDebugMode(bool enable, DeadLockAbortMode, int threshold) {
  std::lock_guard<std::recursive_mutex> lk(watch_mu());
  if (g_released) return;  // process exit has begun
  if (g_instance == nullptr) {
    s_instance.sp = std::make_shared<zk_executor_dbg>();
    g_instance = s_instance.sp.get();
  }
  zk_executor_dbg::zk_executor_dbg_context& c = zk_executor_dbg_access::ctx(*g_instance);
  // Threshold first: a check that sees the new flag uses the new threshold.
  c.m_threshold.store(threshold);
  c.m_enabled.store(enable);
  if (!enable) return;
  std::lock_guard<std::mutex> tl(c.m_thread_mu);
  if (c.m_thread) return;
  try {
    c.m_thread = std::make_shared<std::thread>(&zk_executor_dbg::ThreadProc, g_instance);
  } catch (const std::exception& e) {
    ZK_LOGE("exception %s", e.what());
  }
}

namespace dbg_link {

void executor_created(zk_executor* executor) {
  std::lock_guard<std::recursive_mutex> lk(watch_mu());
  // Inserted at once rather than posted: a posted insert could run after the executor's removal.
  if (g_instance != nullptr && zk_executor_dbg_access::ctx(*g_instance).m_enabled.load()) g_instance->Add(executor);
}

void executor_destroyed(zk_executor* executor) {
  std::lock_guard<std::recursive_mutex> lk(watch_mu());
  if (g_instance != nullptr) g_instance->Remove(executor);
}

}  // namespace dbg_link

}  // namespace osal
}  // namespace zk
