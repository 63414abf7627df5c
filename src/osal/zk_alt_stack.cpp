#include "osal/zk_alt_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zk {
namespace osal {
namespace {

// The crash handler with the log drain needs far less (see the crash tests); the rest is room for
// the kernel's signal frame (a few KiB with vector registers) and for a handler installed before
// ours that the crash is handed back to, such as a sanitizer's.
const size_t kStackBytes = 64 * 1024;

size_t page_bytes() {
  const long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

size_t stack_bytes() {
  size_t want = kStackBytes;
  // SIGSTKSZ is no constant on newer glibc (it asks the kernel), hence the run-time comparison.
  const size_t sig_min = static_cast<size_t>(SIGSTKSZ);
  if (want < sig_min) want = sig_min;
  const size_t page = page_bytes();
  return (want + page - 1) / page * page;
}

}  // namespace

zk_alt_stack::zk_alt_stack() {
  stack_t old;
  if (::sigaltstack(nullptr, &old) != 0 || (old.ss_flags & SS_DISABLE) == 0) return;
  const size_t guard = page_bytes();
  const size_t bytes = stack_bytes();
  void* const map = ::mmap(nullptr, guard + bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return;
  // Stacks grow down: the guard is the lowest page.
  if (::mprotect(map, guard, PROT_NONE) != 0) {
    ::munmap(map, guard + bytes);
    return;
  }
  stack_t ss;
  ss.ss_sp = static_cast<char*>(map) + guard;
  ss.ss_size = bytes;
  ss.ss_flags = 0;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(map, guard + bytes);
    return;
  }
  m_map = map;
  m_map_len = guard + bytes;
}

zk_alt_stack::~zk_alt_stack() {
  if (m_map == nullptr) return;
  void* const sp = static_cast<char*>(m_map) + page_bytes();
  stack_t cur;
  if (::sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == sp && (cur.ss_flags & SS_DISABLE) == 0) {
    // Still in use by a handler running on it (one that left by a jump, say): kept, not freed.
    if ((cur.ss_flags & SS_ONSTACK) != 0) return;
    stack_t off;
    off.ss_sp = nullptr;
    off.ss_size = 0;
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) != 0) return;
  }
  // Otherwise the application put a stack of its own in place of this one: that one stays.
  ::munmap(m_map, m_map_len);
}

void zk_alt_stack::ForCallingThread() { static thread_local zk_alt_stack t_stack; }

}  // namespace osal
}  // namespace zk
