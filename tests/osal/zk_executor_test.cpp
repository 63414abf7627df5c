#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zk/osal/zk_executor.h>
#include <zk/osal/zk_osal_utils.h>

#include "support/child_check.h"
#include "support/log_capture.h"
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
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err.substr(0, 4000);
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
  EXPECT_TRUE(e->IsThisThread());  // always, in blocking mode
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

TEST(ExecutorOwnerBreach, QuitThenReleaseWithoutJoin) {
  log_capture cap(false);
  auto e = std::make_shared<test_executor>("br_nojoin");
  std::weak_ptr<test_executor> w = e;
  e->Run();
  const int tid = zk_test::run_on(*e, [] { return get_current_thread_id(); });
  e->Quit();
  e.reset();  // the loop thread may hold the last reference now, or this was it
  EXPECT_TRUE(zk_test::wait_until([&] { return w.expired() && thread_gone(tid); }));
  EXPECT_EQ(cap.count(ended_line("br_nojoin", tid)), 1u);
  EXPECT_EQ(cap.count("YOU MUST CALL QUIT"), 0u);
}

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
