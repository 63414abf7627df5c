// Resident memory of this process, read from /proc/self/statm. Header-only and free of the test
// framework: the benchmarks, which report memory beside speed, include it too.
#pragma once

#include <unistd.h>

#include <cstdio>

namespace zk_test {

// Resident bytes of this process; -1 when /proc cannot be read.
inline long resident_bytes() {
  long pages = 0, resident = -1;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

}  // namespace zk_test
