// zk_executor_dbg: the process-wide dead-lock watchdog. Its own thread "DaemonThread" probes every
// watched executor each 5 seconds through the executor's queue and calls OnDeadLocked on itself
// (not on the stuck executor) once an executor has been silent for the threshold. The one instance
// is created by zk_executor::SetDeadLockDebugMode and held by the library until process exit.
#pragma once

#include <memory>
#include <system_error>

#include "zk/zk_export.h"

namespace zk {
namespace osal {

class zk_executor;

// Argument of zk_executor::SetDeadLockDebugMode. The watchdog's action is always the one that
// OnDeadLocked returns (1 reboot, 2 keep watching, other: exit with the stuck thread's id), so
// there is a single mode. The parent sees the id's low byte as exit status; an id whose low byte
// is 0 exits with status 255 instead, as 0 would report success.
//
// The watchdog holds no lock of its own while OnDeadLocked, the flush before an action, the
// reboot command or the exit run, so executors may be constructed and destroyed meanwhile; the
// executor being asked is kept alive for the call (a release of its last reference then destroys
// it on the watchdog thread). An executor whose OnThreadStart returned false runs no loop and is
// not watched.
enum class DeadLockAbortMode : int {
  AskOnDeadLocked = 0,
};

class ZK_API zk_executor_dbg : public std::enable_shared_from_this<zk_executor_dbg> {
 public:
  // Io context, check timer, watched set and silence counts; defined in zk_executor_dbg.cpp.
  struct zk_executor_dbg_context;

  zk_executor_dbg();
  // Stops the io context and joins the watchdog thread.
  virtual ~zk_executor_dbg();
  zk_executor_dbg(const zk_executor_dbg&) = delete;
  zk_executor_dbg& operator=(const zk_executor_dbg&) = delete;

  // Watchdog thread: names the thread, arms the check timer and runs the io context.
  void ThreadProc();
  // Watchdog thread: the check timer expired; checks when enabled and re-arms.
  void DbgTimerHandler(const std::error_code& ec);
  // Watchdog thread: one pass over the watched executors, in address order.
  void DoCheck();
  // Watchdog thread: a probe came back from executor.
  void ThAckProc(zk_executor* executor);
  // Any thread: start or stop watching executor. Both take effect before they return, so an
  // executor removed by its destructor is never touched afterwards.
  void Add(zk_executor* executor);
  void Remove(zk_executor* executor);

 private:
  // Library code that configures the instance and registers executors.
  friend struct zk_executor_dbg_access;
  std::unique_ptr<zk_executor_dbg_context> m_ctx;
};

}  // namespace osal
}  // namespace zk
