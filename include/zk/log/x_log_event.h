// A Linux event descriptor (eventfd), the log writer's wake-up signal. Owned by the writer; its
// operations may be called from any thread once Open has returned.
#pragma once

#include "zk/zk_export.h"

class ZK_API x_log_event {
 public:
  x_log_event() = default;
  virtual ~x_log_event();
  x_log_event(const x_log_event&) = delete;
  x_log_event& operator=(const x_log_event&) = delete;

  // Creates the non-blocking descriptor (initial count 0). Prints "eventfd error" on failure.
  bool Open();
  int Read(void* buf, int size);
  int Write(const void* data, int size);
  // Adds 1 to the counter; true when 8 bytes were written.
  bool Set();
  // Reads (and so clears) the counter; true when 8 bytes were read.
  bool Reset();

  int m_fd = 0;
};
