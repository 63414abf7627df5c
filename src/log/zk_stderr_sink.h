// Library-internal: writes to standard error that can never block for longer than their bound,
// for the paths where waiting on a full pipe or a stopped terminal would hang the process: the
// writer's notices, its final drain at exit, lines written after the writer's end, and the crash
// report written from a signal handler. Every operation is async-signal-safe (fstat, open, poll,
// write, send, close and the monotonic clock only) and allocates nothing.
#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace zk_log {
namespace link {

// Monotonic clock in milliseconds.
long long now_ms();

class stderr_sink {
 public:
  // Opens a view of standard error on which writes cannot block. A pipe or terminal is opened
  // again through /proc with O_NONBLOCK, a description of its own, so the flags of the shared
  // one stay as they are; a pipe nobody holds open for reading takes nothing at all.
  stderr_sink();
  ~stderr_sink();
  stderr_sink(const stderr_sink&) = delete;
  stderr_sink& operator=(const stderr_sink&) = delete;

  // Writes the entries in order, waiting for standard error to take more while it accepted
  // something within the last stall_ms and the deadline (now_ms() time) has not passed. A
  // partly written entry is advanced in place. Returns the number of entries written whole.
  size_t write(iovec* iov, size_t count, int stall_ms, long long deadline_ms);
  // One text, within timeout_ms; true when all of it was written.
  bool write_text(const char* text, size_t len, int timeout_ms);

 private:
  enum class kind { none, nonblocking, poll_first, socket, file };
  // One system call for at most the given entries; the result of writev or send.
  long once(const iovec* iov, size_t count);
  bool wait_writable(int ms);

  int m_fd = -1;
  bool m_own = false;
  bool m_fifo = false;  // standard error is a pipe: a gone reader raises SIGPIPE
  kind m_kind = kind::none;
};

// The common case: one notice of the writer within a short bound (a formatted C string).
void notice(const char* text);

}  // namespace link
}  // namespace zk_log
