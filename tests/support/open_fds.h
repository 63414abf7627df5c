// This process's descriptors as /proc/self/fd shows them, for leak checks: how many are open, which
// are sockets, how many refer to a path, whether a descriptor is still open, and a listing for the
// message of a failed check. Everything is read through /proc rather than by touching the
// descriptors, which would race with a close on another thread.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string>

namespace zk_test {

// What descriptor fd refers to: a path, "pipe:[1234]", "socket:[1234]"; empty when closed.
inline std::string fd_target(int fd) {
  char link[PATH_MAX];
  const std::string entry = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t len = ::readlink(entry.c_str(), link, sizeof link - 1);
  return len > 0 ? std::string(link, static_cast<size_t>(len)) : std::string();
}

// Calls f(fd, target) for every descriptor of this process (the directory's own not included);
// false when /proc cannot be read.
template <typename F>
bool for_each_fd(F&& f) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(dir)) f(fd, fd_target(fd));
  }
  ::closedir(dir);
  return true;
}

// Calls f(fd) for every descriptor of this process that refers to target.
template <typename F>
void for_fds_open_to(const std::string& target, F&& f) {
  for_each_fd([&](int fd, const std::string& t) {
    if (t == target) f(fd);
  });
}

inline size_t fds_open_to(const std::string& target) {
  size_t n = 0;
  for_fds_open_to(target, [&](int) { ++n; });
  return n;
}

// How many descriptors this process has open.
inline size_t open_fd_count() {
  size_t n = 0;
  for_each_fd([&](int, const std::string&) { ++n; });
  return n;
}

// The descriptors of this process that are sockets.
inline std::set<int> open_socket_fds() {
  std::set<int> out;
  for_each_fd([&](int fd, const std::string& t) {
    if (t.compare(0, 7, "socket:") == 0) out.insert(fd);
  });
  return out;
}

// Sockets of this process. TCP leak checks count these rather than all descriptors: other parts
// of the process open theirs lazily on their own threads (the log writer's epoll descriptor
// appears some time after the first line that creates the writer), which made an all-descriptor
// count taken right after the first log line one short under load.
inline size_t open_socket_count() { return open_socket_fds().size(); }

// "fd=target" for every descriptor of this process, for the message of a failed leak check.
inline std::string fd_listing() {
  std::string out;
  for_each_fd([&](int fd, const std::string& t) {
    out += std::to_string(fd) + "=" + (t.empty() ? std::string("?") : t) + " ";
  });
  return out;
}

// A descriptor number with what it referred to when taken, so that a check is not fooled when
// another thread reuses the number right after a close.
struct fd_ref {
  int fd;
  std::string target;
};

inline fd_ref ref_of(int fd) { return fd_ref{fd, fd_target(fd)}; }

inline bool still_open(const fd_ref& r) { return !r.target.empty() && fd_target(r.fd) == r.target; }

}  // namespace zk_test
