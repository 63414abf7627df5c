// This process's threads as /proc shows them, for the service tests: threads by name and a
// thread's CPU time. Its descriptors are in support/open_fds.h.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zk_test {

// Calls f(tid, name) for every thread of this process; false when /proc cannot be read.
template <typename F>
bool for_each_thread(F&& f) {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm_file(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(comm_file, comm);
    f(std::atoi(e->d_name), comm);
  }
  ::closedir(d);
  return true;
}

// How many threads of this process have this name; -1 when /proc cannot be read.
inline int threads_named(const std::string& name) {
  int n = 0;
  if (!for_each_thread([&](int, const std::string& comm) { n += comm == name; })) return -1;
  return n;
}

// Thread id of a thread with this name, 0 when there is none.
inline int thread_id_named(const std::string& name) {
  int tid = 0;
  for_each_thread([&](int id, const std::string& comm) {
    if (comm == name) tid = id;
  });
  return tid;
}

// A thread's user plus system time, read through a descriptor opened once, so that it can still be
// read while the process is short of descriptors.
class thread_cpu_clock {
 public:
  explicit thread_cpu_clock(int tid)
      : m_fd(::open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~thread_cpu_clock() {
    if (m_fd >= 0) ::close(m_fd);
  }
  thread_cpu_clock(const thread_cpu_clock&) = delete;
  thread_cpu_clock& operator=(const thread_cpu_clock&) = delete;

  // In clock ticks; -1 when it cannot be read.
  long long ticks() const {
    char buf[1024];
    const ssize_t n = m_fd < 0 ? -1 : ::pread(m_fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return -1;
    const std::string stat(buf, static_cast<size_t>(n));
    // The fields after the name in parentheses: state is field 3, utime 14 and stime 15.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
  }

 private:
  int m_fd;
};

}  // namespace zk_test
