#include "osal/zk_crash_handler.h"

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "log/zk_log_link.h"
#include "log/zk_stderr_sink.h"

namespace zk {
namespace osal {
namespace crash_handler {
namespace {

// The lines still queued may take this long to write; the crash line this long again.
const int kDrainMs = 500;
const int kLineMs = 100;

struct crash_signal {
  int signo;
  const char* name;
};
const crash_signal kCrashSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"},
};

// Per signal: where a sent signal goes (the signal set's handler) and what a crash goes back to.
// Written under g_mu before the handler is installed; read by the handler.
struct slot {
  struct sigaction sent;
  struct sigaction crash;
};
slot g_slots[NSIG];
std::mutex g_mu;

std::atomic<int> g_crashing{0};
std::atomic<int> g_crash_done{0};

const char* signal_name(int signo) {
  for (const auto& c : kCrashSignals) {
    if (c.signo == signo) return c.name;
  }
  return "?";
}

// Text building without the formatter, which a signal handler must not call.
struct line_buf {
  char text[256];
  size_t len = 0;
  void add(const char* s) {
    while (*s != '\0' && len < sizeof text - 1) text[len++] = *s++;
  }
  void add_dec(unsigned long v) {
    char tmp[24];
    size_t n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && len < sizeof text - 1) text[len++] = tmp[--n];
  }
  void add_hex(uintptr_t v) {
    add("0x");
    char tmp[2 * sizeof v];
    size_t n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    while (n > 0 && len < sizeof text - 1) text[len++] = tmp[--n];
  }
};

bool is_fault(const siginfo_t* info) { return info != nullptr && info->si_code > 0; }

bool is_crash(int signo, const siginfo_t* info) {
  if (is_fault(info)) return true;
  // abort() raises SIGABRT at the calling thread; kill (also by this process) is a sent signal.
  return signo == SIGABRT && info != nullptr && info->si_code == SI_TKILL && info->si_pid == ::getpid();
}

// Hands the signal back to its earlier disposition. A fault raised by the kernel happens again
// when the handler returns and then reaches that disposition with its own details; anything else
// is raised again (it is blocked here, so it arrives as the handler returns).
void die(int signo, const siginfo_t* info) {
  struct sigaction back = g_slots[signo].crash;
  ::sigaction(signo, &back, nullptr);
  const bool handler_before = (back.sa_flags & SA_SIGINFO) != 0 || (back.sa_handler != SIG_DFL && back.sa_handler != SIG_IGN);
  if (!(is_fault(info) && handler_before)) ::raise(signo);
}

void crash(int signo, const siginfo_t* info) {
  if (g_crashing.exchange(1) != 0) {
    // Another thread is writing its crash report (or the report itself failed): give it time.
    const timespec ms{0, 1000000};
    for (int i = 0; i < kDrainMs + 2 * kLineMs && g_crash_done.load() == 0; ++i) nanosleep(&ms, nullptr);
    die(signo, info);
    return;
  }
  const size_t lost = zk_log::link::crash_drain(kDrainMs);
  line_buf b;
  b.add("zk_crash: signal ");
  b.add_dec(static_cast<unsigned long>(signo));
  b.add(" (");
  b.add(signal_name(signo));
  b.add(")");
  if (is_fault(info)) {
    b.add(", fault address ");
    b.add_hex(reinterpret_cast<uintptr_t>(info->si_addr));
  } else {
    b.add(", abort");
  }
  char name[17] = {0};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) name[0] = '\0';
  b.add(", thread \"");
  b.add(name);
  b.add("\"");
  if (lost != 0) {
    b.add(", ");
    b.add_dec(static_cast<unsigned long>(lost));
    b.add(" log lines not written");
  }
  b.add("\n");
  zk_log::link::stderr_sink sink;
  sink.write_text(b.text, b.len, kLineMs);
  g_crash_done.store(1);
  die(signo, info);
}

void on_signal(int signo, siginfo_t* info, void* uctx) {
  const int saved_errno = errno;
  if (signo > 0 && signo < NSIG && !is_crash(signo, info)) {
    const struct sigaction& to = g_slots[signo].sent;
    if ((to.sa_flags & SA_SIGINFO) != 0) {
      to.sa_sigaction(signo, info, uctx);
    } else if (to.sa_handler != SIG_DFL && to.sa_handler != SIG_IGN) {
      to.sa_handler(signo);
    }
    errno = saved_errno;
    return;
  }
  crash(signo, info);
  errno = saved_errno;
}

bool is_ours(const struct sigaction& sa) { return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == on_signal; }

bool same_handler(const struct sigaction& a, const struct sigaction& b) {
  if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO)) return false;
  return (a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

}  // namespace

bool is_crash_signal(int signo) {
  for (const auto& c : kCrashSignals) {
    if (c.signo == signo) return true;
  }
  return false;
}

void take_over(int signo, const struct sigaction& before) {
  if (!is_crash_signal(signo)) return;
  std::lock_guard<std::mutex> lk(g_mu);
  struct sigaction now;
  if (::sigaction(signo, nullptr, &now) != 0 || is_ours(now)) return;
  slot& s = g_slots[signo];
  s.sent = now;
  // The set's handler, or ours from an earlier hook, is no place for a crash to go back to.
  if (is_ours(before) || same_handler(before, now)) {
    std::memset(&s.crash, 0, sizeof s.crash);
    s.crash.sa_handler = SIG_DFL;
  } else {
    s.crash = before;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&sa.sa_mask);  // as the set's handler: nothing interrupts it
  ::sigaction(signo, &sa, nullptr);
}

}  // namespace crash_handler
}  // namespace osal
}  // namespace zk
