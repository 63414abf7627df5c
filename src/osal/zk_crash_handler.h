// Library-internal: what happens to a hooked crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT). A signal set would turn a fault into an ordinary completion and return from the
// handler, so the faulting instruction would run again for ever. Instead, once the signal set has
// installed its handler, this one takes its place and sorts each delivery:
//  - raised by the kernel for a fault (si_code > 0), or by abort() / raise() in this process
//    (SIGABRT via tkill with this process's id): a crash. Writes what the log writer still has
//    queued (bounded), one crash line, then hands the signal back to the disposition it had before
//    the first hook (the default action, so the process dies by the signal with its core dump, or
//    a handler that was there before, such as a sanitizer's, which then reports the fault);
//  - sent with kill or sigqueue (also by the process itself): passed on to the signal set, so it
//    reaches OnSignal like any other hooked signal.
// It runs on the thread's alternate signal stack where there is one (osal/zk_alt_stack.h), so a
// stack overflow is reported too. It needs about 5 KiB of it, besides the kernel's signal frame.
#pragma once

#include <signal.h>

namespace zk {
namespace osal {
namespace crash_handler {

// Whether signo is one of the crash signals above.
bool is_crash_signal(int signo);
// Called right after a signal set added signo, with the disposition signo had just before the
// add. Installs the handler over the set's own unless it is in place already.
void take_over(int signo, const struct sigaction& before);

}  // namespace crash_handler
}  // namespace osal
}  // namespace zk
