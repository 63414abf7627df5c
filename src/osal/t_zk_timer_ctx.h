// Library-internal: the asio steady timer inside a t_zk_timer record, for code that arms waits on
// it (the executor's timer tables and the watchdog).
#pragma once

#include <asio.hpp>

#include "zk/osal/t_zk_timer.h"

namespace zk {
namespace osal {

struct t_zk_timer::t_zk_timer_ctx {
  explicit t_zk_timer_ctx(::asio::io_context& io) : m_timer(io) {}
  ::asio::steady_timer m_timer;
};

}  // namespace osal
}  // namespace zk
