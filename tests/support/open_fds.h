// Descriptor bookkeeping for leak checks: how many of this process's descriptors refer to a path,
// and whether a descriptor is still open. Everything is read through /proc rather than by
// touching the descriptors, which would race with a close on another thread.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace zk_test {

// What descriptor fd refers to: a path, "pipe:[1234]", "socket:[1234]"; empty when closed.
inline std::string fd_target(int fd) {
  char link[PATH_MAX];
  const std::string entry = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t len = ::readlink(entry.c_str(), link, sizeof link - 1);
  return len > 0 ? std::string(link, static_cast<size_t>(len)) : std::string();
}

// Calls f(fd) for every descriptor of this process that refers to target.
template <typename F>
void for_fds_open_to(const std::string& target, F&& f) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(dir) && fd_target(fd) == target) f(fd);
  }
  ::closedir(dir);
}

inline size_t fds_open_to(const std::string& target) {
  size_t n = 0;
  for_fds_open_to(target, [&](int) { ++n; });
  return n;
}

// How many descriptors this process has open (the directory's own not counted).
inline size_t open_fd_count() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(dir)) ++n;
  }
  ::closedir(dir);
  return n;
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
