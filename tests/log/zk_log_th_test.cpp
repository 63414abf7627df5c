// The writer: every queued line reaches standard error, whole and in each thread's order, flush
// waits for what was queued before it, and the exit sequence prints its notices and writes the
// whole backlog. Each case runs in a forked child whose standard error is a file.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zk/log/zk_log.h>

#include "log/log_test_util.h"
#include "support/child_check.h"
#include "support/child_process.h"
#include "support/fd_exhaustion.h"
#include "support/resident_memory.h"

namespace {

using zk_log_test::log_test;
using zk_test::run_in_child;

// Sequence numbers of the lines whose message is "<tag> <n>", in the order written.
std::vector<int> sequence(const std::string& err, const std::string& tag) {
  std::vector<int> out;
  for (const auto& m : zk_log_test::messages(err)) {
    if (m.compare(0, tag.size() + 1, tag + " ") == 0) out.push_back(std::stoi(m.substr(tag.size() + 1)));
  }
  return out;
}

std::vector<int> iota_vec(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

// What the child has on its standard error right now (it is a regular file).
std::string own_stderr() {
  std::ifstream in("/proc/self/fd/2", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The writer's own notices (lines starting "zk_log" or "async zk_log"), for failure messages.
std::string notices(const std::string& err) {
  std::string out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 6, "zk_log") == 0 || line.compare(0, 12, "async zk_log") == 0) out += line + "\n";
  }
  return out;
}

using Writer = log_test;

TEST_F(Writer, BurstOf2000LinesArrivesWholeAndInOrder) {
  const auto r = run_in_child([] {
    for (int i = 0; i < 2000; ++i) ZK_LOGN("burst %d", i);
    return x_log_flush(10000) ? 0 : 2;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  EXPECT_EQ(sequence(r.err, "burst"), iota_vec(2000));
}

// Short lines travel inside the queue's storage and long ones on the heap: lines of every length
// across that boundary, mixed in one thread, arrive whole and in order.
TEST_F(Writer, LinesOfEveryLengthArriveWholeAndInOrder) {
  constexpr int kLines = 700;
  auto pad = [](int i) { return std::string(static_cast<size_t>(1 + i % 350), static_cast<char>('a' + i % 26)); };
  const auto r = run_in_child([&pad] {
    for (int i = 0; i < kLines; ++i) ZK_LOGN("len %d %s", i, pad(i).c_str());
    return x_log_flush(10000) ? 0 : 2;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  std::vector<std::string> got;
  for (const auto& m : zk_log_test::messages(r.err)) {
    if (m.compare(0, 4, "len ") == 0) got.push_back(m);
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[static_cast<size_t>(i)], "len " + std::to_string(i) + " " + pad(i));
  }
}

// Standard error a pipe whose reader has gone: the writer's writes fail, the process lives on
// (SIGPIPE left at its default action), and the application's own SIGPIPE state is untouched.
TEST_F(Writer, StandardErrorWithoutAReaderDoesNotEndTheProcess) {
  const auto r = run_in_child([] {
    ::signal(SIGPIPE, SIG_DFL);
    int p[2];
    if (::pipe(p) != 0) return 4;
    ::close(p[0]);
    if (::dup2(p[1], STDERR_FILENO) < 0) return 5;
    ::close(p[1]);
    for (int i = 0; i < 3; ++i) ZK_LOGE("into a pipe nobody reads %d", i);
    (void)x_log_flush(2000);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) return 6;
    std::printf("survived\n");
    return 0;
  });
  ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("survived"), std::string::npos) << r.out;
}

// Without a flush: the backlog of a burst with nothing logged afterwards drains on its own.
TEST_F(Writer, BacklogDrainsWithoutFurtherLines) {
  const auto r = run_in_child([] {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([] {
        for (int i = 0; i < 5000; ++i) ZK_LOGN("load %d", i);
      });
    }
    for (auto& t : ts) t.join();
    for (int i = 0; i < 1000; ++i) {  // 10 s at most
      size_t n = 0;
      const std::string all = own_stderr();
      for (size_t at = all.find("] load "); at != std::string::npos; at = all.find("] load ", at + 1)) ++n;
      if (n == 20000) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 3;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
}

TEST_F(Writer, TwoThreadsKeepTheirOwnOrder) {
  const auto r = run_in_child([] {
    std::atomic<bool> go{false};
    auto body = [&go](const char* tag) {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 5000; ++i) ZK_LOGN("%s %d", tag, i);
    };
    std::thread a(body, "a");
    std::thread b(body, "b");
    go = true;
    a.join();
    b.join();
    return x_log_flush(10000) ? 0 : 2;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  EXPECT_EQ(sequence(r.err, "a"), iota_vec(5000));
  EXPECT_EQ(sequence(r.err, "b"), iota_vec(5000));
}

TEST_F(Writer, FlushReturnsOnceEveryEarlierLineIsWritten) {
  const auto r = run_in_child([] {
    if (!x_log_flush(100)) return 3;  // nothing logged yet: nothing to wait for
    std::atomic<bool> stop{false};
    std::thread other([&stop] {  // another thread keeps the writer busy meanwhile, at a rate it can follow
      for (int i = 0; i < 100000 && !stop.load(); ++i) {
        ZK_LOGN("noise %d", i);
        if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    int logged = 0;
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 50 * (round + 1); ++i) ZK_LOGN("mine %d", logged++);
      if (!x_log_flush(10000)) return 2;
      const std::string all = own_stderr();
      const std::string last = "] mine " + std::to_string(logged - 1) + "  ";
      if (all.find(last) == std::string::npos) return 4;
    }
    stop = true;
    other.join();
    return x_log_flush(10000) ? 0 : 2;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  EXPECT_EQ(sequence(r.err, "mine"), iota_vec(50 * 20 * 21 / 2));
}

// A child created by fork gets a writer of its own (the parent's thread does not exist there).
TEST_F(Writer, ForkedChildLogsThroughItsOwnWriter) {
  if (std::getenv("ZK_TEST_EMULATED") != nullptr) {
    GTEST_SKIP() << "qemu-user aborts when a child forked from a threaded process starts a thread";
  }
  ZK_LOGN("parent line");
  ASSERT_TRUE(x_log_flush(10000));
  const auto r = run_in_child([]() -> int {
    ZK_LOGN("child %d", 0);
    const int rc = x_log_flush(10000) ? 0 : 2;
    // Leave without exit-time work: a leak checker would stumble over the parent's threads, which
    // it still lists but which do not exist in the child.
    std::fflush(nullptr);
    _exit(rc);
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  EXPECT_EQ(sequence(r.err, "child"), iota_vec(1));
  EXPECT_NE(r.err.find("async zk_log:FD:"), std::string::npos) << r.err;
}

// When no writer thread can be started (thread limit, no memory for a stack), logging still
// neither throws nor locks up: the lines go straight to standard error.
TEST_F(Writer, LinesStillArriveWhenNoWriterThreadCanStart) {
  if (std::getenv("ZK_TEST_EMULATED") != nullptr) {
    GTEST_SKIP() << "qemu-user aborts when a child forked from a threaded process starts a thread";
  }
  const auto r = run_in_child([]() -> int {
    // A default stack no address space can hold makes every new thread fail.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ~static_cast<size_t>(0) & ~static_cast<size_t>(0xFFFFF));
    const int rc = pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    if (rc != 0) return 5;
    for (int i = 0; i < 3; ++i) ZK_LOGN("direct %d", i);
    // Tried again a second later: still no thread, and still quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int i = 3; i < 5; ++i) ZK_LOGN("direct %d", i);
    std::fflush(nullptr);
    _exit(0);  // leak checkers would need a thread of their own
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  EXPECT_EQ(sequence(r.err, "direct"), iota_vec(5));
  // The failed start is told once, not for every line.
  EXPECT_EQ(count_of(r.err, "zk_log:log th reset"), 1u) << r.err;
  EXPECT_LE(count_of(r.err, "async zk_log:FD:"), 1u) << r.err;
  EXPECT_EQ(r.out, "");
}

// Without an epoll instance (no descriptor left for it) the writer waits in poll on its event:
// lines still arrive at once, and the failure is told once instead of every 100 ms.
TEST_F(Writer, WithoutEpollLinesStillArriveAndTheFailureIsToldOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UndefinedBehaviorSanitizer probes memory through a pipe and reports every "
                  "polymorphic object as invalid when no descriptor is left for it";
#endif
  const auto r = run_in_child([]() -> int {
    zk_test::fd_exhaustion fds(1);  // the event takes the last descriptor
    if (!fds.active()) return 5;
    ZK_LOGN("no epoll %d", 0);
    for (int i = 1; i < 20; ++i) {
      if (!x_log_flush(10000)) return 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ZK_LOGN("no epoll %d", i);
    }
    if (!x_log_flush(10000)) return 2;
    fds.release();
    return 0;
  });
  ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
  if (r.exit_code == 5) GTEST_SKIP() << "the descriptor limit cannot be lowered here";
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 4000);
  EXPECT_EQ(sequence(r.err, "no epoll"), iota_vec(20));
  EXPECT_EQ(count_of(r.err, "zk_log:epoll_create1 errno 24 "), 1u) << r.err.substr(0, 4000);
  EXPECT_EQ(count_of(r.err, "zk_log:epoll_wait"), 0u) << r.err.substr(0, 4000);
}

TEST_F(Writer, ExitPrintsTheNoticesInOrderAndWritesTheWholeBacklog) {
  const auto r = run_in_child([] {
    for (int i = 0; i < 5000; ++i) ZK_LOGN("late %d", i);
    return 0;  // the process exits with the lines still queued
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  const char* notices[] = {"async zk_log:FD:", "zk_log:log th reset", "zk_log: DealLogThread end",
                           "zk_log:eventfd close", "zk_log:eventfd reset"};
  size_t at = 0;
  for (const char* n : notices) {
    const size_t p = r.err.find(n, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << n << "\n" << r.err.substr(0, 2000);
    at = p + 1;
  }
  EXPECT_EQ(sequence(r.err, "late"), iota_vec(5000));
}

// A thread that keeps logging while the process exits: its lines go to standard error directly
// once the writer is gone, none lost, none out of order, and nothing crashes.
TEST_F(Writer, LinesDuringExitAreWrittenInOrder) {
  const auto r = run_in_child([] {
    x_log_set_queue_limit(0);  // a backlog of any size: this case is about the order at exit
    static std::atomic<int> logged{0};
    std::thread([] {
      for (int i = 0; i < 1000000; ++i) {
        ZK_LOGN("busy %d", i);
        logged.store(i + 1);
      }
    }).detach();
    while (logged.load() < 2000) std::this_thread::yield();
    return 0;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  EXPECT_NE(r.err.find("zk_log:eventfd reset"), std::string::npos) << notices(r.err);
  const auto seq = sequence(r.err, "busy");
  ASSERT_GE(seq.size(), 2000u);
  EXPECT_EQ(seq, iota_vec(static_cast<int>(seq.size())));
}

// ---- the exit is bounded ----

// Standard error is a pipe that nobody reads (its read end stays open): the writer blocks in a
// write for ever. The exit must still end, soon, with the status the program chose.
TEST_F(Writer, ExitEndsWhileStandardErrorIsAPipeNobodyReads) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_in_child(
      [] {
        int fds[2];
        if (::pipe(fds) != 0) return 5;
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        for (int i = 0; i < 3000; ++i) ZK_LOGN("blocked %d", i);  // far more than a pipe holds
        return 7;  // fds[0] stays open and unread until the process has ended
      },
      std::chrono::seconds(20));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_LT(took, 12.0);
  EXPECT_EQ(r.out, "");  // nothing of the writer's on standard output
}

// A producer held up inside logging past the writer's destruction (here by a signal handler that
// sleeps while the process exits) neither loses its lines nor touches the writer's memory once
// the writer is gone; the exit waits for it a while in a destructor that runs after the writer's.
std::atomic<bool> g_stall_over{false};
std::atomic<bool> g_late_logged{false};

void stall_handler(int) {
  const timespec t{3, 0};
  nanosleep(&t, nullptr);
  g_stall_over.store(true);
}

__attribute__((destructor)) void wait_for_late_producer() {
  for (int i = 0; i < 1000 && g_stall_over.load() && !g_late_logged.load(); ++i) {
    const timespec t{0, 10000000};
    nanosleep(&t, nullptr);
  }
}

TEST_F(Writer, ProducerStalledPastTheWritersEndStillWritesItsLines) {
  const auto r = run_in_child(
      [] {
        struct sigaction sa {};
        sa.sa_handler = stall_handler;
        ::sigaction(SIGUSR1, &sa, nullptr);
        static std::atomic<int> logged{0};
        static std::thread producer([] {
          for (int i = 0; i < 1000000 && !g_stall_over.load(); ++i) {
            ZK_LOGN("stall %d", i);
            logged.store(i + 1);
          }
          ZK_LOGN("stall %d", logged.load());
          g_late_logged.store(true);
        });
        while (logged.load() < 2000) std::this_thread::yield();
        ::pthread_kill(producer.native_handle(), SIGUSR1);
        producer.detach();
        return 0;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(zk_test::child_passed(r));
  const auto seq = sequence(r.err, "stall");
  ASSERT_GE(seq.size(), 2001u);
  EXPECT_EQ(seq, iota_vec(static_cast<int>(seq.size())));
}

// ---- the queue's limit ----

// The sum of the counts in the writer's "zk_log: <n> lines dropped" lines.
unsigned long long dropped_told(const std::string& err) {
  unsigned long long sum = 0;
  for (const auto& l : zk_log_test::split_lines(err)) {
    unsigned long long n = 0;
    char tail[16] = {0};
    if (std::sscanf(l.c_str(), "zk_log: %llu lines %15s", &n, tail) == 2 && std::string(tail) == "dropped") sum += n;
  }
  return sum;
}

// True when the numbers rise strictly (a thread's lines that were not dropped, in its order).
bool rising(const std::vector<int>& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] <= v[i - 1]) return false;
  }
  return true;
}

struct limit_case {
  const char* name;
  size_t limit;
  bool block_writer;  // standard error is a pipe read only after all lines were logged
  int threads;
  int lines_per_thread;
  bool expect_drops;
  bool expect_all_dropped;
};

class QueueLimit : public log_test, public ::testing::WithParamInterface<limit_case> {};

// The writer is held in a write to a full pipe while threads log flat out: the queue stops at the
// limit, what passed arrives whole and in each thread's order, and the writer tells exactly how
// many lines it dropped once it catches up.
TEST_P(QueueLimit, DroppedLinesAreCountedAndTheRestArriveInOrder) {
  const limit_case c = GetParam();
  const auto r = run_in_child([c] {
    ZK_LOGN("writer up");
    if (!x_log_flush(10000)) return 2;
    x_log_set_queue_limit(c.limit);
    int p[2];
    if (::pipe(p) != 0) return 3;
    const int saved = ::dup(STDERR_FILENO);
    if (c.block_writer) ::dup2(p[1], STDERR_FILENO);
    std::vector<std::thread> ts;
    for (int t = 0; t < c.threads; ++t) {
      ts.emplace_back([t, c] {
        for (int i = 0; i < c.lines_per_thread; ++i) ZK_LOGN("t%d %d", t, i);
      });
    }
    for (auto& t : ts) t.join();
    // Only now is the pipe read: the writer catches up and tells its drops.
    std::string got;
    std::thread reader([&got, fd = p[0]] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    });
    const bool flushed = x_log_flush(20000);
    ::dup2(saved, STDERR_FILENO);  // the writer's view of the pipe ends here
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    ::close(saved);
    if (::write(STDERR_FILENO, got.data(), got.size()) != static_cast<ssize_t>(got.size())) return 4;
    return flushed ? 0 : 5;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
  size_t arrived = 0;
  for (int t = 0; t < c.threads; ++t) {
    SCOPED_TRACE(t);
    const auto seq = sequence(r.err, "t" + std::to_string(t));  // also checks every line is whole
    EXPECT_TRUE(rising(seq));
    arrived += seq.size();
  }
  const unsigned long long total = static_cast<unsigned long long>(c.threads) * c.lines_per_thread;
  const unsigned long long dropped = dropped_told(r.err);
  EXPECT_EQ(arrived + dropped, total) << "arrived " << arrived << ", told dropped " << dropped;
  if (c.expect_drops) {
    EXPECT_GT(dropped, 0u);
  } else {
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(r.err.find("lines dropped"), std::string::npos);
  }
  if (c.expect_all_dropped) {
    EXPECT_EQ(arrived, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueLimit,
    ::testing::Values(
        // About 1,200 lines fit: most of the 40,000 are dropped, and counted.
        limit_case{"SmallLimitWhileTheWriterIsHeld", 160 * 1024, true, 4, 10000, true, false},
        // 0 is unbounded: the whole backlog waits for the writer.
        limit_case{"ZeroIsUnbounded", 0, true, 4, 10000, false, false},
        // A limit below one line drops every line, even with the writer idle.
        limit_case{"LimitBelowOneLine", 16, false, 1, 300, true, true}),
    [](const ::testing::TestParamInfo<limit_case>& i) { return std::string(i.param.name); });

using zk_test::resident_bytes;

// The sanitizers keep shadow memory beside every byte the program touches.
#if defined(__SANITIZE_THREAD__)
constexpr long kShadowFactor = 6;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kShadowFactor = 2;
#else
constexpr long kShadowFactor = 1;
#endif

// While the writer is held, 100,000 lines (about 25 MB queued, were there no limit) grow the
// process by about the limit only: the queue's storage and the lines' text are what the limit
// counts.
TEST_F(Writer, MemoryStaysNearTheLimitWhileTheWriterIsHeld) {
  constexpr long kLimit = 2L << 20;
  constexpr long kBound = (kLimit + (4L << 20)) * kShadowFactor;
  const auto r = run_in_child([] {
    ZK_LOGN("writer up");
    if (!x_log_flush(10000)) return 2;
    x_log_set_queue_limit(static_cast<size_t>(kLimit));
    int p[2];
    if (::pipe(p) != 0) return 3;
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(p[1], STDERR_FILENO);
    // The threads exist before the first reading, so their stacks are not counted.
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([t, &go] {
        while (!go.load()) std::this_thread::yield();
        const std::string pad(60, 'm');
        for (int i = 0; i < 25000; ++i) ZK_LOGN("m%d %d %s", t, i, pad.c_str());
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long before = resident_bytes();
    go.store(true);
    for (auto& t : ts) t.join();
    const long growth = resident_bytes() - before;
    std::thread reader([fd = p[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    const bool flushed = x_log_flush(20000);
    ::dup2(saved, STDERR_FILENO);
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    std::fprintf(stderr, "growth %ld bound %ld\n", growth, kBound);
    if (before < 0) return 4;
    if (!flushed) return 5;
    return growth <= kBound ? 0 : 6;
  });
  const size_t told = r.err.rfind("growth ");
  EXPECT_TRUE(zk_test::child_passed(r)) << (told == std::string::npos ? r.err : r.err.substr(told));
}

// ---- the idle writer ----

// Bursts from several threads with pauses of every length, so the writer goes to sleep, without a
// timeout, again and again while lines arrive: each burst must reach standard error on its own
// (no flush, whose wake-up would hide a lost one), within a deadline far beyond any wait.
TEST_F(Writer, EveryBurstArrivesWhileTheWriterSleepsBetweenThem) {
  const auto r = run_in_child([] {
    constexpr int kThreads = 4;
    constexpr int kBursts = 150;
    std::atomic<int> seen[kThreads];
    for (auto& s : seen) s.store(-1);
    std::atomic<bool> done{false};
    // Reads standard error (a regular file) as it grows and notes each thread's last line.
    std::thread scanner([&] {
      std::string pending;
      off_t off = 0;
      char buf[65536];
      while (!done.load()) {
        const ssize_t n = ::pread(STDERR_FILENO, buf, sizeof buf, off);
        if (n <= 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        off += n;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
          const std::string l = pending.substr(start, nl - start);
          start = nl + 1;
          int t = -1, i = -1;
          const size_t at = l.find("] w");
          if (at != std::string::npos && std::sscanf(l.c_str() + at, "] w%d %d", &t, &i) == 2 && t >= 0 &&
              t < kThreads) {
            seen[t].store(i);
          }
        }
        pending.erase(0, start);
      }
    });
    std::atomic<int> failed{-1};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        unsigned seed = 7u + static_cast<unsigned>(t);
        int next = 0;
        for (int b = 0; b < kBursts && failed.load() < 0; ++b) {
          const int len = 1 + static_cast<int>(rand_r(&seed) % 40u);
          for (int i = 0; i < len; ++i) ZK_LOGN("w%d %d", t, next++);
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (seen[t].load() != next - 1) {
            if (std::chrono::steady_clock::now() > deadline) {
              failed.store(t);
              return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
          // Pauses from none to several of the writer's naps, so its sleep and the next line meet
          // at every phase.
          const unsigned pause_us = rand_r(&seed) % 4u == 0 ? 0u : rand_r(&seed) % 3000u;
          if (pause_us != 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
        }
      });
    }
    for (auto& t : ts) t.join();
    done.store(true);
    scanner.join();
    return failed.load() < 0 ? 0 : 10 + failed.load();
  }, std::chrono::seconds(120));
  ASSERT_TRUE(zk_test::child_passed(r)) << "a burst of thread " << r.exit_code - 10 << " never arrived";
}

// The number of times the kernel switched the writer thread out, from /proc; -1 if not found.
long writer_switches() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  long total = -1;
  while (const dirent* e = ::readdir(d)) {
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "zk_log") continue;
    std::ifstream st(dir + "/status");
    total = 0;
    for (std::string l; std::getline(st, l);) {
      if (l.find("ctxt_switches:") != std::string::npos) total += std::stol(l.substr(l.find(':') + 1));
    }
    break;
  }
  ::closedir(d);
  return total;
}

// After the last line the writer sleeps until the next one: no periodic wake-up at all.
TEST_F(Writer, IdleWriterDoesNotWakeUp) {
  const auto r = run_in_child([] {
    ZK_LOGN("last line");
    if (!x_log_flush(10000)) return 2;
    // The flush returns once the line is written; the writer's nap after that pass, and a wake-up
    // still owed to an edge of its event, come after. On a loaded machine they may take long, so
    // wait (bounded) until the count has stood still for a while rather than a fixed time.
    long before = writer_switches();
    if (before < 0) return 3;
    const auto settle_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int still = 0; still < 4 && std::chrono::steady_clock::now() < settle_end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const long now = writer_switches();
      still = now == before ? still + 1 : 0;
      before = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the old writer woke twice
    const long after = writer_switches();
    std::fprintf(stdout, "switches %ld -> %ld\n", before, after);
    return after == before ? 0 : 4;
  });
  ASSERT_TRUE(zk_test::child_passed(r));
}

// ---- the control file ----

// The control file is private to the process (ZK_LOG_CONTROL); an empty value switches it off,
// and something that is not a regular file there is ignored without blocking the logging thread.
struct control_case {
  const char* name;
  void (*make)(const std::string& path);  // creates the control file
  const char* env;                        // nullptr: the test kit's private path
  std::vector<std::string> visible;
};

void PrintTo(const control_case& c, std::ostream* os) { *os << c.name; }

class ControlFile : public log_test, public ::testing::WithParamInterface<control_case> {};

TEST_P(ControlFile, OnlyTheProcessesOwnRegularFileSetsTheLevel) {
  const control_case& c = GetParam();
  const std::string path = zk_log_test::control_file::path();
  c.make(path);
  const auto r = run_in_child(
      [&c] {
        if (c.env != nullptr) ::setenv("ZK_LOG_CONTROL", c.env, 1);
        ZK_LOGD("DEBUG");
        ZK_LOGN("NOTICE");
        return x_log_flush(10000) ? 0 : 2;
      },
      std::chrono::seconds(15));
  ::unlink(path.c_str());
  ::rmdir(path.c_str());
  ASSERT_TRUE(zk_test::child_passed(r)) << "(a blocked open ends here)";
  EXPECT_EQ(zk_log_test::messages(r.err), c.visible);
}

void make_regular(const std::string& p) { std::ofstream(p) << "700\n"; }

INSTANTIATE_TEST_SUITE_P(
    Kinds, ControlFile,
    ::testing::Values(control_case{"RegularFile", make_regular, nullptr, {"DEBUG", "NOTICE"}},
                      control_case{"EmptyVariableSwitchesItOff", make_regular, "", {"NOTICE"}},
                      control_case{"OtherPathInTheVariable", make_regular, "/nonexistent/zk_log_control", {"NOTICE"}},
                      control_case{"Fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, nullptr, {"NOTICE"}},
                      control_case{"Directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, nullptr,
                                   {"NOTICE"}},
                      control_case{"CharacterDevice",
                                   [](const std::string& p) { (void)::symlink("/dev/zero", p.c_str()); }, nullptr,
                                   {"NOTICE"}}),
    [](const ::testing::TestParamInfo<control_case>& i) { return std::string(i.param.name); });

}  // namespace
