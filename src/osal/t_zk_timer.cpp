#include "zk/osal/t_zk_timer.h"

#include <chrono>

#include "osal/t_zk_timer_ctx.h"

namespace zk {
namespace osal {
namespace {

void arm(asio::steady_timer& timer, unsigned short interval) {
  using clock = std::chrono::steady_clock;
  const clock::time_point now = clock::now();
  const clock::duration step = std::chrono::milliseconds(interval);
  // An unsigned short period cannot overflow today's clock, but a clock near its end would.
  const clock::time_point expiry = (clock::time_point::max() - now < step) ? clock::time_point::max() : now + step;
  // Setting the expiry cancels a pending wait, whose completion then carries the cancellation.
  timer.expires_at(expiry);
}

}  // namespace

t_zk_timer::t_zk_timer(asio::io_context& io) : m_timer(new t_zk_timer_ctx(io)) {}

t_zk_timer::~t_zk_timer() = default;

void t_zk_timer::Setup(void* user, unsigned short interval, bool repeat) {
  m_user = user;
  m_repeat = repeat;
  m_interval = interval;
  ++m_starts;
  arm(m_timer->m_timer, interval);
}

void t_zk_timer::ReSchedule() const { arm(m_timer->m_timer, m_interval); }

}  // namespace osal
}  // namespace zk
