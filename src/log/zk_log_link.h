// Library-internal: what other parts of the library tell the log entry point and its writer.
#pragma once

#include <cstddef>

namespace zk_log {
namespace link {
// The calling thread has just been renamed: its next line reads the name afresh instead of
// showing the cached one for up to a second.
void thread_renamed();

// The writer's queue is at its limit (x_log_set_queue_limit): the caller's line is counted as
// dropped, and need not be composed.
bool queue_full();

// log_trace without the string: queues a copy of len bytes of finished line (with its newline).
void queue_line(const char* data, size_t len);

// For a crash handler (async-signal-safe, takes no lock): stops the writer after the batch it has
// in hand, waits for that batch, and writes the lines still queued to standard error, all within
// timeout_ms. Returns the number of lines it could not write in that time.
size_t crash_drain(int timeout_ms);
}  // namespace link
}  // namespace zk_log
