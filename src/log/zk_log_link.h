// Library-internal: what other parts of the library tell the log entry point about the calling
// thread.
#pragma once

namespace zk_log {
namespace link {
// The calling thread has just been renamed: its next line reads the name afresh instead of
// showing the cached one for up to a second.
void thread_renamed();
}  // namespace link
}  // namespace zk_log
