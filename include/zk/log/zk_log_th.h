// The process-wide asynchronous log writer: one thread that drains the queue of finished lines to
// standard error. Created by the first line of the process, destroyed at exit; callers never wait
// for output. Only log_trace and x_log_flush are meant for other code.
//
// The queue is bounded by x_log_set_queue_limit (zk_log.h): a line beyond the limit is dropped
// and counted, never waited for. An idle writer sleeps without a timeout until the next line; while
// lines keep coming it naps 1 ms between batches, so producers need not wake it for each one.
//
// The writer's own notices ("async zk_log:FD:%d", "zk_log:log th reset", ...) go to standard
// error, never standard output, and are written so that they cannot block. At exit the writer
// writes out everything still queued while standard error takes it: once it has taken nothing for
// 1 s, or after 5 s in all, the exit goes on and one line "zk_log:%zu lines not written at exit,
// standard error blocked" says what was lost. A thread that logs after the writer has ended
// writes its line to standard error directly.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "zk/zk_export.h"

class x_log_event;

class ZK_API zk_log_th {
 public:
  zk_log_th();
  ~zk_log_th();
  zk_log_th(const zk_log_th&) = delete;
  zk_log_th& operator=(const zk_log_th&) = delete;

  // Creates the wake-up event and stores its descriptor in m_eventFd.
  void openEventFd();
  // Writes queued lines, in batches of at most 500, until the queue is empty. Does nothing
  // unless force is true or the writer is running.
  void DealLog(bool force);
  // The writer thread's body.
  void DealLogThread();

  struct zk_log_th_ctx;  // the line queue and the bookkeeping of flushes

  std::shared_ptr<std::thread> m_thread;
  std::unique_ptr<zk_log_th_ctx> m_ctx;
  std::atomic<bool> m_running{false};
  std::shared_ptr<x_log_event> m_event;
  int m_eventFd = 0;
};

// The process-wide writer; empty until the first line.
ZK_API extern std::shared_ptr<zk_log_th> s_spLogTh;

// Queues one finished line (with its newline) for the writer.
ZK_API void log_trace(std::string line);
