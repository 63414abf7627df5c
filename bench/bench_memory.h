// Resident memory of the benchmark process, read from /proc/self/statm; shared by the benchmarks
// that report memory beside speed.
#pragma once

#include <unistd.h>

#include <cstdio>

namespace zk_bench {

// Resident bytes of this process; -1 when /proc cannot be read.
inline long resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

inline long resident_kib() {
  const long b = resident_bytes();
  return b < 0 ? -1 : b / 1024;
}

}  // namespace zk_bench
