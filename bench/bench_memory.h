// Resident memory of the benchmark process, for the benchmarks that report memory beside speed.
// The one reader of /proc/self/statm is the tests' header-only one (no test library is linked).
#pragma once

#include "../tests/support/resident_memory.h"

namespace zk_bench {

using zk_test::resident_bytes;

inline long resident_kib() {
  const long b = resident_bytes();
  return b < 0 ? -1 : b / 1024;
}

}  // namespace zk_bench
