#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zk/osal/zk_executor.h>
#include <zk/osal/zk_osal_utils.h>

#include <zk/asio/stream/zk_acceptor_socket_param.h>
#include <zk/asio/tcp/zk_tcp_cfg.h>
#include <zk/asio/tcp/zk_tcp_mgr.h>

#include "support/child_check.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

using namespace zk::osal;
using zk_test::log_capture;
using zk_test::test_executor;

namespace {

// Exactly n entries containing text, all with the given level and function name.
void expect_lines(const log_capture& cap, const std::string& text, int level, const char* func, size_t n = 1) {
  const auto found = cap.find(text);
  ASSERT_EQ(found.size(), n) << text;
  for (const auto& r : found) {
    EXPECT_EQ(r.level, level) << text;
    EXPECT_EQ(r.func, func) << text;
  }
}

std::string started_line(const char* name, int tid) {
  return std::string("Threadname: ") + name + ", ThreadId: " + std::to_string(tid) + " started";
}
std::string ended_line(const char* name, int tid) {
  return std::string("Threadname: ") + name + ", ThreadId: " + std::to_string(tid) + " edned";
}

bool thread_gone(int tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0; }

}  // namespace

// ---- lifecycle ----

TEST(ExecutorLifecycle, ThreadModeRunQuitJoin) {
  log_capture cap(false);
  auto e = std::make_shared<test_executor>("lc_thread");
  EXPECT_FALSE(e->IsThisThread());
  EXPECT_EQ(e->GetThreadId(), 0);
  EXPECT_FALSE(e->IsBlockingMode());
  EXPECT_STREQ(e->GetName(), "lc_thread");
  EXPECT_EQ(&e->GetSysContext(), &e->GetIoContext());

  e->Run();
  EXPECT_FALSE(e->IsThisThread());
  struct seen {
    bool this_thread;
    int tid;
    int reported;
    std::string name;
  };
  const seen s = zk_test::run_on(*e, [&] {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return seen{e->IsThisThread(), get_current_thread_id(), e->GetThreadId(), name};
  });
  EXPECT_TRUE(s.this_thread);
  EXPECT_EQ(s.reported, s.tid);
  EXPECT_NE(s.tid, get_current_thread_id());
  EXPECT_EQ(s.name, "lc_thread");
  expect_lines(cap, started_line("lc_thread", s.tid), ZK_LOG_WARN, "Start");

  e->Quit();
  e->Join();
  EXPECT_TRUE(e->IsStoped());
  EXPECT_EQ(e->m_starts.load(), 1);
  EXPECT_EQ(e->m_exits.load(), 1);
  EXPECT_EQ(e->m_exit_tid.load(), s.tid);
  expect_lines(cap, ended_line("lc_thread", s.tid), ZK_LOG_WARN, "ThreadProc");

  std::weak_ptr<test_executor> w = e;
  e.reset();
  EXPECT_TRUE(w.expired());
  EXPECT_EQ(cap.count("YOU MUST CALL QUIT"), 0u);
}

// A blocking executor renames the thread that calls Run; its lines name the executor at once,
// also when that thread logged under its old name just before.
TEST(ExecutorLifecycle, BlockingModeLinesCarryTheNewThreadName) {
  if (std::getenv("ZK_TEST_EMULATED") != nullptr) {
    GTEST_SKIP() << "qemu-user aborts when a child forked from a threaded process starts a thread";
  }
  const auto r = zk_test::run_in_child([]() -> int {
    std::thread caller([] {
      pthread_setname_np(pthread_self(), "tn_caller");
      ZK_LOGW("before the run");
      auto e = std::make_shared<test_executor>("tn_block", true, false);  // loop skipped
      e->Run();
      e->Quit();
    });
    caller.join();
    const int rc = x_log_flush(10000) ? 0 : 2;
    // Leave without exit-time work: a leak checker would stumble over the parent's threads, which
    // it still lists but which do not exist in the child.
    std::fflush(nullptr);
    _exit(rc);
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  const auto before = zk_test::lines_with(r.err, "before the run");
  ASSERT_EQ(before.size(), 1u) << r.err;
  EXPECT_NE(before[0].find("T[tn_caller]"), std::string::npos) << before[0];
  const auto started = zk_test::lines_with(r.err, "Threadname: tn_block");
  ASSERT_EQ(started.size(), 2u) << r.err;  // started and ended
  for (const auto& l : started) EXPECT_NE(l.find("T[tn_block]"), std::string::npos) << l;
}

TEST(ExecutorLifecycle, BlockingModeRunsOnCaller) {
  log_capture cap(false);
  auto e = std::make_shared<test_executor>("lc_block", true);
  EXPECT_TRUE(e->IsBlockingMode());
  EXPECT_TRUE(e->IsThisThread());  // before Run, in blocking mode
  e->Join();                       // returns at once

  std::atomic<int> caller_tid{0};
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    caller_tid = get_current_thread_id();
    e->Run();  // returns only when the loop has ended
    returned = true;
  });
  const int loop_tid = zk_test::run_on(*e, [] { return get_current_thread_id(); });
  EXPECT_EQ(loop_tid, caller_tid.load());
  EXPECT_EQ(e->GetThreadId(), loop_tid);
  EXPECT_FALSE(returned.load());
  e->Quit();
  runner.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(e->m_exits.load(), 1);
  EXPECT_EQ(e->m_exit_tid.load(), loop_tid);
  EXPECT_TRUE(e->IsStoped());
  expect_lines(cap, ended_line("lc_block", loop_tid), ZK_LOG_WARN, "ThreadProc");
}

TEST(ExecutorLifecycle, ThreadStartFalseSkipsLoop) {
  log_capture cap(false);
  auto e = std::make_shared<test_executor>("lc_nostart", false, false);
  e->Run();
  e->Join();
  const int tid = e->GetThreadId();
  EXPECT_NE(tid, 0);
  EXPECT_EQ(e->m_starts.load(), 1);
  EXPECT_EQ(e->m_exits.load(), 0);
  expect_lines(cap, started_line("lc_nostart", tid), ZK_LOG_WARN, "Start");
  expect_lines(cap, ended_line("lc_nostart", tid), ZK_LOG_WARN, "ThreadProc");
  // A Quit after the loop was skipped queues nothing that would keep the executor alive.
  e->Quit();
  std::weak_ptr<test_executor> w = e;
  e.reset();
  EXPECT_TRUE(w.expired());
}

TEST(ExecutorLifecycle, QuitBeforeRunStopsAtOnce) {
  log_capture cap(false);
  auto e = std::make_shared<test_executor>("lc_early");
  e->Quit();
  e->Run();
  e->Join();
  EXPECT_TRUE(e->IsStoped());
  EXPECT_EQ(e->m_exits.load(), 1);
  EXPECT_EQ(cap.count(" edned"), 1u);
}

TEST(ExecutorLifecycle, QuitWithoutRunLetsTheExecutorGo) {
  auto e = std::make_shared<test_executor>("lc_norun");
  e->Quit();
  std::weak_ptr<test_executor> w = e;
  e.reset();
  EXPECT_TRUE(w.expired());
}

TEST(ExecutorLifecycle, QuitTwiceQueuesOneQuitCall) {
  log_capture cap(false);
  // Both calls before the loop runs: the second must not leave a call behind in the stopped queue
  // holding the executor (which would then never be freed).
  auto e = std::make_shared<test_executor>("lc_twice", true);
  e->Quit();
  e->Quit();
  e->Run();
  EXPECT_EQ(e->m_exits.load(), 1);
  // And after the stop: returns at once.
  e->Quit();
  std::weak_ptr<test_executor> w = e;
  e.reset();
  EXPECT_TRUE(w.expired());
  EXPECT_EQ(cap.count("YOU MUST CALL QUIT"), 0u);
}

TEST(ExecutorLifecycle, JoinOnLoopThreadReturns) {
  auto e = std::make_shared<test_executor>("lc_selfjoin");
  zk_test::quit_join qj{e};
  e->Run();
  EXPECT_TRUE(zk_test::run_on(*e, [&] {
    e->Join();
    return true;
  }));
}

TEST(ExecutorLifecycle, NeverRunNeverQuitWarns) {
  log_capture cap(false);
  {
    auto e = std::make_shared<test_executor>("lc_idle");
  }
  expect_lines(cap, "YOU MUST CALL QUIT", ZK_LOG_WARN, "~zk_executor");
}

TEST(ExecutorLifecycle, NullNameThrowsLogicError) {
  EXPECT_THROW(test_executor e(nullptr), std::logic_error);
}

TEST(ExecutorLifecycle, QuitWithoutSharedOwnerThrows) {
  test_executor e("lc_unowned");
  EXPECT_THROW(e.Quit(), std::bad_weak_ptr);
}

TEST(ExecutorLifecycle, LongNameIsCutForTheThread) {
  auto e = std::make_shared<test_executor>("a_very_long_executor_name");
  zk_test::quit_join qj{e};
  e->Run();
  const std::string name = zk_test::run_on(*e, [] {
    char buf[32] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf);
  });
  EXPECT_EQ(name, "a_very_long_exe");
}

// ---- owner-rule breaches: handled without ending the process ----

TEST(ExecutorOwnerBreach, RunTwiceIsRefused) {
  log_capture cap(false);
  auto e = std::make_shared<test_executor>("br_run2");
  zk_test::quit_join qj{e};
  e->Run();
  e->Run();
  expect_lines(cap, "br_run2: Run MUST be called only once", ZK_LOG_ERROR, "Run");
  EXPECT_EQ(zk_test::run_on(*e, [] { return 7; }), 7);
  EXPECT_EQ(e->m_starts.load(), 1);
}

TEST(ExecutorOwnerBreach, DestroyedWhileRunningStopsAndJoins) {
  log_capture cap(false);
  auto e = std::make_shared<test_executor>("br_running");
  e->Run();
  const int tid = zk_test::run_on(*e, [] { return get_current_thread_id(); });
  e.reset();
  expect_lines(cap, "YOU MUST CALL QUIT", ZK_LOG_WARN, "~zk_executor");
  expect_lines(cap, "br_running destroyed while its loop runs, stopping and joining", ZK_LOG_ERROR, "~zk_executor");
  EXPECT_EQ(cap.count(ended_line("br_running", tid)), 1u);  // joined: the thread has finished
  // The kernel may list a joined thread for a moment longer.
  EXPECT_TRUE(zk_test::wait_until([&] { return thread_gone(tid); }));
}

TEST(ExecutorOwnerBreach, LastReferenceReleasedInsideHandler) {
  log_capture cap(false);
  auto e = std::make_shared<test_executor>("br_inside");
  std::weak_ptr<test_executor> w = e;
  e->Run();
  const int tid = zk_test::run_on(*e, [] { return get_current_thread_id(); });
  auto holder = std::make_shared<std::shared_ptr<test_executor>>(std::move(e));
  test_executor* raw = holder->get();
  {
    // Held until Invoke has fully returned: the call below frees the executor, and no thread may
    // still be inside one of its operations then.
    zk_test::loop_gate gate(*raw);
    raw->Invoke(
        [holder](const zk_mq_msg&) {
          holder->reset();  // the executor's destructor runs right here, inside its own loop
          return 0;
        },
        zk_mq_msg{});
    holder.reset();
  }
  ASSERT_TRUE(cap.wait_for(ended_line("br_inside", tid)));
  EXPECT_TRUE(w.expired());
  expect_lines(cap, "br_inside released on its own thread, thread detached", ZK_LOG_ERROR, "~zk_executor");
  // The detached thread frees the state and ends by itself.
  EXPECT_TRUE(zk_test::wait_until([&] { return thread_gone(tid); }));
}

// A busy loop (a 0 ms repeating timer, Invoke traffic) whose owner lets go without Quit: no hook
// may reach the owner once its derived part is being destroyed. A late hook shows as a count
// here, as "pure virtual method called", or as a sanitizer report.
class busy_executor : public zk::osal::zk_executor {
 public:
  explicit busy_executor(std::shared_ptr<std::atomic<int>> late) : zk_executor("br_busy", false), m_late(std::move(late)) {}
  ~busy_executor() override {
    m_alive = false;
    sleep_ms(5);  // widens the window in which only part of the owner is left
  }
  bool OnThreadStart() override {
    check();
    return StartTimer(nullptr, 0, true) != nullptr;
  }
  void OnTimer(const void*, void*) override {
    check();
    m_fires++;
  }
  void OnThreadExit() override { check(); }
  std::atomic<int> m_fires{0};

 private:
  void check() {
    if (!m_alive.load()) ++*m_late;
  }
  std::shared_ptr<std::atomic<int>> m_late;
  std::atomic<bool> m_alive{true};
};

// Keeps posting itself; holds the executor by raw pointer, as it runs only on that loop.
struct raw_chain {
  zk_executor* e;
  int operator()(const zk_mq_msg&) const {
    e->Invoke(*this, zk_mq_msg{});
    return 0;
  }
};

TEST(ExecutorOwnerBreach, ReleasedWhileBusyCallsNoHookOfAHalfDestroyedOwner) {
  const std::string joined = "br_busy destroyed while its loop runs, stopping and joining";
  const std::string detached = "br_busy released on its own thread, thread detached";
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    log_capture cap(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    auto e = std::make_shared<busy_executor>(late);
    std::weak_ptr<busy_executor> w = e;
    e->Run();
    ASSERT_TRUE(zk_test::wait_until([&] { return e->m_fires.load() >= 50; }));
    const int tid = e->GetThreadId();
    ASSERT_EQ(e->Invoke(raw_chain{e.get()}, zk_mq_msg{}), 0);
    // Every other run the last reference goes on a producer thread that holds the executor only
    // while it posts, as a device's thread might.
    std::thread producer;
    if (run % 2 == 0) {
      producer = std::thread([w] {
        for (int i = 0; i < 1000000; ++i) {
          const std::shared_ptr<busy_executor> sp = w.lock();
          if (!sp) break;
          sp->Invoke([](const zk_mq_msg&) { return 0; }, zk_mq_msg{});
        }
      });
    }
    e.reset();
    if (producer.joinable()) producer.join();
    ASSERT_TRUE(zk_test::wait_until([&] { return w.expired() && thread_gone(tid); }));
    EXPECT_EQ(late->load(), 0);
    expect_lines(cap, "YOU MUST CALL QUIT", ZK_LOG_WARN, "~zk_executor");
    // One ERROR for the breach, from whichever thread let go last.
    std::vector<zk_test::log_record> errors;
    std::string texts;
    for (const auto& r : cap.records()) {
      if (r.level != ZK_LOG_ERROR) continue;
      errors.push_back(r);
      texts += r.msg + "\n";
    }
    ASSERT_EQ(errors.size(), 1u) << texts;
    EXPECT_EQ(errors[0].func, "~zk_executor");
    EXPECT_TRUE(errors[0].msg == joined || errors[0].msg == detached) << texts;
  }
}

// ---- what the end of a loop releases ----

// Holds the executor and keeps posting itself: Quit must end the loop all the same, and the copy
// left queued must go with the loop.
struct self_chain {
  std::shared_ptr<test_executor> e;
  std::shared_ptr<std::atomic<int>> runs;
  int operator()(const zk_mq_msg&) const {
    ++*runs;
    e->Invoke(*this, zk_mq_msg{});
    return 0;
  }
};

// Calls f on a helper thread and waits for it with a deadline; a call that does not return is
// left behind (the test fails and its process ends with it).
bool returns_in_time(std::function<void()> f, std::chrono::seconds deadline = std::chrono::seconds(10)) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([f, done] {
    f();
    *done = true;
  });
  if (!zk_test::wait_until([&] { return done->load(); }, deadline)) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

struct end_case {
  const char* what;
  bool blocking;
  enum { kQueuedBehindQuit, kInvokedAfterTheEnd, kSelfPostingChain } kind;
};

void PrintTo(const end_case& c, std::ostream* os) { *os << c.what; }

class ExecutorLoopEnd : public ::testing::TestWithParam<end_case> {};

// Each case holds the executor in a call that never runs, then lets go of its own reference with
// no drain step: the executor must be gone as soon as its loop has ended.
TEST_P(ExecutorLoopEnd, WhatIsLeftQueuedIsReleased) {
  const end_case c = GetParam();
  log_capture cap(false);
  auto e = std::make_shared<test_executor>("end_case", c.blocking);
  std::weak_ptr<test_executor> w = e;
  std::thread runner;
  if (c.blocking) {
    runner = std::thread([raw = e.get()] { raw->Run(); });  // Run holds the executor while it runs
  } else {
    e->Run();
  }
  zk_test::run_on(*e, [] {});  // the loop runs
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // A call that holds the executor; made afresh for each Invoke, so only the queue holds it.
  auto holds_executor = [&e, ran] {
    return [e, ran](const zk_mq_msg&) {
      *ran = true;
      return 0;
    };
  };
  auto runs = std::make_shared<std::atomic<int>>(0);
  switch (c.kind) {
    case end_case::kQueuedBehindQuit: {
      zk_test::loop_gate gate(*e);
      e->Quit();
      EXPECT_EQ(e->Invoke(holds_executor(), zk_mq_msg{}), 0);  // queued, behind the quit call
      break;
    }
    case end_case::kInvokedAfterTheEnd:
      e->Quit();
      break;
    case end_case::kSelfPostingChain:
      ASSERT_EQ(e->Invoke(self_chain{e, runs}, zk_mq_msg{}), 0);
      ASSERT_TRUE(zk_test::wait_until([&] { return runs->load() >= 1000; }));
      e->Quit();
      break;
  }
  test_executor* const raw = e.get();
  const bool ended = returns_in_time([raw, &runner, blocking = c.blocking] {
    if (blocking) {
      runner.join();
    } else {
      raw->Join();
    }
  });
  ASSERT_TRUE(ended) << "the loop did not end after Quit";
  EXPECT_TRUE(e->IsStoped());
  if (c.kind == end_case::kInvokedAfterTheEnd) {
    EXPECT_EQ(e->Invoke(holds_executor(), zk_mq_msg{}), -1);
    EXPECT_EQ(cap.count("Invalid param"), 0u);  // refused without a line
  }
  e.reset();
  EXPECT_TRUE(w.expired());
  EXPECT_FALSE(ran->load());
  for (const auto& r : cap.records()) EXPECT_NE(r.level, ZK_LOG_ERROR) << r.msg;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutorLoopEnd,
    ::testing::Values(end_case{"thread_queued_behind_quit", false, end_case::kQueuedBehindQuit},
                      end_case{"thread_invoked_after_the_end", false, end_case::kInvokedAfterTheEnd},
                      end_case{"thread_self_posting_chain", false, end_case::kSelfPostingChain},
                      end_case{"blocking_queued_behind_quit", true, end_case::kQueuedBehindQuit},
                      end_case{"blocking_invoked_after_the_end", true, end_case::kInvokedAfterTheEnd},
                      end_case{"blocking_self_posting_chain", true, end_case::kSelfPostingChain}),
    [](const ::testing::TestParamInfo<end_case>& info) { return std::string(info.param.what); });

// Quit and let go without Join, as the header allows: the loop thread may end up holding the last
// reference (always so in the odd rounds, whose loop is held busy until the owner has let go).
// Only the usual WARN lines may come of it.
TEST(ExecutorLoopEnd, QuitThenReleaseWithoutJoinIsQuiet) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    log_capture cap(false);
    auto e = std::make_shared<test_executor>("end_nojoin");
    std::weak_ptr<test_executor> w = e;
    e->Run();
    const int tid = zk_test::run_on(*e, [] { return get_current_thread_id(); });
    {
      std::unique_ptr<zk_test::loop_gate> busy;
      if (round % 2 == 1) busy.reset(new zk_test::loop_gate(*e));
      e->Quit();
      e.reset();
    }
    ASSERT_TRUE(zk_test::wait_until([&] { return w.expired() && thread_gone(tid); }));
    EXPECT_EQ(cap.count(ended_line("end_nojoin", tid)), 1u);
    for (const auto& r : cap.records()) {
      EXPECT_EQ(r.level, ZK_LOG_WARN) << r.msg;
    }
    EXPECT_EQ(cap.count("YOU MUST CALL QUIT"), 0u);
  }
}

// A call whose destructor posts again, as a device released with its last handler may: destroyed
// when the executor goes, it must find the gate shut instead of a queue being torn down.
struct posts_when_destroyed {
  zk_executor* e;
  std::shared_ptr<std::atomic<int>> result;
  ~posts_when_destroyed() { result->store(e->Invoke([](const zk_mq_msg&) { return 0; }, zk_mq_msg{})); }
};

TEST(ExecutorLoopEnd, LoopThatNeverRanDropsItsQueueWithTheGateShut) {
  struct never_case {
    const char* what;
    bool run;  // Run with OnThreadStart refusing, or no Run at all
  };
  const never_case cases[] = {{"never run", false}, {"start refused", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_capture cap(false);
    auto result = std::make_shared<std::atomic<int>>(1);
    auto e = std::make_shared<test_executor>("end_never", false, false);
    std::weak_ptr<test_executor> w = e;
    auto probe = std::make_shared<posts_when_destroyed>(posts_when_destroyed{e.get(), result});
    // With a refused start the call holds the executor too: only the loop's end can free it.
    auto call = [probe, keep = c.run ? e : nullptr](const zk_mq_msg&) { return 0; };
    probe.reset();
    ASSERT_EQ(e->Invoke(std::move(call), zk_mq_msg{}), 0);
    if (c.run) {
      e->Run();
      e->Join();
      EXPECT_EQ(result->load(), -1);  // destroyed at the loop's end, unrun
    }
    e->Quit();
    e.reset();
    EXPECT_TRUE(w.expired());
    EXPECT_EQ(result->load(), -1);
    EXPECT_EQ(cap.count("YOU MUST CALL QUIT"), 0u);
  }
}

// ---- which thread is the loop thread ----

// glibc hands a joined thread's pthread_t (and its stack) to the next thread it creates: none of
// those may pass for the old loop thread.
TEST(ExecutorThreadIdentity, NoOtherThreadIsTheLoopThreadAfterJoin) {
  log_capture cap(false);
  auto e = std::make_shared<test_executor>("id_after");
  e->Run();
  EXPECT_TRUE(zk_test::run_on(*e, [&] { return e->IsThisThread(); }));
  e->Quit();
  e->Join();
  EXPECT_FALSE(e->IsThisThread());
  const int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    bool this_thread = true;
    const void* timer = &this_thread;
    std::thread t([&] {
      this_thread = e->IsThisThread();
      timer = e->StartTimer(nullptr, 10, false);
    });
    t.join();
    EXPECT_FALSE(this_thread) << i;
    EXPECT_EQ(timer, nullptr) << i;
  }
  expect_lines(cap, "StartTimer MUST be called by this-thread", ZK_LOG_ERROR, "StartTimer", kThreads);
}

// A blocking executor belongs to every thread while no loop runs, and only to its loop thread
// while one does: another thread must not reach the timer tables under the running loop.
TEST(ExecutorThreadIdentity, BlockingLoopBelongsToItsThreadWhileItRuns) {
  log_capture cap(false);
  auto e = std::make_shared<test_executor>("id_block", true);
  EXPECT_TRUE(e->IsThisThread());
  std::thread runner([raw = e.get()] { raw->Run(); });
  EXPECT_TRUE(zk_test::run_on(*e, [&] { return e->IsThisThread(); }));
  EXPECT_FALSE(e->IsThisThread());
  EXPECT_EQ(e->StartTimer(nullptr, 10, false), nullptr);
  expect_lines(cap, "StartTimer MUST be called by this-thread", ZK_LOG_ERROR, "StartTimer");
  e->Quit();
  runner.join();
  EXPECT_TRUE(e->IsThisThread());
}

// ---- exit from the process with executors still running ----

// Held by globals, as an application might: exit runs their destructors.
std::shared_ptr<test_executor> g_exit_held;
std::shared_ptr<test_executor> g_exit_signalled;
// Destroyed at exit before the executors (declared after them): a global manager that closes its
// devices on their loop as it goes.
std::shared_ptr<zk::asio::zk_tcp_mgr> g_exit_mgr;

// Writes every entry straight to standard error, so lines logged while exit runs are not lost.
void stderr_hook(int level, const char* func, int, const char* msg) {
  std::fprintf(stderr, "LOG %d %s: %s\n", level, func, msg);
}

struct exit_case {
  const char* what;
  enum { kExitFromMain, kSignal, kWatchdog } how;
  bool stuck;  // the held executor is stuck in a handler; otherwise busy with a 0 ms timer
};

void PrintTo(const exit_case& c, std::ostream* os) { *os << c.what; }

class ExecutorExit : public ::testing::TestWithParam<exit_case> {};

// Exit must end within a few seconds however busy or stuck a global executor is: a loop that comes
// back is joined, one that does not is abandoned with one ERROR line.
TEST_P(ExecutorExit, EndsWithItsStatusWhileAGlobalExecutorIsBusy) {
  if (std::getenv("ZK_TEST_EMULATED") != nullptr) {
    GTEST_SKIP() << "qemu-user aborts when a child forked from a threaded process starts a thread";
  }
  const exit_case c = GetParam();
  const zk_test::child_result r = zk_test::run_in_child(
      [c]() -> int {
        x_log_set_hook_ex(stderr_hook, false);
        if (c.how == exit_case::kWatchdog) {
          zk_executor::SetDeadLockDebugMode(true, DeadLockAbortMode::AskOnDeadLocked, 5);
        }
        g_exit_held = std::make_shared<test_executor>("exit_held");
        g_exit_held->Run();
        if (c.stuck) {
          auto entered = std::make_shared<std::atomic<bool>>(false);
          g_exit_held->Invoke(
              [entered](const zk_mq_msg&) {
                *entered = true;
                for (int i = 0; i < 6000; ++i) sleep_ms(10);  // bounded, well past the child's deadline
                return 0;
              },
              zk_mq_msg{});
          ZK_CHILD_CHECK(zk_test::wait_until([&] { return entered->load(); }));
        } else {
          ZK_CHILD_CHECK(zk_test::run_on(*g_exit_held, [] { return g_exit_held->StartTimer(nullptr, 0, true); }));
        }
        std::printf("tid=%d\n", g_exit_held->GetThreadId());
        std::fflush(stdout);
        switch (c.how) {
          case exit_case::kExitFromMain:
            std::exit(3);
          case exit_case::kSignal:
            g_exit_signalled = std::make_shared<test_executor>("exit_sig");
            g_exit_signalled->HookSignal(SIGTERM);
            g_exit_signalled->Run();
            ZK_CHILD_CHECK(zk_test::run_on(*g_exit_signalled, [] { return true; }));
            ::kill(::getpid(), SIGTERM);
            break;
          case exit_case::kWatchdog:
            // Takes the watchdog's lock once more, so that this thread's use of the executor is
            // ordered before the check that exits and destroys it (as a sanitizer sees it).
            zk_executor::SetDeadLockDebugMode(true, DeadLockAbortMode::AskOnDeadLocked, 5);
            break;
        }
        // The process ends from another thread; getting past this wait is the failure.
        zk_test::wait_until([] { return false; }, std::chrono::seconds(30));
        std::fprintf(stderr, "still alive\n");
        return 99;
      },
      std::chrono::seconds(40));
  ASSERT_TRUE(r.exited) << "signal " << r.term_signal << "\n" << r.err.substr(0, 4000);
  const size_t at = r.out.find("tid=");
  ASSERT_NE(at, std::string::npos) << r.out;
  const int tid = std::atoi(r.out.c_str() + at + 4);
  const int expected = c.how == exit_case::kExitFromMain ? 3 : c.how == exit_case::kSignal ? SIGTERM : zk_test::dead_lock_exit_status(tid);
  EXPECT_EQ(r.exit_code, expected) << r.err.substr(0, 4000);
  zk_test::expect_no_sanitizer_report(r);
  // The breach line comes from the exiting thread, which then joins or abandons the loop. A busy
  // loop may hold the last reference for a timer callback just then: the executor then ends on
  // its own thread, or not at all before the process is gone, and nothing waits for it.
  const size_t stopped = zk_test::lines_with(r.err, "LOG 300 ~zk_executor: exit_held destroyed while its loop runs, stopping and joining").size();
  const size_t detached = zk_test::lines_with(r.err, "LOG 300 ~zk_executor: exit_held released on its own thread, thread detached").size();
  const auto abandoned = zk_test::lines_with(r.err, "LOG 300 ~zk_executor: exit_held loop still busy at exit: thread detached, its state abandoned");
  if (c.how == exit_case::kWatchdog) {
    // The exiting watchdog holds the stuck executor, so exit never runs its destructor.
    EXPECT_EQ(stopped + detached + abandoned.size(), 0u) << r.err.substr(0, 4000);
    return;
  }
  if (c.stuck) {
    EXPECT_EQ(stopped, 1u) << r.err.substr(0, 4000);
    EXPECT_EQ(detached, 0u) << r.err.substr(0, 4000);
  } else {
    EXPECT_LE(stopped + detached, 1u) << r.err.substr(0, 4000);
  }
  EXPECT_EQ(abandoned.size(), c.stuck ? 1u : 0u) << r.err.substr(0, 4000);
}

// A close on the loop of an executor stuck in a handler, made while the process exits, is run by
// the caller after a bound instead of waiting for ever.
TEST(ExecutorExitRunOnLoop, StepForAStuckLoopIsRunByTheCaller) {
  if (std::getenv("ZK_TEST_EMULATED") != nullptr) {
    GTEST_SKIP() << "qemu-user aborts when a child forked from a threaded process starts a thread";
  }
  const zk_test::child_result r = zk_test::run_in_child(
      []() -> int {
        x_log_set_hook_ex(stderr_hook, false);
        g_exit_held = std::make_shared<test_executor>("exit_held");
        g_exit_held->Run();
        g_exit_mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(1, 1), g_exit_held);
        auto server = std::make_shared<zk::asio::zk_acceptor_socket_param>();
        server->m_executor = g_exit_held;
        const zk_test::reserved_port hold;
        ZK_CHILD_CHECK(hold.ok());
        server->m_listenPort = hold.text();
        ZK_CHILD_CHECK(g_exit_mgr->OpenServerSocket(server) > 0);
        auto entered = std::make_shared<std::atomic<bool>>(false);
        g_exit_held->Invoke(
            [entered](const zk_mq_msg&) {
              *entered = true;
              for (int i = 0; i < 6000; ++i) sleep_ms(10);
              return 0;
            },
            zk_mq_msg{});
        ZK_CHILD_CHECK(zk_test::wait_until([&] { return entered->load(); }));
        std::exit(3);
      },
      std::chrono::seconds(40));
  ASSERT_TRUE(r.exited) << "signal " << r.term_signal << "\n" << r.err.substr(0, 4000);
  EXPECT_EQ(r.exit_code, 3) << r.err.substr(0, 4000);
  zk_test::expect_no_sanitizer_report(r);
  EXPECT_EQ(zk_test::lines_with(r.err, "LOG 300 zk_run_on_loop: exit_held loop still busy at exit: step run here").size(), 1u)
      << r.err.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutorExit,
    ::testing::Values(exit_case{"exit_from_main_busy", exit_case::kExitFromMain, false},
                      exit_case{"exit_from_main_stuck", exit_case::kExitFromMain, true},
                      exit_case{"signal_exit_other_stuck", exit_case::kSignal, true},
                      exit_case{"watchdog_exit_stuck", exit_case::kWatchdog, true}),
    [](const ::testing::TestParamInfo<exit_case>& info) { return std::string(info.param.what); });

// ---- Invoke ----

TEST(ExecutorInvoke, NeverRunsInsideTheCall) {
  auto e = std::make_shared<test_executor>("iv_inside");
  zk_test::quit_join qj{e};
  e->Run();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  const bool ran_before_return = zk_test::run_on(*e, [&] {
    e->Invoke(
        [ran](const zk_mq_msg&) {
          *ran = true;
          return 0;
        },
        zk_mq_msg{});
    return ran->load();
  });
  EXPECT_FALSE(ran_before_return);
  EXPECT_TRUE(zk_test::wait_until([&] { return ran->load(); }));
}

TEST(ExecutorInvoke, RunsInPostingOrderPerThread) {
  auto e = std::make_shared<test_executor>("iv_order");
  zk_test::quit_join qj{e};
  e->Run();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<uint32_t>> seen(kThreads);  // touched on the loop thread only
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        zk_mq_msg m{static_cast<uint32_t>(t), static_cast<uint32_t>(i), 0};
        ASSERT_EQ(e->Invoke(
                      [&seen](const zk_mq_msg& msg) {
                        seen[msg.m_msg].push_back(msg.m_wparam);
                        return 0;
                      },
                      m),
                  0);
      }
    });
  }
  for (auto& p : producers) p.join();
  zk_test::run_on(*e, [] {});  // everything posted before has run
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], static_cast<uint32_t>(i)) << t;
  }
}

TEST(ExecutorInvoke, MessagesAreCopied) {
  auto e = std::make_shared<test_executor>("iv_copy");
  zk_test::quit_join qj{e};
  e->Run();
  zk_mq_msg small{1, 2, 3};
  zk_mq_msg_ex big{};
  big.m_msg = 9;
  big.m_size = sizeof big.m_data;
  for (size_t i = 0; i < sizeof big.m_data; ++i) big.m_data[i] = static_cast<uint8_t>(i);
  const zk_mq_msg small_orig = small;
  const zk_mq_msg_ex big_orig = big;

  auto got_small = std::make_shared<zk_mq_msg>();
  auto got_big = std::make_shared<zk_mq_msg_ex>();
  auto small_addr = std::make_shared<const void*>(nullptr);
  auto big_addr = std::make_shared<const void*>(nullptr);
  {
    zk_test::loop_gate gate(*e);  // nothing queued below can run before the caller's copies change
    e->Invoke(
        [=](const zk_mq_msg& m) {
          *got_small = m;
          *small_addr = &m;
          return 0;
        },
        small);
    e->Invoke(
        [=](const zk_mq_msg_ex& m) {
          *got_big = m;
          *big_addr = &m;
          return 0;
        },
        big);
    small.m_msg = 100;
    std::memset(big.m_data, 0xee, sizeof big.m_data);
  }
  zk_test::run_on(*e, [] {});
  EXPECT_EQ(std::memcmp(got_small.get(), &small_orig, sizeof small_orig), 0);
  EXPECT_EQ(std::memcmp(got_big.get(), &big_orig, sizeof big_orig), 0);
  EXPECT_NE(*small_addr, static_cast<const void*>(&small));
  EXPECT_NE(*big_addr, static_cast<const void*>(&big));
}

TEST(ExecutorInvoke, EmptyFunctionRefused) {
  log_capture cap(false);
  auto e = std::make_shared<test_executor>("iv_empty");
  zk_test::quit_join qj{e};
  EXPECT_EQ(e->Invoke(std::function<int(const zk_mq_msg&)>(), zk_mq_msg{}), -1);
  EXPECT_EQ(e->Invoke(std::function<int(const zk_mq_msg_ex&)>(), zk_mq_msg_ex{}), -1);
  expect_lines(cap, "Invalid param", ZK_LOG_ERROR, "Invoke", 2);
}

// ---- exceptions escaping handlers ----

struct throw_case {
  const char* what;
  std::function<void()> thrower;
  const char* expected_line;
};

TEST(ExecutorExceptions, LoggedOnceAndLoopGoesOn) {
  const throw_case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "thread exception boom"},
      {"non-std int", [] { throw 42; }, "thread exception unknown exception"},
      {"bad_function_call", [] { std::function<void()>()(); }, "thread exception bad_function_call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_capture cap(false);
    auto e = std::make_shared<test_executor>("ex_loop");
    e->Run();
    auto after = std::make_shared<std::atomic<int>>(0);
    {
      zk_test::loop_gate gate(*e);  // queue the throwing call and two more behind it
      auto thrower = c.thrower;
      e->Invoke(
          [thrower](const zk_mq_msg&) {
            thrower();
            return 0;
          },
          zk_mq_msg{});
      for (int i = 0; i < 2; ++i) {
        e->Invoke(
            [after](const zk_mq_msg&) {
              ++*after;
              return 0;
            },
            zk_mq_msg{});
      }
    }
    EXPECT_TRUE(zk_test::wait_until([&] { return after->load() == 2; }));
    EXPECT_FALSE(e->IsStoped());
    e->Quit();
    e->Join();
    expect_lines(cap, "thread exception", ZK_LOG_ERROR, "ThreadProc");
    EXPECT_EQ(cap.count(c.expected_line), 1u);
    EXPECT_EQ(e->m_exits.load(), 1);
  }
}

// Hooks that throw do not end the process either: a throwing OnThreadStart counts as false.
class throwing_hooks : public zk::osal::zk_executor {
 public:
  throwing_hooks(bool throw_in_start) : zk_executor("ex_hooks", false), m_throw_in_start(throw_in_start) {}
  bool OnThreadStart() override {
    if (m_throw_in_start) throw std::runtime_error("start boom");
    return true;
  }
  void OnThreadExit() override {
    m_exit_calls++;
    throw 7;
  }
  void OnTimer(const void*, void*) override {}
  std::atomic<int> m_exit_calls{0};

 private:
  bool m_throw_in_start;
};

TEST(ExecutorExceptions, ThrowingHooksAreLogged) {
  struct hook_case {
    bool throw_in_start;
    const char* expected_line;
    int exit_calls;
  };
  const hook_case cases[] = {
      {true, "thread exception start boom", 0},
      {false, "thread exception unknown exception", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_line);
    log_capture cap(false);
    auto e = std::make_shared<throwing_hooks>(c.throw_in_start);
    e->Run();
    e->Quit();
    e->Join();
    expect_lines(cap, c.expected_line, ZK_LOG_ERROR, "ThreadProc");
    EXPECT_EQ(cap.count(" edned"), 1u);
    EXPECT_EQ(e->m_exit_calls.load(), c.exit_calls);
  }
}
