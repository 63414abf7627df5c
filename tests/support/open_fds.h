// Descriptor bookkeeping for leak checks: how many of this process's descriptors refer to a path,
// and whether a descriptor number is open.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace zk_test {

inline size_t fds_open_to(const std::string& target) {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char link[PATH_MAX];
    const std::string entry = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = ::readlink(entry.c_str(), link, sizeof link - 1);
    if (len <= 0) continue;
    if (target.compare(0, std::string::npos, link, static_cast<size_t>(len)) == 0) ++n;
  }
  ::closedir(dir);
  return n;
}

inline bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace zk_test
