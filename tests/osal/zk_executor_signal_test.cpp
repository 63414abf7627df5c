// Signal hooks, each case in a forked child: hooked signals change process-wide dispositions and
// an unhandled one ends the process.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <zk/asio/svc/zk_fd_epoll_svc.h>
#include <zk/osal/zk_executor.h>

#include "support/child_check.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

using namespace zk::osal;
using zk_test::child_result;
using zk_test::log_capture;
using zk_test::run_in_child;
using zk_test::test_executor;

namespace {

// Records every signal that reaches OnSignal and answers with m_result (0: quit the process).
class sig_executor : public test_executor {
 public:
  sig_executor(const char* name, int result) : test_executor(name), m_result(result) {}
  int OnSignal(int signo) override {
    std::lock_guard<std::mutex> lk(m_mu);
    m_seen.push_back(signo);
    return m_result;
  }
  std::vector<int> seen() {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_seen;
  }
  size_t count() { return seen().size(); }

 private:
  const int m_result;
  std::mutex m_mu;
  std::vector<int> m_seen;
};

bool has_default_action(int signo) {
  struct sigaction sa {};
  return ::sigaction(signo, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL;
}

// Sends signo to the process and waits until the executor has seen n signals.
bool deliver(sig_executor& e, int signo, size_t n) {
  if (::kill(::getpid(), signo) != 0) return false;
  return zk_test::wait_until([&] { return e.count() >= n; });
}

// Exactly n entries with msg, each WARN from the signal reaction ("operator()").
bool reaction_lines(const log_capture& cap, const std::string& msg, size_t n) {
  return cap.wait_for(msg, n) && cap.count(msg) == n && cap.all_from(msg, ZK_LOG_WARN, "operator()");
}

}  // namespace

// ---- the default list ----

struct default_list_case {
  const char* how;
  int (*hook)(const zk_executor&);
};

void PrintTo(const default_list_case& c, std::ostream* os) { *os << c.how; }

class HookSignalDefaultList : public ::testing::TestWithParam<default_list_case> {};

TEST_P(HookSignalDefaultList, HooksExactlyTheSixSignalsInTurn) {
  const default_list_case c = GetParam();
  const child_result r = run_in_child([c] {
    log_capture cap;
    auto e = std::make_shared<sig_executor>("sig_default", 1);
    ZK_CHILD_CHECK(c.hook(*e) == 0);
    e->Run();
    const std::vector<int> list = {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM};
    // One at a time: each delivery reaches OnSignal (the wait is re-armed after each one).
    for (size_t i = 0; i < list.size(); ++i) ZK_CHILD_CHECK(deliver(*e, list[i], i + 1));
    ZK_CHILD_CHECK(e->seen() == list);
    for (int signo : list) {
      ZK_CHILD_CHECK(reaction_lines(cap, "Signal " + std::to_string(signo) + " occurred and processed by user", 1));
    }
    ZK_CHILD_CHECK(has_default_action(SIGHUP));
    ZK_CHILD_CHECK(has_default_action(SIGUSR1));
    zk_test::quit_and_join(*e);
    // The quit call dropped the set: the numbers are back to their default action.
    ZK_CHILD_CHECK(has_default_action(SIGINT));
    ZK_CHILD_CHECK(has_default_action(SIGTERM));
    return 0;
  });
  EXPECT_TRUE(zk_test::child_passed(r));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HookSignalDefaultList,
    ::testing::Values(default_list_case{"zero", [](const zk_executor& e) { return e.HookSignal(0); }},
                      default_list_case{"negative", [](const zk_executor& e) { return e.HookSignal(-5); }},
                      default_list_case{"empty_vector",
                                        [](const zk_executor& e) { return e.HookSignal(std::vector<int>{}); }},
                      default_list_case{"vector_with_zero",
                                        [](const zk_executor& e) { return e.HookSignal(std::vector<int>{0}); }}),
    [](const ::testing::TestParamInfo<default_list_case>& info) { return std::string(info.param.how); });

// ---- an unhandled signal ends the process ----

struct quit_case {
  const char* how;
  int signo;
  int hook;    // argument of HookSignal
  bool shared;  // owned by a shared_ptr; when not, Quit throws inside the reaction
};

void PrintTo(const quit_case& c, std::ostream* os) { *os << c.how; }

class HookSignalQuit : public ::testing::TestWithParam<quit_case> {};

TEST_P(HookSignalQuit, DefaultOnSignalExitsWithTheSignalNumber) {
  const quit_case c = GetParam();
  const child_result r = run_in_child([c] {
    // The base OnSignal: the process quits.
    std::shared_ptr<test_executor> owned;
    std::unique_ptr<test_executor> plain;
    test_executor* e = nullptr;
    if (c.shared) {
      owned = std::make_shared<test_executor>("sig_quit");
      e = owned.get();
    } else {
      plain.reset(new test_executor("sig_quit"));
      e = plain.get();
    }
    e->HookSignal(c.hook);
    e->Run();
    ZK_CHILD_CHECK(::kill(::getpid(), c.signo) == 0);
    // The executor thread ends the process; getting past this wait is the failure.
    zk_test::wait_until([] { return false; }, std::chrono::seconds(10));
    std::fprintf(stderr, "still alive after the signal\n");
    return 99;
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, c.signo) << r.err;
  zk_test::expect_no_sanitizer_report(r);
  // Flushed before the exit: the line that explains it is on standard error.
  const std::string msg = "Signal " + std::to_string(c.signo) + " occurred - Quit Process";
  const auto lines = zk_test::lines_with(r.err, msg);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(zk_test::is_log_line(lines[0], "WARN", msg, "operator()")) << lines[0];
  EXPECT_TRUE(zk_test::lines_with(r.err, "processed by user").empty()) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, HookSignalQuit,
                         ::testing::Values(quit_case{"sigterm_alone", SIGTERM, SIGTERM, true},
                                           quit_case{"sigint_from_default_list", SIGINT, 0, true},
                                           // Crash signals sent with kill are no crash.
                                           quit_case{"sigsegv_sent_with_kill", SIGSEGV, 0, true},
                                           quit_case{"sigabrt_sent_with_kill", SIGABRT, 0, true},
                                           quit_case{"not_shared_owned", SIGTERM, SIGTERM, false}),
                         [](const ::testing::TestParamInfo<quit_case>& info) { return std::string(info.param.how); });

// ---- a handled signal keeps the process and its hook ----

TEST(HookSignal, HandledSignalKeepsTheProcessAndEveryDeliveryIsReported) {
  const child_result r = run_in_child([] {
    log_capture cap;
    auto e = std::make_shared<sig_executor>("sig_handled", 1);
    e->HookSignal(SIGINT);
    e->Run();
    // Two in a row: the second must not stay pending in the set.
    ZK_CHILD_CHECK(deliver(*e, SIGINT, 1));
    ZK_CHILD_CHECK(deliver(*e, SIGINT, 2));
    ZK_CHILD_CHECK((e->seen() == std::vector<int>{SIGINT, SIGINT}));
    ZK_CHILD_CHECK(reaction_lines(cap, "Signal 2 occurred and processed by user", 2));
    ZK_CHILD_CHECK(cap.count("Quit Process") == 0);
    zk_test::quit_and_join(*e);
    return 0;
  });
  EXPECT_TRUE(zk_test::child_passed(r));
}

// An exception out of OnSignal is logged and costs neither the process nor the hook.
TEST(HookSignal, ThrowingOnSignalKeepsTheHook) {
  class throwing_executor : public sig_executor {
   public:
    explicit throwing_executor(bool std_exception) : sig_executor("sig_throw", 1), m_std(std_exception) {}
    int OnSignal(int signo) override {
      const bool first = count() == 0;
      sig_executor::OnSignal(signo);
      if (first && m_std) throw std::runtime_error("hook failed");
      if (first) throw 7;
      return 1;
    }

   private:
    bool m_std;
  };
  struct throw_case {
    bool std_exception;
    const char* line;
  };
  for (const throw_case& c : {throw_case{true, "exception hook failed"}, throw_case{false, "exception unknown exception"}}) {
    SCOPED_TRACE(c.line);
    const child_result r = run_in_child([c] {
      log_capture cap;
      auto e = std::make_shared<throwing_executor>(c.std_exception);
      e->HookSignal(SIGUSR1);
      e->Run();
      ZK_CHILD_CHECK(deliver(*e, SIGUSR1, 1));
      ZK_CHILD_CHECK(cap.wait_for(c.line, 1, ZK_LOG_ERROR));
      ZK_CHILD_CHECK(deliver(*e, SIGUSR1, 2));
      ZK_CHILD_CHECK(reaction_lines(cap, "Signal " + std::to_string(SIGUSR1) + " occurred and processed by user", 1));
      ZK_CHILD_CHECK(cap.count("Quit Process") == 0);
      zk_test::quit_and_join(*e);
      return 0;
    });
    EXPECT_TRUE(zk_test::child_passed(r));
  }
}

TEST(HookSignal, HookingTwiceDeliversOnce) {
  const child_result r = run_in_child([] {
    auto e = std::make_shared<sig_executor>("sig_twice", 1);
    e->HookSignal(SIGUSR1);
    e->HookSignal(std::vector<int>{SIGUSR1, SIGUSR2});
    e->Run();
    ZK_CHILD_CHECK(deliver(*e, SIGUSR1, 1));
    // A second reaction to SIGUSR1 would come before the SIGUSR2 one.
    ZK_CHILD_CHECK(deliver(*e, SIGUSR2, 2));
    ZK_CHILD_CHECK((e->seen() == std::vector<int>{SIGUSR1, SIGUSR2}));
    zk_test::quit_and_join(*e);
    return 0;
  });
  EXPECT_TRUE(zk_test::child_passed(r));
}

// ---- signals that cannot be hooked ----

class HookSignalRejected : public ::testing::TestWithParam<int> {};

TEST_P(HookSignalRejected, ThrowsSystemErrorAndKeepsWhatWasAddedBefore) {
  const int bad = GetParam();
  const child_result r = run_in_child([bad] {
    auto e = std::make_shared<sig_executor>("sig_bad", 1);
    bool thrown = false;
    try {
      e->HookSignal(bad);
    } catch (const std::system_error& ex) {
      thrown = ex.code().value() != 0 && std::string(ex.what()).find("add") != std::string::npos;
    }
    ZK_CHILD_CHECK(thrown);
    thrown = false;
    try {
      e->HookSignal(std::vector<int>{SIGUSR1, bad, SIGUSR2});
    } catch (const std::system_error& ex) {
      thrown = std::string(ex.what()).find("add") != std::string::npos;
    }
    ZK_CHILD_CHECK(thrown);
    // The loop stopped at the failing element: SIGUSR1 is hooked, SIGUSR2 is not.
    ZK_CHILD_CHECK(has_default_action(SIGUSR2));
    e->Run();
    ZK_CHILD_CHECK(deliver(*e, SIGUSR1, 1));
    ZK_CHILD_CHECK((e->seen() == std::vector<int>{SIGUSR1}));
    zk_test::quit_and_join(*e);
    return 0;
  });
  EXPECT_TRUE(zk_test::child_passed(r));
}

INSTANTIATE_TEST_SUITE_P(Numbers, HookSignalRejected, ::testing::Values(SIGKILL, SIGSTOP, 4096),
                         [](const ::testing::TestParamInfo<int>& info) { return "signo_" + std::to_string(info.param); });

// ---- a real crash is a crash ----

namespace {

// AddressSanitizer and ThreadSanitizer install a SIGSEGV handler of their own at start-up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitizerSegv = true;
#else
const bool kSanitizerSegv = false;
#endif

// A write through a null pointer that neither the compiler nor a sanitizer turns into anything
// else: the kernel raises SIGSEGV with fault address 0.
__attribute__((noinline, no_sanitize("address", "undefined"))) void null_write() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

// Recursion that only the end of the stack stops: every frame keeps a volatile array live across
// the call, so the compiler can neither drop the frame nor turn the calls into a loop (the exit
// test on a volatile that is never met keeps it from being seen as endless).
volatile int g_never_depth = -1;
__attribute__((noinline, no_sanitize("address", "undefined"))) int overflow_stack(int depth) {
  volatile char frame[512];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (depth == g_never_depth) return 0;
  return overflow_stack(depth + 1) + frame[depth % sizeof frame];
}

enum class fault { null_write, abort_call, stack_overflow };
// hooking_thread: the thread that called HookSignal (the child's main thread) crashes itself.
// service_thread: inside a descriptor callback on a descriptor service's own thread.
// blocking_main: in a call on a blocking executor run by the main thread, which did not hook.
enum class where { loop_thread, other_thread, hooking_thread, service_thread, blocking_main };

// A descriptor callback that runs the function its context points to.
int run_context(const void* ctx, int, int) {
  (*static_cast<const std::function<void()>*>(ctx))();
  return 0;
}

struct crash_case {
  const char* name;
  fault how;
  where on;
  int queued;  // lines logged just before the crash
};

void PrintTo(const crash_case& c, std::ostream* os) { *os << c.name; }

void crash_now(fault how) {
  switch (how) {
    case fault::null_write:
      null_write();
      break;
    case fault::abort_call:
      std::abort();
    case fault::stack_overflow:
      (void)overflow_stack(0);
      break;
  }
}

// The crash line as documented in zk_executor.h. A stack overflow faults at the guard page below
// the stack: some address other than 0.
bool is_crash_line(const std::string& line, const crash_case& c, const char* thread) {
  std::string head = "zk_crash: signal 6 (SIGABRT), abort";
  if (c.how != fault::abort_call) head = "zk_crash: signal 11 (SIGSEGV), fault address 0x";
  if (c.how == fault::null_write) head += "0";
  const std::string tail = std::string(", thread \"") + thread + "\"";
  if (line.size() < head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string address = line.substr(head.size(), line.size() - head.size() - tail.size());
  if (c.how != fault::stack_overflow) return address.empty();
  return !address.empty() && address[0] != '0' && address.find_first_not_of("0123456789abcdef") == std::string::npos;
}

const char* thread_name(where on) {
  switch (on) {
    case where::loop_thread:
      return "crash_loop";
    case where::other_thread:
      return "crash_other";
    case where::hooking_thread:
      return "crash_main";
    case where::service_thread:
      return "epoll_svc";
    case where::blocking_main:
      return "crash_block";
  }
  return "";
}

}  // namespace

class HookSignalCrash : public ::testing::TestWithParam<crash_case> {};

TEST_P(HookSignalCrash, FaultDiesByItsSignalAfterTheQueuedLinesAndOneCrashLine) {
  const crash_case c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  const child_result r = run_in_child(
      [c] {
        if (c.on == where::hooking_thread || c.on == where::blocking_main) {
          // The main thread's stack grows up to its limit: a small one, so that an overflow is
          // quick (an unlimited one would not end it at all). Other threads keep their 8 MiB.
          struct rlimit rl {};
          ZK_CHILD_CHECK(::getrlimit(RLIMIT_STACK, &rl) == 0);
          rl.rlim_cur = 2u << 20;
          if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < rl.rlim_cur) rl.rlim_cur = rl.rlim_max;
          ZK_CHILD_CHECK(::setrlimit(RLIMIT_STACK, &rl) == 0);
        }
        auto e = std::make_shared<sig_executor>("crash_loop", 1);
        if (c.on == where::blocking_main) {
          // Hooked on a thread that has ended since, so the main thread got nothing from the hook.
          std::thread([e] { e->HookSignal(0); }).join();
        } else {
          e->HookSignal(0);
        }
        e->Run();
        ZK_CHILD_CHECK(zk_test::wait_until([&] { return e->GetThreadId() != 0; }));
        auto go = [c] {
          for (int i = 0; i < c.queued; ++i) ZK_LOGW("queued %d", i);
          crash_now(c.how);
        };
        if (c.on == where::loop_thread) {
          e->Invoke(
              [go](const zk_mq_msg&) {
                go();
                return 0;
              },
              zk_mq_msg{});
        } else if (c.on == where::other_thread) {
          std::thread([go] {
            pthread_setname_np(pthread_self(), "crash_other");
            go();
          }).join();
        } else if (c.on == where::service_thread) {
          static zk::asio::zk_fd_epoll_svc svc(false);  // never ends: the crash comes first
          static const std::function<void()> crash = go;
          int fds[2];
          ZK_CHILD_CHECK(::pipe(fds) == 0);
          ZK_CHILD_CHECK(svc.Start());
          ZK_CHILD_CHECK(svc.FdAdd(fds[0], EPOLLIN, &crash, run_context, 0));
          ZK_CHILD_CHECK(::write(fds[1], "x", 1) == 1);
        } else if (c.on == where::blocking_main) {
          auto b = std::make_shared<test_executor>("crash_block", true);
          b->Invoke(
              [go](const zk_mq_msg&) {
                go();
                return 0;
              },
              zk_mq_msg{});
          b->Run();
        } else {
          pthread_setname_np(pthread_self(), "crash_main");
          go();
        }
        // The crash ends the process; getting past this wait is the failure (OnSignal answers 1,
        // so a crash taken for a sent signal would be "processed by user" and end nothing).
        zk_test::wait_until([] { return false; }, std::chrono::seconds(8));
        std::fprintf(stderr, "still alive after the crash\n");
        return 99;
      },
      std::chrono::seconds(20));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int expected = c.how == fault::abort_call ? SIGABRT : SIGSEGV;
  if (kSanitizerSegv && c.how != fault::abort_call) {
    // The disposition from before the hook is the sanitizer's handler: it reports the fault and
    // ends the process as documented (by SIGABRT with abort_on_error=1, otherwise with its exit
    // status: 1 for AddressSanitizer, 66 for ThreadSanitizer).
    const char* report = c.how == fault::null_write ? "Sanitizer: SEGV on unknown address" : "Sanitizer: stack-overflow";
    EXPECT_NE(r.err.find(report), std::string::npos) << r.err.substr(0, 4000);
    EXPECT_TRUE((!r.exited && (r.term_signal == SIGSEGV || r.term_signal == SIGABRT)) ||
                (r.exited && (r.exit_code == 1 || r.exit_code == 66)))
        << "exited " << r.exited << " code " << r.exit_code << " signal " << r.term_signal;
  } else {
    EXPECT_FALSE(r.exited) << "exit code " << r.exit_code << "\n" << r.err.substr(0, 4000);
    EXPECT_EQ(r.term_signal, expected) << r.err.substr(0, 4000);
    zk_test::expect_no_sanitizer_report(r);
  }
  EXPECT_LT(took, 15.0);
  EXPECT_EQ(r.err.find("still alive"), std::string::npos);
  EXPECT_EQ(r.err.find("Quit Process"), std::string::npos) << r.err.substr(0, 4000);
  EXPECT_EQ(r.err.find("processed by user"), std::string::npos) << r.err.substr(0, 4000);
  const auto crash_lines = zk_test::lines_with(r.err, "zk_crash:");
  ASSERT_EQ(crash_lines.size(), 1u) << r.err.substr(0, 4000);
  EXPECT_TRUE(is_crash_line(crash_lines[0], c, thread_name(c.on))) << crash_lines[0];
  // Every line queued before the crash was written, in order, before the crash line.
  size_t at = 0;
  for (int i = 0; i < c.queued; ++i) {
    const std::string msg = "queued " + std::to_string(i);
    const size_t p = r.err.find("] " + msg + "  ", at);
    ASSERT_NE(p, std::string::npos) << msg << "\n" << r.err.substr(0, 4000);
    const size_t eol = r.err.find('\n', p);
    const size_t bol = r.err.rfind('\n', p) + 1;
    EXPECT_TRUE(zk_test::is_log_line(r.err.substr(bol, eol - bol), "WARN", msg, "operator()"));
    at = p;
  }
  if (c.queued > 0) {
    EXPECT_LT(at, r.err.find("zk_crash:"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HookSignalCrash,
    ::testing::Values(crash_case{"null_write_on_loop_thread", fault::null_write, where::loop_thread, 0},
                      crash_case{"null_write_on_loop_thread_lines_queued", fault::null_write, where::loop_thread, 300},
                      crash_case{"null_write_on_other_thread", fault::null_write, where::other_thread, 0},
                      crash_case{"null_write_on_other_thread_lines_queued", fault::null_write, where::other_thread, 300},
                      crash_case{"abort_on_loop_thread_lines_queued", fault::abort_call, where::loop_thread, 300},
                      crash_case{"abort_on_other_thread", fault::abort_call, where::other_thread, 0},
                      // Only an alternate signal stack lets a handler run after these.
                      crash_case{"stack_overflow_on_loop_thread_lines_queued", fault::stack_overflow, where::loop_thread, 300},
                      crash_case{"stack_overflow_on_hooking_thread_lines_queued", fault::stack_overflow,
                                 where::hooking_thread, 300},
                      crash_case{"stack_overflow_in_descriptor_callback_lines_queued", fault::stack_overflow,
                                 where::service_thread, 300},
                      crash_case{"stack_overflow_on_blocking_main_loop_lines_queued", fault::stack_overflow,
                                 where::blocking_main, 300}),
    [](const ::testing::TestParamInfo<crash_case>& info) { return std::string(info.param.name); });

// ---- the alternate signal stack the crash handler runs on ----

namespace {

// Number of memory mappings of this process. A mapped signal stack with its guard page takes two
// lines that do not merge with their neighbours, so a stack left behind by every thread shows.
size_t mapping_count() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  std::string line;
  while (std::getline(maps, line)) ++n;
  return n;
}

}  // namespace

TEST(HookSignalAltStack, HookingThreadKeepsTheStackItHad) {
  const child_result r = run_in_child([] {
    // A stack of the application's (or a sanitizer's): never replaced, nor taken away.
    static char own[64 * 1024];
    stack_t ss{};
    ss.ss_sp = own;
    ss.ss_size = sizeof own;
    ZK_CHILD_CHECK(::sigaltstack(&ss, nullptr) == 0);
    auto e = std::make_shared<sig_executor>("alt_keep", 1);
    ZK_CHILD_CHECK(e->HookSignal(0) == 0);
    e->Run();
    zk_test::quit_and_join(*e);
    stack_t now{};
    ZK_CHILD_CHECK(::sigaltstack(nullptr, &now) == 0);
    ZK_CHILD_CHECK((now.ss_flags & SS_DISABLE) == 0);
    ZK_CHILD_CHECK(now.ss_sp == own && now.ss_size == sizeof own);
    return 0;
  });
  EXPECT_TRUE(zk_test::child_passed(r));
}

TEST(HookSignalAltStack, EndedThreadsLeaveNoStackBehind) {
  const child_result r = run_in_child([] {
    // Each round: a hooking thread of the application and an executor's loop thread, both ended.
    auto round = [] {
      std::thread([] {
        auto e = std::make_shared<sig_executor>("alt_round", 1);
        e->HookSignal(0);
        e->Run();
        zk_test::quit_and_join(*e);
      }).join();
    };
    // The first rounds set up what stays (thread stack cache, allocator arenas, log writer).
    for (int i = 0; i < 10; ++i) round();
    const size_t before = mapping_count();
    const int kRounds = 40;
    for (int i = 0; i < kRounds; ++i) round();
    const size_t after = mapping_count();
    if (after > before + kRounds / 2) {
      std::fprintf(stderr, "mappings %zu before, %zu after %d rounds\n", before, after, kRounds);
      return 1;
    }
    return 0;
  });
  EXPECT_TRUE(zk_test::child_passed(r));
}

// ---- a signal exit never waits for ever ----

// Blocks an executor's loop inside one call (bounded, so a failed child still ends).
void block_loop(zk_executor& e, std::chrono::seconds how_long) {
  e.Invoke(
      [how_long](const zk_mq_msg&) {
        std::this_thread::sleep_for(how_long);
        return 0;
      },
      zk_mq_msg{});
}

struct signal_exit_case {
  const char* name;
  bool stderr_blocked;  // standard error is a pipe nobody reads
  bool busy_global;     // another executor, held by a static, is stuck in a handler
};

void PrintTo(const signal_exit_case& c, std::ostream* os) { *os << c.name; }

class HookSignalExit : public ::testing::TestWithParam<signal_exit_case> {};

TEST_P(HookSignalExit, SigtermExitEndsWithItsStatusInBoundedTime) {
  const signal_exit_case c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  const child_result r = run_in_child(
      [c] {
        static std::shared_ptr<test_executor> busy;  // released by the exit
        if (c.busy_global) {
          busy = std::make_shared<test_executor>("sig_busy");
          busy->Run();
          block_loop(*busy, std::chrono::seconds(60));
        }
        auto e = std::make_shared<test_executor>("sig_exit");
        e->HookSignal(SIGTERM);
        e->Run();
        ZK_CHILD_CHECK(zk_test::wait_until([&] { return e->GetThreadId() != 0; }));
        if (c.stderr_blocked) {
          int fds[2];
          ZK_CHILD_CHECK(::pipe(fds) == 0);
          ::dup2(fds[1], STDERR_FILENO);
          ::close(fds[1]);
          for (int i = 0; i < 3000; ++i) ZK_LOGN("blocked %d", i);
        }
        ZK_CHILD_CHECK(::kill(::getpid(), SIGTERM) == 0);
        zk_test::wait_until([] { return false; }, std::chrono::seconds(30));
        return 99;
      },
      std::chrono::seconds(20));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.exited) << "signal " << r.term_signal << "\n" << r.err.substr(0, 4000);
  EXPECT_EQ(r.exit_code, SIGTERM) << r.err.substr(0, 4000);
  EXPECT_LT(took, 12.0);
  if (!c.stderr_blocked) {
    const std::string msg = "Signal 15 occurred - Quit Process";
    const auto lines = zk_test::lines_with(r.err, msg);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(zk_test::is_log_line(lines[0], "WARN", msg, "operator()")) << lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exits, HookSignalExit,
    ::testing::Values(signal_exit_case{"stderr_pipe_nobody_reads", true, false},
                      signal_exit_case{"global_executor_busy", false, true}),
    [](const ::testing::TestParamInfo<signal_exit_case>& info) { return std::string(info.param.name); });
