// The timers of zk_executor: a table of t_zk_timer records keyed by their address, with ended
// records kept for reuse. Everything here runs on the loop thread, except StopTimer, which only
// queues the stop there.
#include <cstdint>
#include <memory>
#include <utility>

#include "osal/t_zk_timer_ctx.h"
#include "osal/zk_executor_context.h"
#include "zk/log/zk_log.h"
#include "zk/osal/t_zk_timer.h"
#include "zk/osal/zk_executor.h"

namespace zk {
namespace osal {
namespace {

// Timer ids are logged with %u: the low 32 bits of the record's address.
unsigned int id_value(const void* timerId) {
  return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(timerId));
}

}  // namespace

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
  // Held until the end of this call: its release may destroy the owner, after which only this
  // state (kept by ThreadProc) is touched. Empty while the owner is being destroyed: the loop is
  // about to stop, so the timer is left as it is.
  const std::shared_ptr<zk_executor> owner = HoldOwnerOnLoop();
  if (!owner) return;
  owner->OnTimer(timerId, rec->m_user);
  // The callback may have stopped or restarted timers.
  if (rec->m_starts != start) return;
  if (rec->m_repeat) {
    rec->ReSchedule();
    ArmWait(*rec, timerId);
  } else {
    Release(m_timers.find(timerId));
  }
}

// ---- the executor's timer operations ----

const void* zk_executor::StartTimer(void* user, unsigned short interval, bool repeat) {
  if (!IsThisThread()) {
    ZK_LOGE("StartTimer MUST be called by this-thread");
    return nullptr;
  }
  return m_ctx->StartTimer(user, interval, repeat);
}

void zk_executor::StopTimer(const void* timerId) {
  zkexecutor_context* const ctx = m_ctx.get();
  // After the loop has ended there is no timer left to stop.
  ctx->Post([ctx, timerId] { ctx->StopTimer(timerId); });
}

bool zk_executor::IsTimerRepeat(const void* timerId) {
  if (!IsThisThread()) {
    ZK_LOGE("StartTimer MUST be called by this-thread");
    return false;
  }
  return m_ctx->IsTimerRepeat(timerId);
}

}  // namespace osal
}  // namespace zk
