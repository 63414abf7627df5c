// Descriptor bookkeeping for leak checks: how many of this process's descriptors refer to a path,
// and whether a descriptor is still open.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace zk_test {

// Calls f(fd) for every descriptor of this process that refers to target.
template <typename F>
void for_fds_open_to(const std::string& target, F&& f) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char link[PATH_MAX];
    const std::string entry = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = ::readlink(entry.c_str(), link, sizeof link - 1);
    if (len <= 0) continue;
    if (target.compare(0, std::string::npos, link, static_cast<size_t>(len)) == 0) f(std::atoi(e->d_name));
  }
  ::closedir(dir);
}

inline size_t fds_open_to(const std::string& target) {
  size_t n = 0;
  for_fds_open_to(target, [&](int) { ++n; });
  return n;
}

// A descriptor number with what it refers to, so that a check is not fooled when another thread
// reuses the number right after a close.
struct fd_ref {
  int fd;
  dev_t dev;
  ino_t ino;
};

inline fd_ref ref_of(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return fd_ref{fd, st.st_dev, st.st_ino};
}

inline bool still_open(const fd_ref& r) {
  struct stat st {};
  return ::fstat(r.fd, &st) == 0 && st.st_dev == r.dev && st.st_ino == r.ino;
}

}  // namespace zk_test
