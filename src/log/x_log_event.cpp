#include "zk/log/x_log_event.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "log/zk_stderr_sink.h"

x_log_event::~x_log_event() {
  if (m_fd > 0) ::close(m_fd);
}

bool x_log_event::Open() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0 && fd <= STDERR_FILENO) {
    // A process started with a standard descriptor closed would hand that number out; 0 reads as
    // "no descriptor", and 1 or 2 would receive the process's output. Move it out of the way.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (high >= 0) {
      ::close(fd);
      fd = high;
    }
  }
  m_fd = fd;
  if (m_fd < 0) {
    zk_log::link::notice("eventfd error");
    return false;
  }
  return true;
}

int x_log_event::Read(void* buf, int size) { return static_cast<int>(::read(m_fd, buf, static_cast<size_t>(size))); }

int x_log_event::Write(const void* data, int size) {
  return static_cast<int>(::write(m_fd, data, static_cast<size_t>(size)));
}

bool x_log_event::Set() {
  const uint64_t one = 1;
  return Write(&one, sizeof one) == static_cast<int>(sizeof one);
}

bool x_log_event::Reset() {
  uint64_t count = 0;
  return Read(&count, sizeof count) == static_cast<int>(sizeof count);
}
