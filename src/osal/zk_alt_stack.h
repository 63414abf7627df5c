// Library-internal: an alternate signal stack for the calling thread. A thread whose own stack
// has overflowed into its guard page cannot run a signal handler there, so the kernel would end
// the process without the crash line (osal/zk_crash_handler.h, installed with SA_ONSTACK). The
// library's threads that run application code hold one for their lifetime; the thread that hooks
// the crash signals, and the main thread running a blocking loop, get one for the rest of their
// life (freed with the thread's thread_local objects; for the main thread, as exit begins).
// A thread that already has an alternate stack (the application's, or a sanitizer's) keeps it:
// nothing is replaced. The memory is mapped, not allocated, with an inaccessible page below it,
// so a handler that outgrew it faults instead of writing over the heap, and only the pages a
// delivered signal touches become resident.
#pragma once

#include <cstddef>

namespace zk {
namespace osal {

class zk_alt_stack {
 public:
  // Installs a stack on the calling thread unless it has one. Never fails loudly: without memory
  // the thread goes on without one (a crash is then handled as before, unless it is an overflow).
  zk_alt_stack();
  // On the thread that constructed it: disables the stack if it is still the thread's, and frees it.
  ~zk_alt_stack();
  zk_alt_stack(const zk_alt_stack&) = delete;
  zk_alt_stack& operator=(const zk_alt_stack&) = delete;

  // The calling thread keeps an alternate stack until it ends (one per thread, however often it
  // is called; only the first call costs system calls).
  static void ForCallingThread();

 private:
  void* m_map = nullptr;  // guard page + stack; null when none was installed
  size_t m_map_len = 0;
};

}  // namespace osal
}  // namespace zk
