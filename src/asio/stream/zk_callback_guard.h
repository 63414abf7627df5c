// Internal: invokes an application callback of a parameter record under the library's guard.
// An empty callback is skipped; a std::exception it throws is logged at ERROR as "exception %s"
// under the invoking operation's name, and the caller carries on as if it had returned.
#pragma once

#include <exception>
#include <utility>

#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

// Returns false when the callback is empty (so callers can log a missing one).
template <typename F, typename... A>
bool zk_guarded_call(const char* func, const F& fn, A&&... args) {
  if (!fn) return false;
  try {
    fn(std::forward<A>(args)...);
  } catch (const std::exception& e) {
    x_log_entry(ZK_LOG_ERROR, func, __LINE__, "exception %s", e.what());
  }
  return true;
}

}  // namespace asio
}  // namespace zk
