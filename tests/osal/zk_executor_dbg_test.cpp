// The dead-lock watchdog, each case in a forked child: the watchdog is process-wide, checks every
// 5 seconds and may end the process. These cases take tens of seconds each and run in parallel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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

const DeadLockAbortMode kMode = DeadLockAbortMode::AskOnDeadLocked;
// Enough for several 5-second checks.
const std::chrono::seconds kWatch(60);
const std::chrono::seconds kChild(100);

// Records the counts OnDeadLocked is asked with; m_answer chooses the result (2: keep watching).
class wd_executor : public test_executor {
 public:
  explicit wd_executor(const char* name) : test_executor(name) {}
  int OnDeadLocked(int seconds) override {
    // Recorded after the answer, so a test that sees the count also sees what the answer did.
    const int result = m_answer ? m_answer(seconds) : 2;
    std::lock_guard<std::mutex> lk(m_mu);
    m_counts.push_back(seconds);
    return result;
  }
  std::vector<int> counts() {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_counts;
  }
  bool wait_counts(size_t n) {
    return zk_test::wait_until([&] { return counts().size() >= n; }, kWatch);
  }
  // Set before Run (the watchdog asks only running executors); runs on the watchdog thread.
  std::function<int(int)> m_answer;

 private:
  std::mutex m_mu;
  std::vector<int> m_counts;
};

// Blocks the executor's loop inside one call until open() (bounded, so a failed child still ends).
class blocker {
 public:
  void block(zk_executor& e) {
    std::shared_future<void> open = m_open.get_future().share();
    e.Invoke(
        [open](const zk_mq_msg&) {
          open.wait_for(std::chrono::seconds(90));
          return 0;
        },
        zk_mq_msg{});
  }
  void open() { m_open.set_value(); }

 private:
  std::promise<void> m_open;
};

std::string abort_line(const char* name, int tid, int result) {
  return std::string(name) + " (" + std::to_string(tid) + ") DEAD LOCK ABORT ==> " + std::to_string(result);
}

// The value the child printed as "<tag>=<value>" (its standard output also has the writer's notices).
std::string printed(const std::string& out, const std::string& tag) {
  const size_t at = out.find(tag + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + tag.size() + 1;
  return out.substr(from, out.find_first_of(" \n", from) - from);
}

// At least n entries with msg, each ERROR from "DoCheck".
bool abort_lines(const log_capture& cap, const std::string& msg, size_t n) {
  return cap.wait_for(msg, n) && cap.all_from(msg, ZK_LOG_ERROR, "DoCheck");
}

}  // namespace

// Threshold 20: an executor that blocks is reported at the 4th check after its last answer
// (count 20), and result 2 asks again at every later check with 5 more. The executor at the
// lower address blocks from the start and serves as the check counter; the other one answers
// until that first report, then blocks too.
TEST(DeadLockWatchdog, BlockedExecutorIsReportedAtTheFourthCheckAndAskedAgain) {
  const child_result r = run_in_child(
      [] {
        log_capture cap;
        zk_executor::SetDeadLockDebugMode(true, kMode, 20);
        auto a = std::make_shared<wd_executor>("wd_a");
        auto b = std::make_shared<wd_executor>("wd_b");
        wd_executor* const clock = a.get() < b.get() ? a.get() : b.get();
        wd_executor* const late = a.get() < b.get() ? b.get() : a.get();
        blocker clock_block;
        blocker late_block;
        std::vector<int> clock_at_late_report;
        clock->m_answer = [late, &late_block](int seconds) {
          if (seconds == 20) late_block.block(*late);
          return 2;
        };
        late->m_answer = [clock, &clock_at_late_report](int) {
          if (clock_at_late_report.empty()) clock_at_late_report = clock->counts();
          return 2;
        };
        a->Run();
        b->Run();
        clock_block.block(*clock);

        ZK_CHILD_CHECK(late->wait_counts(1));
        // late answered the probe of check 3 and blocked during check 4: it is reported at check 7,
        // in the pass where the clock is asked for the 4th time.
        ZK_CHILD_CHECK((clock_at_late_report == std::vector<int>{20, 25, 30, 35}));
        ZK_CHILD_CHECK(late->counts().front() == 20);
        ZK_CHILD_CHECK(abort_lines(cap, abort_line(clock->GetName(), clock->GetThreadId(), 2), 4));
        ZK_CHILD_CHECK(abort_lines(cap, abort_line(late->GetName(), late->GetThreadId(), 2), 1));

        zk_executor::SetDeadLockDebugMode(false, kMode, 20);
        clock_block.open();
        late_block.open();
        zk_test::quit_and_join(*a);
        zk_test::quit_and_join(*b);
        return 0;
      },
      kChild);
  EXPECT_TRUE(zk_test::child_passed(r));
}

// Threshold 5 or less: a healthy executor's count is 5 at every check, so it is asked at each.
// Executors that are not watched, or not running their loop, are never asked.
class DeadLockWatchdogLowThreshold : public ::testing::TestWithParam<int> {};

TEST_P(DeadLockWatchdogLowThreshold, HealthyExecutorIsAskedAtEveryCheck) {
  const int threshold = GetParam();
  const child_result r = run_in_child(
      [threshold] {
        log_capture cap;
        // Created disabled first: executors constructed now are not registered.
        zk_executor::SetDeadLockDebugMode(false, kMode, threshold);
        auto before = std::make_shared<wd_executor>("wd_before");
        before->Run();
        zk_executor::SetDeadLockDebugMode(true, kMode, threshold);
        auto healthy = std::make_shared<wd_executor>("wd_healthy");
        auto idle = std::make_shared<wd_executor>("wd_idle");  // never run
        auto ended = std::make_shared<wd_executor>("wd_ended");
        healthy->Run();
        ended->Run();
        zk_test::quit_and_join(*ended);

        ZK_CHILD_CHECK(healthy->wait_counts(2));
        ZK_CHILD_CHECK((healthy->counts() == std::vector<int>{5, 5}));
        ZK_CHILD_CHECK(before->counts().empty());
        ZK_CHILD_CHECK(idle->counts().empty());
        ZK_CHILD_CHECK(ended->counts().empty());
        ZK_CHILD_CHECK(abort_lines(cap, abort_line("wd_healthy", healthy->GetThreadId(), 2), 2));
        ZK_CHILD_CHECK(cap.count("DEAD LOCK ABORT") == cap.count("wd_healthy ("));

        zk_executor::SetDeadLockDebugMode(false, kMode, threshold);
        zk_test::quit_and_join(*healthy);
        zk_test::quit_and_join(*before);
        idle->Quit();
        return 0;
      },
      kChild);
  EXPECT_TRUE(zk_test::child_passed(r));
}

INSTANTIATE_TEST_SUITE_P(Thresholds, DeadLockWatchdogLowThreshold, ::testing::Values(5, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return "t" + std::to_string(info.param); });

// The default OnDeadLocked (0) ends the process with the stuck thread's id, after the line.
TEST(DeadLockWatchdog, DefaultResultExitsWithTheStuckThreadId) {
  const child_result r = run_in_child(
      [] {
        zk_executor::SetDeadLockDebugMode(true, kMode, 5);
        auto e = std::make_shared<test_executor>("wd_default");
        e->Run();
        blocker b;
        b.block(*e);
        ZK_CHILD_CHECK(zk_test::wait_until([&] { return e->GetThreadId() != 0; }));
        std::printf("tid=%d\n", e->GetThreadId());
        std::fflush(stdout);
        // The watchdog thread ends the process; getting past this wait is the failure.
        zk_test::wait_until([] { return false; }, std::chrono::seconds(30));
        std::fprintf(stderr, "still alive after the checks\n");
        b.open();
        zk_test::quit_and_join(*e);
        return 99;
      },
      kChild);
  ASSERT_TRUE(r.exited) << r.err;
  const int tid = std::atoi(printed(r.out, "tid").c_str());
  ASSERT_GT(tid, 0) << r.out;
  EXPECT_EQ(r.exit_code, zk_test::dead_lock_exit_status(tid)) << r.err;
  zk_test::expect_no_sanitizer_report(r);
  // Flushed before the exit, and written by the watchdog's own thread.
  const std::string msg = abort_line("wd_default", tid, 0);
  const auto lines = zk_test::lines_with(r.err, msg);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(zk_test::is_log_line(lines[0], "ERROR", msg, "DoCheck")) << lines[0];
  EXPECT_NE(lines[0].find("T[DaemonThread]"), std::string::npos) << lines[0];
}

// Disabling skips the checks but keeps the counts; an executor destroyed meanwhile is removed
// for good and never touched after re-enabling (a sanitizer build reports any touch).
TEST(DeadLockWatchdog, DestroyedWhileDisabledIsNeverTouchedAndCountsSurvive) {
  const child_result r = run_in_child(
      [] {
        zk_executor::SetDeadLockDebugMode(true, kMode, 15);
        auto stuck = std::make_shared<wd_executor>("wd_stuck");
        auto doomed = std::make_shared<wd_executor>("wd_doomed");
        stuck->Run();
        doomed->Run();
        blocker stuck_block;
        blocker doomed_block;
        stuck_block.block(*stuck);
        doomed_block.block(*doomed);
        ZK_CHILD_CHECK(stuck->wait_counts(1));
        ZK_CHILD_CHECK(doomed->wait_counts(1));
        ZK_CHILD_CHECK(stuck->counts().front() == 15);

        zk_executor::SetDeadLockDebugMode(false, kMode, 15);
        doomed_block.open();
        zk_test::quit_and_join(*doomed);
        doomed.reset();
        // At least one check falls into this pause and must be skipped.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        ZK_CHILD_CHECK(stuck->counts().size() == 1);

        zk_executor::SetDeadLockDebugMode(true, kMode, 15);
        ZK_CHILD_CHECK(stuck->wait_counts(2));
        ZK_CHILD_CHECK((stuck->counts() == std::vector<int>{15, 20}));

        zk_executor::SetDeadLockDebugMode(false, kMode, 15);
        stuck_block.open();
        zk_test::quit_and_join(*stuck);
        return 0;
      },
      kChild);
  ASSERT_TRUE(zk_test::child_passed(r));
}

// Result 1 runs "reboot" after the line has reached standard error, reports a failing command
// and keeps watching. "reboot" resolves to a harmless script through the child's PATH.
struct reboot_case {
  const char* how;
  int script_status;
  const char* failure;  // the expected failure line, or null
};

void PrintTo(const reboot_case& c, std::ostream* os) { *os << c.how; }

class DeadLockWatchdogReboot : public ::testing::TestWithParam<reboot_case> {};

TEST_P(DeadLockWatchdogReboot, RebootResultRunsTheCommandAfterTheLine) {
  const reboot_case c = GetParam();
  const child_result r = run_in_child(
      [c] {
        char dir[] = "/tmp/zk_reboot_XXXXXX";
        ZK_CHILD_CHECK(::mkdtemp(dir) != nullptr);
        const std::string script = std::string(dir) + "/reboot";
        FILE* f = std::fopen(script.c_str(), "w");
        ZK_CHILD_CHECK(f != nullptr);
        std::fprintf(f, "#!/bin/sh\necho 'harmless reboot ran' >&2\nexit %d\n", c.script_status);
        std::fclose(f);
        ZK_CHILD_CHECK(::chmod(script.c_str(), 0755) == 0);
        ZK_CHILD_CHECK(::setenv("PATH", dir, 1) == 0);
        // system() needs a shell this process can start (not so under some emulators).
        const bool shell_works = std::system("exit 7") == (7 << 8);
        if (!shell_works) {
          ::unlink(script.c_str());
          ::rmdir(dir);
          return 77;
        }

        zk_executor::SetDeadLockDebugMode(true, kMode, 5);
        auto e = std::make_shared<wd_executor>("wd_reboot");
        e->m_answer = [](int) {
          static int asked = 0;
          return ++asked == 1 ? 1 : 2;
        };
        e->Run();
        ZK_CHILD_CHECK(e->wait_counts(2));
        ZK_CHILD_CHECK((e->counts() == std::vector<int>{5, 5}));
        zk_executor::SetDeadLockDebugMode(false, kMode, 5);
        zk_test::quit_and_join(*e);
        ::unlink(script.c_str());
        ::rmdir(dir);
        return 0;
      },
      kChild);
  if (r.exited && r.exit_code == 77) GTEST_SKIP() << "system() cannot start /bin/sh in this environment";
  ASSERT_TRUE(zk_test::child_passed(r));
  const auto ran = zk_test::lines_with(r.err, "harmless reboot ran");
  ASSERT_EQ(ran.size(), 1u) << r.err;
  const size_t line_at = r.err.find("DEAD LOCK ABORT ==> 1");
  const size_t ran_at = r.err.find("harmless reboot ran");
  ASSERT_NE(line_at, std::string::npos) << r.err;
  EXPECT_LT(line_at, ran_at) << "the line must be written before the command runs\n" << r.err;
  if (c.failure != nullptr) {
    const auto failed = zk_test::lines_with(r.err, c.failure);
    ASSERT_EQ(failed.size(), 1u) << r.err;
    EXPECT_TRUE(zk_test::is_log_line(failed[0], "ERROR", c.failure, "DoCheck")) << failed[0];
    EXPECT_LT(ran_at, r.err.find(c.failure)) << r.err;
  } else {
    EXPECT_TRUE(zk_test::lines_with(r.err, "reboot failed").empty()) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, DeadLockWatchdogReboot,
                         ::testing::Values(reboot_case{"failing", 3, "reboot failed 768"},
                                           reboot_case{"succeeding", 0, nullptr}),
                         [](const ::testing::TestParamInfo<reboot_case>& info) {
                           return std::string(info.param.how);
                         });

// ---- the watchdog holds no lock while application code runs ----

// OnDeadLocked may construct and destroy executors (which register with the watchdog) and wait
// for other threads that do: nothing of the watchdog is locked meanwhile.
TEST(DeadLockWatchdog, OnDeadLockedMayConstructAndDestroyExecutors) {
  const child_result r = run_in_child(
      [] {
        zk_executor::SetDeadLockDebugMode(true, kMode, 5);
        auto e = std::make_shared<wd_executor>("wd_maker");
        std::atomic<int> made{0};
        e->m_answer = [&made](int) {
          auto local = std::make_shared<test_executor>("wd_local");  // constructed here
          std::thread other([] { auto t = std::make_shared<test_executor>("wd_other"); });
          other.join();  // another thread constructs and destroys one meanwhile
          local.reset();
          made.fetch_add(1);
          return 2;
        };
        e->Run();
        ZK_CHILD_CHECK(zk_test::wait_until([&] { return made.load() >= 2; }, kWatch));
        zk_executor::SetDeadLockDebugMode(false, kMode, 5);
        zk_test::quit_and_join(*e);
        return 0;
      },
      kChild);
  ASSERT_TRUE(zk_test::child_passed(r));
}

// An executor whose OnThreadStart returned false runs no loop: it is not dead-locked, so the
// process is not ended for it.
TEST(DeadLockWatchdog, ExecutorThatSkippedItsLoopIsNotJudged) {
  const child_result r = run_in_child(
      [] {
        log_capture cap;
        zk_executor::SetDeadLockDebugMode(true, kMode, 5);
        auto skipped = std::make_shared<test_executor>("wd_skipped", false, false);
        auto healthy = std::make_shared<wd_executor>("wd_clock");
        skipped->Run();
        healthy->Run();
        skipped->Join();
        // Three checks: the skipped executor would have been judged at the first one.
        ZK_CHILD_CHECK(healthy->wait_counts(3));
        ZK_CHILD_CHECK(cap.count("wd_skipped (") == 0);
        zk_executor::SetDeadLockDebugMode(false, kMode, 5);
        zk_test::quit_and_join(*healthy);
        skipped->Quit();
        return 0;
      },
      kChild);
  ASSERT_TRUE(zk_test::child_passed(r));
}

// The dead-lock exit of a stuck executor that a static holds: the exit releases it, and must not
// wait for its loop.
TEST(DeadLockWatchdog, DeadLockExitEndsWhileTheStuckExecutorIsHeldByAStatic) {
  const auto start = std::chrono::steady_clock::now();
  const child_result r = run_in_child(
      [] {
        static std::shared_ptr<test_executor> stuck;  // released by the exit
        zk_executor::SetDeadLockDebugMode(true, kMode, 5);
        stuck = std::make_shared<test_executor>("wd_static");
        stuck->Run();
        blocker b;
        b.block(*stuck);
        ZK_CHILD_CHECK(zk_test::wait_until([] { return stuck->GetThreadId() != 0; }));
        std::printf("tid=%d\n", stuck->GetThreadId());
        std::fflush(stdout);
        zk_test::wait_until([] { return false; }, std::chrono::seconds(30));
        b.open();
        return 99;
      },
      std::chrono::seconds(40));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.exited) << "signal " << r.term_signal << "\n" << r.err;
  const int tid = std::atoi(printed(r.out, "tid").c_str());
  ASSERT_GT(tid, 0) << r.out;
  EXPECT_EQ(r.exit_code, zk_test::dead_lock_exit_status(tid)) << r.err;
  EXPECT_LT(took, 25.0);
  const std::string msg = abort_line("wd_static", tid, 0);
  const auto lines = zk_test::lines_with(r.err, msg);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(zk_test::is_log_line(lines[0], "ERROR", msg, "DoCheck")) << lines[0];
}
