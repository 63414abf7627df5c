// Library-internal: where executors meet the dead-lock watchdog. The constructor announces a new
// executor, the destructor its end (which must take effect before the executor's state goes).
#pragma once

namespace zk {
namespace osal {

class zk_executor;

namespace dbg_link {
// Watches the executor when the watchdog exists and is enabled at this moment.
void executor_created(zk_executor* executor);
// Stops watching it, whether or not the watchdog is enabled; returns after the removal took effect.
void executor_destroyed(zk_executor* executor);
}  // namespace dbg_link

}  // namespace osal
}  // namespace zk
