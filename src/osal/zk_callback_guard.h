// Internal: the one guard around application code (parameter-record callbacks, executor hooks,
// service and watcher callbacks). Whatever the code throws is caught, logged at ERROR under the
// invoking operation's name and line, and the caller carries on as if the code had returned: a
// throwing callback must never stop a device or a loop.
#pragma once

#include <exception>
#include <utility>

#include "zk/log/zk_log.h"

namespace zk {

// Runs body; returns false when it threw. fmt takes one string: what() or "unknown exception".
template <typename Body>
bool zk_guard(const char* func, int line, Body&& body, const char* fmt = "exception %s") {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const std::exception& e) {
    x_log_entry(ZK_LOG_ERROR, func, line, fmt, e.what());
  } catch (...) {
    x_log_entry(ZK_LOG_ERROR, func, line, fmt, "unknown exception");
  }
  return false;
}

// Calls a record's callback under the guard. Returns false when the callback is empty (so
// callers can log a missing one).
template <typename F, typename... A>
bool zk_guarded_call(const char* func, int line, const F& fn, A&&... args) {
  if (!fn) return false;
  zk_guard(func, line, [&] { fn(std::forward<A>(args)...); });
  return true;
}

}  // namespace zk
