// t_zk_timer: one millisecond timer record, a steady timer bound to an io context plus the user
// pointer, period and repeat flag of its current start. Owned by an executor's timer tables (or
// the watchdog); touched only on the thread that runs that io context.
#pragma once

#include <memory>

#include "zk/zk_export.h"

namespace asio {
class io_context;
}

namespace zk {
namespace osal {

class ZK_API t_zk_timer {
 public:
  // Holds the asio steady timer; defined for library code in src/osal/t_zk_timer_ctx.h.
  struct t_zk_timer_ctx;

  explicit t_zk_timer(asio::io_context& io);
  ~t_zk_timer();
  t_zk_timer(const t_zk_timer&) = delete;
  t_zk_timer& operator=(const t_zk_timer&) = delete;

  // Stores the three fields, counts one more start and arms the expiry at now + interval.
  void Setup(void* user, unsigned short interval, bool repeat);
  // Arms the expiry at now + the stored interval (measured from now, never catching up).
  void ReSchedule() const;

  void* m_user = nullptr;
  bool m_repeat = false;
  unsigned short m_interval = 0;
  std::unique_ptr<t_zk_timer_ctx> m_timer;
  // Incremented by every Setup (and by the owner when it frees the record); a wait's completion
  // carries the count it was armed with, so a late completion of an earlier start is told apart
  // from the current one.
  unsigned int m_starts = 0;
};

}  // namespace osal
}  // namespace zk
