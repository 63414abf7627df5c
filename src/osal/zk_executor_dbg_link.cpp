#include "osal/zk_executor_dbg_link.h"

namespace zk {
namespace osal {
namespace dbg_link {

// No watchdog is built into the library yet, so there is nothing to register with.
void executor_created(zk_executor*) {}
void executor_destroyed(zk_executor*) {}

}  // namespace dbg_link
}  // namespace osal
}  // namespace zk
