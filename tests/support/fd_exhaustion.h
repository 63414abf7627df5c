// Runs a process short of descriptors for a while: lowers the soft limit, fills every free
// descriptor below it, and leaves a given number free. Everything is undone on release or at the
// end of the scope, also when an assertion left the test early.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace zk_test {

class fd_exhaustion {
 public:
  explicit fd_exhaustion(int leave_free = 0, rlim_t limit = 256) {
    if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0) return;
    rlimit low = m_saved;
    low.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    m_lowered = true;
    for (rlim_t i = 0; i < 2 * limit; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      m_fillers.push_back(fd);
    }
    for (int i = 0; i < leave_free && !m_fillers.empty(); ++i) {
      ::close(m_fillers.back());
      m_fillers.pop_back();
    }
  }
  ~fd_exhaustion() { release(); }
  fd_exhaustion(const fd_exhaustion&) = delete;
  fd_exhaustion& operator=(const fd_exhaustion&) = delete;

  // Whether the limit was lowered (the test cannot run otherwise).
  bool active() const { return m_lowered; }

  void release() {
    for (int fd : m_fillers) ::close(fd);
    m_fillers.clear();
    if (m_lowered) ::setrlimit(RLIMIT_NOFILE, &m_saved);
    m_lowered = false;
  }

 private:
  rlimit m_saved{};
  bool m_lowered = false;
  std::vector<int> m_fillers;
};

}  // namespace zk_test
