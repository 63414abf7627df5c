#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zk/asio/svc/zk_fd_epoll_svc.h>
#include <zk/log/zk_log.h>

#include "support/fd_exhaustion.h"
#include "support/log_capture.h"
#include "support/open_fds.h"
#include "support/wait_until.h"
#include "svc/proc_view.h"

using zk::asio::t_ep_ctrl_msg;
using zk::asio::zk_fd_epoll_svc;
using zk_test::log_capture;
using zk_test::open_fd_count;
using zk_test::thread_cpu_clock;
using zk_test::thread_id_named;
using zk_test::threads_named;
using zk_test::wait_until;

namespace {

// What the callbacks saw: calls per descriptor, the last events value and the idle calls in order.
struct sink {
  std::mutex mu;
  std::map<int, int> calls;
  std::map<int, int> last_events;
  std::map<int, int> or_events;
  std::vector<int> idle_fds;

  void add(int fd, int events) {
    std::lock_guard<std::mutex> lk(mu);
    ++calls[fd];
    last_events[fd] = events;
    or_events[fd] |= events;
    if (events == 0) idle_fds.push_back(fd);
  }
  int count(int fd) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = calls.find(fd);
    return it == calls.end() ? 0 : it->second;
  }
  int events_seen(int fd) {
    std::lock_guard<std::mutex> lk(mu);
    return or_events[fd];
  }
  std::vector<int> idle() {
    std::lock_guard<std::mutex> lk(mu);
    return idle_fds;
  }
};

sink* as_sink(const void* ctx) { return static_cast<sink*>(const_cast<void*>(ctx)); }

// Counts without reading: a readable descriptor keeps calling.
int count_cb(const void* ctx, int fd, int events) {
  as_sink(ctx)->add(fd, events);
  return 0;
}

// Counts and reads what is waiting (pipes, sockets and eventfds alike).
int drain_cb(const void* ctx, int fd, int events) {
  if (events != 0) {
    char buf[64];
    (void)!::read(fd, buf, sizeof buf);
  }
  as_sink(ctx)->add(fd, events);
  return 0;
}

// A readable eventfd whose callback removes itself from the service and raises a flag: once it
// fired, every message posted before it by the same thread has been applied.
struct barrier {
  zk_fd_epoll_svc* svc;
  int fd;
  std::atomic<bool> done{false};
};

int barrier_cb(const void* ctx, int fd, int events) {
  auto* b = static_cast<barrier*>(const_cast<void*>(ctx));
  if (events == 0 || b->done.load()) return 0;
  uint64_t v;
  (void)!::read(fd, &v, sizeof v);
  b->svc->FdDel(fd);
  b->done.store(true);
  return 0;
}

// Whether a thread used less than half the wall time of a window of about a second: a spinning
// loop uses all of it.
bool thread_stays_quiet(const thread_cpu_clock& cpu) {
  const long long hz = ::sysconf(_SC_CLK_TCK);
  const long long c0 = cpu.ticks();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long long c1 = cpu.ticks();
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  return c0 >= 0 && c1 >= 0 && (c1 - c0) * 1000 / hz < wall_ms / 2;
}

class SvcTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { svc = std::make_unique<zk_fd_epoll_svc>(select_mode()); }
  void TearDown() override {
    svc.reset();  // joins the thread before the descriptors and sinks go
    for (int fd : fds) ::close(fd);
  }
  bool select_mode() const { return GetParam(); }
  const char* thread_name() const { return select_mode() ? "select_svc" : "epoll_svc"; }

  // Outlives the service, so a callback that keeps firing never reaches a dead sink.
  sink& new_sink() {
    sinks.emplace_back();
    return sinks.back();
  }
  int keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
  int make_eventfd(unsigned init) { return keep(::eventfd(init, EFD_NONBLOCK | EFD_CLOEXEC)); }
  void make_readable(int efd) {
    const uint64_t one = 1;
    ASSERT_EQ(::write(efd, &one, sizeof one), 8);
  }
  // Returns once everything this thread posted so far is applied.
  void sync() {
    auto b = std::make_unique<barrier>();
    b->svc = svc.get();
    b->fd = make_eventfd(1);
    ASSERT_TRUE(svc->FdAdd(b->fd, EPOLLIN, b.get(), barrier_cb, 0));
    ASSERT_TRUE(wait_until([&] { return b->done.load(); }));
    barriers.push_back(std::move(b));
  }

  // A registration its owner closed and then deleted while a duplicate keeps its pipe open, so
  // that an epoll set keeps an entry EPOLL_CTL_DEL cannot remove; beside it a live eventfd
  // registration. The number, kClosedFd, is one no other descriptor of the test takes once closed.
  static constexpr int kClosedFd = 900;
  struct closed_under_duplicate {
    int watched = -1;  // the closed number
    int writer = -1;   // the pipe's write end: makes the stale entry ready
    int efd = -1;      // the live registration's eventfd
  };
  static bool fd_limit_above(int fd) {
    rlimit rl;
    return ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur > static_cast<rlim_t>(fd);
  }
  void close_under_duplicate(sink& stale, sink& other, closed_under_duplicate& c) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    keep(p[0]);  // the duplicate
    c.writer = keep(p[1]);
    c.watched = ::dup3(p[0], kClosedFd, O_CLOEXEC);
    ASSERT_EQ(c.watched, kClosedFd);
    c.efd = make_eventfd(0);
    ASSERT_TRUE(svc->FdAdd(c.efd, EPOLLIN, &other, drain_cb, 0));
    ASSERT_TRUE(svc->FdAdd(c.watched, EPOLLIN, &stale, count_cb, 0));
    sync();
    // The owner's order: close, then delete (which cannot remove a closed number from a set).
    ASSERT_EQ(::close(c.watched), 0);
    ASSERT_TRUE(svc->FdDel(c.watched));
    sync();
  }

  std::deque<sink> sinks;
  std::unique_ptr<zk_fd_epoll_svc> svc;
  std::vector<int> fds;
  std::vector<std::unique_ptr<barrier>> barriers;
};

INSTANTIATE_TEST_SUITE_P(Engines, SvcTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "select" : "epoll"; });

TEST_P(SvcTest, ReportsReadinessOfPipesSocketpairsAndEventfds) {
  ASSERT_TRUE(svc->Start());
  int p[2], s[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, s), 0);
  keep(p[0]), keep(p[1]), keep(s[0]), keep(s[1]);
  const int efd = make_eventfd(0);

  struct source {
    const char* kind;
    int watched;
    int writer;
  };
  const source sources[] = {{"pipe", p[0], p[1]}, {"socketpair", s[0], s[1]}, {"eventfd", efd, efd}};
  sink& k = new_sink();
  for (const auto& src : sources) {
    ASSERT_TRUE(svc->FdAdd(src.watched, EPOLLIN, &k, drain_cb, 0)) << src.kind;
  }
  sync();
  for (const auto& src : sources) EXPECT_EQ(k.count(src.watched), 0) << src.kind << " called while quiet";

  for (const auto& src : sources) {
    if (src.writer == efd) {
      make_readable(efd);
    } else {
      ASSERT_EQ(::write(src.writer, "x", 1), 1);
    }
    ASSERT_TRUE(wait_until([&] { return k.count(src.watched) >= 1; })) << src.kind;
    std::lock_guard<std::mutex> lk(k.mu);
    if (select_mode()) {
      EXPECT_EQ(k.last_events[src.watched], 1) << src.kind;
    } else {
      EXPECT_NE(k.last_events[src.watched] & EPOLLIN, 0) << src.kind;
    }
  }
}

TEST_P(SvcTest, AppliesBurstsBeforeAndAfterStartInOrder) {
  constexpr int kBurst = 40;
  sink &before = new_sink(), &after = new_sink(), &first = new_sink(), &second = new_sink();
  std::vector<int> early, late;
  const int x = make_eventfd(0);
  // More messages than a local datagram socket buffers while nobody reads it (modifying a descriptor
  // that is not registered changes nothing).
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(svc->FdMod(x, EPOLLIN)) << i;
  for (int i = 0; i < kBurst; ++i) {
    early.push_back(make_eventfd(1));
    ASSERT_TRUE(svc->FdAdd(early.back(), EPOLLIN, &before, drain_cb, 0));
  }
  // Add, delete and add again: only the last record may remain.
  ASSERT_TRUE(svc->FdAdd(x, EPOLLIN, &first, drain_cb, 0));
  ASSERT_TRUE(svc->FdDel(x));
  ASSERT_TRUE(svc->FdAdd(x, EPOLLIN, &second, drain_cb, 0));
  ASSERT_TRUE(svc->Start());
  for (int i = 0; i < kBurst; ++i) {
    late.push_back(make_eventfd(1));
    ASSERT_TRUE(svc->FdAdd(late.back(), EPOLLIN, &after, drain_cb, 0));
  }
  for (int fd : early) EXPECT_TRUE(wait_until([&] { return before.count(fd) >= 1; })) << fd;
  for (int fd : late) EXPECT_TRUE(wait_until([&] { return after.count(fd) >= 1; })) << fd;
  make_readable(x);
  EXPECT_TRUE(wait_until([&] { return second.count(x) >= 1; }));
  EXPECT_EQ(first.count(x), 0);
}

TEST_P(SvcTest, ReAddKeepsEpollMaskUntilModify) {
  ASSERT_TRUE(svc->Start());
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, s), 0);
  keep(s[0]), keep(s[1]);
  sink &a = new_sink(), &b = new_sink();
  ASSERT_TRUE(svc->FdAdd(s[0], EPOLLIN, &a, drain_cb, 0));
  // Writable at once; the epoll engine keeps the first mask, the select engine watches reading only.
  ASSERT_TRUE(svc->FdAdd(s[0], EPOLLOUT, &b, drain_cb, 0));
  sync();
  EXPECT_EQ(b.count(s[0]), 0);
  ASSERT_EQ(::write(s[1], "x", 1), 1);
  ASSERT_TRUE(wait_until([&] { return b.count(s[0]) >= 1; }));
  EXPECT_EQ(a.count(s[0]), 0) << "the replaced record was called";

  ASSERT_TRUE(svc->FdMod(s[0], EPOLLOUT));
  sync();
  sync();
  if (select_mode()) {
    EXPECT_EQ(b.events_seen(s[0]), 1) << "modify must change nothing on the select engine";
  } else {
    EXPECT_TRUE(wait_until([&] { return (b.events_seen(s[0]) & EPOLLOUT) != 0; }));
  }
}

TEST_P(SvcTest, FdDelEndsCallbacks) {
  ASSERT_TRUE(svc->Start());
  const int efd = make_eventfd(1);
  sink& k = new_sink();
  ASSERT_TRUE(svc->FdAdd(efd, EPOLLIN, &k, count_cb, 0));
  ASSERT_TRUE(wait_until([&] { return k.count(efd) >= 3; }));
  ASSERT_TRUE(svc->FdDel(efd));
  sync();
  const int settled = k.count(efd);
  sync();
  EXPECT_EQ(k.count(efd), settled);
}

TEST_P(SvcTest, IdlePassesCountQuietSecondsOfTheService) {
  const int never = make_eventfd(0), every = make_eventfd(0), second = make_eventfd(0);
  ASSERT_LT(every, second);
  sink& k = new_sink();
  ASSERT_TRUE(svc->FdAdd(never, EPOLLIN, &k, count_cb, 0));
  ASSERT_TRUE(svc->FdAdd(every, EPOLLIN, &k, count_cb, 1));
  ASSERT_TRUE(svc->FdAdd(second, EPOLLIN, &k, count_cb, 2));
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(wait_until([&] { return k.count(second) >= 2; }, std::chrono::seconds(15)));
  const std::vector<int> seen = k.idle();
  const std::vector<int> expected = {every, every, second, every, every, second};
  ASSERT_GE(seen.size(), expected.size());
  EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 6), expected);
  EXPECT_EQ(k.count(never), 0);
}

TEST_P(SvcTest, StopEndsThreadAndLaterPostsAreNotApplied) {
  log_capture cap(false);
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(wait_until([&] { return threads_named(thread_name()) == 1; }));
  const int efd = make_eventfd(1);
  sink& k = new_sink();
  ASSERT_TRUE(svc->Stop());
  // Far more than the message socket buffers: the first ones race the end of the loop, the rest
  // come after it.
  int refused = 0;
  for (int i = 0; i < 5000; ++i) {
    bool ok = false;
    switch (i % 4) {
      case 0: ok = svc->FdAdd(efd, EPOLLIN, &k, count_cb, 1); break;
      case 1: ok = svc->FdMod(efd, EPOLLIN); break;
      case 2: ok = svc->FdDel(efd); break;
      default: ok = svc->Stop(); break;
    }
    if (!ok) ++refused;
  }
  EXPECT_EQ(refused, 0);
  ASSERT_TRUE(wait_until([&] { return threads_named(thread_name()) == 0; }));
  const auto end_lines = cap.find("zk_asio_epoll: EpollThread end", ZK_LOG_INFO);
  if (select_mode()) {
    EXPECT_TRUE(end_lines.empty());
  } else {
    ASSERT_EQ(end_lines.size(), 1u);
    EXPECT_EQ(end_lines[0].func, "EpollThread");
  }
  EXPECT_TRUE(svc->FdAdd(efd, EPOLLIN, &k, count_cb, 0));
  EXPECT_EQ(k.count(efd), 0);
  EXPECT_EQ(cap.count("", ZK_LOG_ERROR), 0u) << "posting after a stop is no failure";
  EXPECT_FALSE(svc->Start()) << "a service starts once";
}

TEST_P(SvcTest, StopAndDestructionInAnyOrderReleaseThreadAndDescriptors) {
  enum order { stop_then_destroy, stop_wait_destroy, destroy_running, destroy_unstarted };
  const struct {
    const char* what;
    order how;
  } cases[] = {{"Stop, then destroy at once", stop_then_destroy},
               {"Stop, wait for the thread's end, destroy", stop_wait_destroy},
               {"destroy a running service", destroy_running},
               {"destroy a service never started", destroy_unstarted}};
  ZK_LOGI("log writer up before descriptors are counted");
  svc.reset();
  const int efd = make_eventfd(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t fds_before = open_fd_count();
    sink& k = new_sink();
    svc = std::make_unique<zk_fd_epoll_svc>(select_mode());
    ASSERT_TRUE(svc->FdAdd(efd, EPOLLIN, &k, drain_cb, 1));
    if (c.how != destroy_unstarted) {
      ASSERT_TRUE(svc->Start());
      ASSERT_TRUE(wait_until([&] { return k.count(efd) >= 1; }));
    }
    if (c.how == stop_then_destroy || c.how == stop_wait_destroy) {
      ASSERT_TRUE(svc->Stop());
    }
    if (c.how == stop_wait_destroy) {
      ASSERT_TRUE(wait_until([&] { return threads_named(thread_name()) == 0; }));
    }
    svc.reset();
    // Joined, the thread may still be listed for a moment while the kernel reaps it.
    EXPECT_TRUE(wait_until([&] { return threads_named(thread_name()) == 0; }));
    EXPECT_EQ(open_fd_count(), fds_before);
    make_readable(efd);
  }
}

TEST_P(SvcTest, SecondStartIsRefused) {
  log_capture cap(false);
  ASSERT_TRUE(svc->Start());
  EXPECT_FALSE(svc->Start());
  EXPECT_EQ(cap.count("zk_asio_epoll:already started", ZK_LOG_ERROR), 1u);
  sync();
  EXPECT_EQ(threads_named(thread_name()), 1);
}

namespace {
struct self_poster {
  zk_fd_epoll_svc* svc;
  int other;
  sink* other_sink;
  std::atomic<int> calls{0};
};

int self_post_cb(const void* ctx, int fd, int events) {
  auto* sp = static_cast<self_poster*>(const_cast<void*>(ctx));
  if (events == 0) return 0;
  // Still readable: without the delete taking effect this would be called again and again.
  if (sp->calls.fetch_add(1) == 0) {
    sp->svc->FdDel(fd);
    sp->svc->FdAdd(sp->other, EPOLLIN, sp->other_sink, drain_cb, 0);
  }
  return 0;
}
}  // namespace

TEST_P(SvcTest, CallbackPostsToItsOwnService) {
  ASSERT_TRUE(svc->Start());
  sink& other = new_sink();
  self_poster sp{svc.get(), make_eventfd(1), &other};
  const int efd = make_eventfd(1);
  ASSERT_TRUE(svc->FdAdd(efd, EPOLLIN, &sp, self_post_cb, 0));
  ASSERT_TRUE(wait_until([&] { return other.count(sp.other) >= 1; }));
  sync();
  EXPECT_EQ(sp.calls.load(), 1);
}

namespace {
// Counts its calls, then throws: a std::runtime_error or an int, on ready calls or on idle calls.
struct thrower {
  bool throws_int;
  bool on_idle;
  std::atomic<int> calls{0};
};

int throwing_cb(const void* ctx, int fd, int events) {
  auto* t = static_cast<thrower*>(const_cast<void*>(ctx));
  if (events != 0) {
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
  }
  if ((events == 0) != t->on_idle) return 0;
  ++t->calls;
  if (t->throws_int) throw 42;
  throw std::runtime_error("boom");
}
}  // namespace

TEST_P(SvcTest, ThrowingCallbackIsLoggedAndServiceGoesOn) {
  log_capture cap(false);
  ASSERT_TRUE(svc->Start());
  thrower cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  std::vector<int> efds;
  for (auto& t : cases) {
    efds.push_back(make_eventfd(0));
    ASSERT_TRUE(svc->FdAdd(efds.back(), EPOLLIN, &t, throwing_cb, t.on_idle ? 1 : 0));
  }
  for (int round = 1; round <= 2; ++round) {
    for (size_t i = 0; i < 4; ++i) {
      if (cases[i].on_idle) continue;
      SCOPED_TRACE(cases[i].throws_int ? "int on ready" : "runtime_error on ready");
      make_readable(efds[i]);
      ASSERT_TRUE(wait_until([&] { return cases[i].calls.load() >= round; })) << "round " << round;
    }
  }
  // Idle calls come after quiet seconds: the second one shows the first throw stopped nothing.
  for (auto& t : cases) {
    SCOPED_TRACE(t.throws_int ? "int" : "runtime_error");
    EXPECT_TRUE(wait_until([&] { return t.calls.load() >= 2; }, std::chrono::seconds(15)));
  }
  const std::string loop = select_mode() ? "SelectThread" : "EpollThread";
  // A callback counts its call before it throws: the line follows a moment later.
  EXPECT_TRUE(cap.wait_for("exception boom", 4, ZK_LOG_ERROR));
  EXPECT_TRUE(cap.wait_for("exception unknown exception", 4, ZK_LOG_ERROR));
  EXPECT_TRUE(cap.all_from("exception ", ZK_LOG_ERROR, loop));
  sync();
}

namespace {
struct tagged {
  std::mutex mu;
  std::map<int, uintptr_t> last_tag;
};
tagged g_tags;

int tag_cb(const void* ctx, int fd, int events) {
  if (events == 0) return 0;
  uint64_t v;
  (void)!::read(fd, &v, sizeof v);
  std::lock_guard<std::mutex> lk(g_tags.mu);
  g_tags.last_tag[fd] = reinterpret_cast<uintptr_t>(ctx);
  return 0;
}
}  // namespace

TEST_P(SvcTest, TenThousandPairsFromFourThreadsAreAllApplied) {
  constexpr int kThreads = 4, kPairs = 2500, kFds = 4;
  {
    std::lock_guard<std::mutex> lk(g_tags.mu);
    g_tags.last_tag.clear();
  }
  ASSERT_TRUE(svc->Start());
  int fdset[kThreads][kFds];
  for (auto& row : fdset) {
    for (int& fd : row) fd = make_eventfd(0);
  }
  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPairs; ++i) {
        const uintptr_t tag = static_cast<uintptr_t>(t * 100000 + i + 1);
        if (!svc->FdAdd(fdset[t][i % kFds], EPOLLIN, reinterpret_cast<const void*>(tag), tag_cb, 0)) ++refused;
        if (!svc->FdDel(fdset[t][(i + 1) % kFds])) ++refused;
      }
    });
  }
  for (auto& th : posters) th.join();
  EXPECT_EQ(refused.load(), 0);

  // Replay each thread's sequence: which descriptors stay registered, and with which tag.
  std::map<int, uintptr_t> expected;
  std::set<int> removed;
  for (int t = 0; t < kThreads; ++t) {
    std::map<int, uintptr_t> state;
    for (int i = 0; i < kPairs; ++i) {
      state[fdset[t][i % kFds]] = static_cast<uintptr_t>(t * 100000 + i + 1);
      state.erase(fdset[t][(i + 1) % kFds]);
    }
    for (int fd : fdset[t]) {
      if (state.count(fd) != 0) {
        expected[fd] = state[fd];
      } else {
        removed.insert(fd);
      }
    }
  }
  sync();
  for (auto& row : fdset) {
    for (int fd : row) make_readable(fd);
  }
  for (const auto& e : expected) {
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lk(g_tags.mu);
      return g_tags.last_tag.count(e.first) != 0;
    })) << e.first;
  }
  sync();
  sync();
  std::lock_guard<std::mutex> lk(g_tags.mu);
  for (const auto& e : expected) EXPECT_EQ(g_tags.last_tag[e.first], e.second) << e.first;
  for (int fd : removed) EXPECT_EQ(g_tags.last_tag.count(fd), 0u) << fd << " still registered";
}

TEST_P(SvcTest, SelectEngineRefusesDescriptorsOutsideItsSet) {
  rlimit rl;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur <= 1500) GTEST_SKIP() << "descriptor limit too low for descriptor 1500";
  log_capture cap(false);
  ASSERT_TRUE(svc->Start());
  const int high = keep(::dup2(make_eventfd(1), 1500));
  ASSERT_EQ(high, 1500);
  sink& k = new_sink();
  if (select_mode()) {
    EXPECT_FALSE(svc->FdAdd(high, EPOLLIN, &k, count_cb, 0));
    EXPECT_FALSE(svc->FdAdd(-1, EPOLLIN, &k, count_cb, 0));
    const auto lines = cap.find("zk_asio_epoll:fd 1500 out of select range", ZK_LOG_ERROR);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].func, "FdAdd");
    EXPECT_EQ(cap.count("zk_asio_epoll:fd -1 out of select range", ZK_LOG_ERROR), 1u);
    sync();  // the service goes on
    EXPECT_EQ(k.count(high), 0);
  } else {
    EXPECT_TRUE(svc->FdAdd(high, EPOLLIN, &k, count_cb, 0));
    EXPECT_TRUE(wait_until([&] { return k.count(high) >= 1; }));
  }
}

TEST_P(SvcTest, ClosedDescriptorDoesNotStopTheService) {
  // A descriptor number that is not open, as left behind by a close without FdDel. It was open
  // once, so the kernel's table covers it (select skips numbers beyond the table).
  const int stray = 200;
  ASSERT_EQ(::dup2(0, stray), stray);
  ::close(stray);
  log_capture cap(false);
  ASSERT_TRUE(svc->Start());
  sink &k = new_sink(), &other = new_sink();
  const int efd = make_eventfd(0);
  ASSERT_TRUE(svc->FdAdd(efd, EPOLLIN, &other, drain_cb, 0));
  ASSERT_TRUE(svc->FdAdd(stray, EPOLLIN, &k, count_cb, 0));
  // Every event of another descriptor is served, one after the other.
  for (int i = 1; i <= 20; ++i) {
    make_readable(efd);
    ASSERT_TRUE(wait_until([&] { return other.count(efd) >= i; })) << i;
  }
  EXPECT_EQ(k.count(stray), 0);
  const auto dropped = cap.find("zk_asio_epoll:fd 200 closed while registered, dropped", ZK_LOG_ERROR);
  if (select_mode()) {
    // The select engine finds the closed descriptor and drops it, once.
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].func, "SelectThread");
  } else {
    EXPECT_TRUE(dropped.empty());  // epoll refuses the closed number at once
  }
  EXPECT_EQ(cap.count("zk_asio_epoll:select", ZK_LOG_ERROR), 0u);
  ASSERT_TRUE(svc->FdDel(stray));
  sync();
  EXPECT_EQ(cap.count("", ZK_LOG_ERROR), dropped.size());
}

TEST_P(SvcTest, DescriptorClosedUnderADuplicateNeitherSpinsNorStarves) {
  log_capture cap(false);
  ASSERT_TRUE(svc->Start());
  if (!fd_limit_above(kClosedFd)) GTEST_SKIP() << "descriptor limit too low for descriptor " << kClosedFd;
  sink &stale = new_sink(), &other = new_sink();
  closed_under_duplicate c;
  ASSERT_NO_FATAL_FAILURE(close_under_duplicate(stale, other, c));
  const int watched = c.watched, efd = c.efd;
  // Readable for good: nobody reads the pipe any more.
  ASSERT_EQ(::write(c.writer, "x", 1), 1);
  for (int i = 1; i <= 20; ++i) {
    make_readable(efd);
    ASSERT_TRUE(wait_until([&] { return other.count(efd) >= i; })) << i;
  }
  const int tid = thread_id_named(thread_name());
  ASSERT_NE(tid, 0);
  EXPECT_TRUE(thread_stays_quiet(thread_cpu_clock(tid))) << "the service thread spins";
  EXPECT_EQ(stale.count(watched), 0);
  const std::string rebuilt = "zk_asio_epoll:fd " + std::to_string(watched) + " closed while registered, epoll set rebuilt";
  if (select_mode()) {
    // A wait that begins between the close and the delete meets the closed number: the engine
    // drops it then, once.
    const std::string dropped = "zk_asio_epoll:fd " + std::to_string(watched) + " closed while registered, dropped";
    EXPECT_LE(cap.count(dropped, ZK_LOG_ERROR), 1u);
    EXPECT_EQ(cap.count("", ZK_LOG_ERROR), cap.count(dropped, ZK_LOG_ERROR));
  } else {
    ASSERT_EQ(cap.count(rebuilt, ZK_LOG_ERROR), 1u);
    EXPECT_TRUE(cap.all_from(rebuilt, ZK_LOG_ERROR, "EpollThread"));
    EXPECT_EQ(cap.count("", ZK_LOG_ERROR), 1u);
  }
}

TEST_P(SvcTest, StaleEntryWithoutDescriptorForANewSetBacksOff) {
  if (select_mode()) GTEST_SKIP() << "the select engine keeps no kernel set";
  if (!fd_limit_above(kClosedFd)) GTEST_SKIP() << "descriptor limit too low for descriptor " << kClosedFd;
  log_capture cap(false);
  ZK_LOGI("log writer up before the descriptors run out");
  ASSERT_TRUE(svc->Start());
  sink &stale = new_sink(), &other = new_sink();
  closed_under_duplicate c;
  ASSERT_NO_FATAL_FAILURE(close_under_duplicate(stale, other, c));
  const int watched = c.watched, efd = c.efd;
  const int tid = thread_id_named(thread_name());
  ASSERT_NE(tid, 0);
  const thread_cpu_clock cpu(tid);
  // Read once before the descriptors run out: the sanitizers' first check of a type needs one.
  ASSERT_GE(cpu.ticks(), 0);
  {
    // No descriptor is left for a new epoll set: the stale entry stays for now.
    zk_test::fd_exhaustion short_of_fds;
    ASSERT_TRUE(short_of_fds.active());
    ASSERT_EQ(::write(c.writer, "x", 1), 1);
    make_readable(efd);
    EXPECT_TRUE(wait_until([&] { return other.count(efd) >= 1; })) << "served beside the stale entry";
    EXPECT_TRUE(cap.wait_for("zk_asio_epoll:epoll_wait -1 errno 24 ", 1, ZK_LOG_ERROR));
    EXPECT_TRUE(thread_stays_quiet(cpu)) << "the service thread spins";
  }
  // With descriptors back, a later wait rebuilds the set.
  const std::string rebuilt = "zk_asio_epoll:fd " + std::to_string(watched) + " closed while registered, epoll set rebuilt";
  EXPECT_TRUE(cap.wait_for(rebuilt, 1, ZK_LOG_ERROR));
  for (int i = 2; i <= 5; ++i) {
    make_readable(efd);
    ASSERT_TRUE(wait_until([&] { return other.count(efd) >= i; })) << i;
  }
  EXPECT_TRUE(thread_stays_quiet(cpu)) << "the service thread spins";
  EXPECT_EQ(stale.count(watched), 0);
  EXPECT_TRUE(cap.all_from("zk_asio_epoll:", ZK_LOG_ERROR, "EpollThread"));
}

TEST_P(SvcTest, DatagramsOfAnotherSizeChangeNothing) {
  // The service's two sockets are the ones its constructor created.
  const std::set<int> before = zk_test::open_socket_fds();
  svc = std::make_unique<zk_fd_epoll_svc>(select_mode());
  std::vector<int> mine;
  for (int fd : zk_test::open_socket_fds()) {
    if (before.count(fd) == 0) mine.push_back(fd);
  }
  ASSERT_EQ(mine.size(), 2u);
  ASSERT_TRUE(svc->Start());
  const int efd = make_eventfd(1);
  sink& k = new_sink();
  // A genuine add with one byte too many, and a short one: both must be skipped.
  struct {
    t_ep_ctrl_msg msg;
    char extra;
  } longer;
  std::memset(&longer, 0, sizeof longer);
  longer.msg.cb_ctx.ctx = &k;
  longer.msg.cb_ctx.cb = count_cb;
  longer.msg.op = zk::asio::EP_MSG_ADD;
  longer.msg.fd = efd;
  longer.msg.events = EPOLLIN;
  for (int fd : mine) {
    ::send(fd, &longer, sizeof(t_ep_ctrl_msg) + 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::send(fd, &longer, 5, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  sync();
  sync();
  EXPECT_EQ(k.count(efd), 0);
}

TEST_P(SvcTest, WithoutMessageChannelEverythingIsRefused) {
  log_capture cap(false);
  ZK_LOGI("log writer up before the descriptors run out");
  // Everything that runs short of descriptors has run once before: the sanitizers' first checks of
  // a type need a descriptor of their own.
  svc.reset();
  {
    zk_test::fd_exhaustion short_of_fds;
    ASSERT_TRUE(short_of_fds.active());
    svc = std::make_unique<zk_fd_epoll_svc>(select_mode());
  }

  const auto setup = cap.find("zk_asio:udp port error socketpair:", ZK_LOG_ERROR);
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(setup[0].func, "fd_epoll_ctx");
  cap.clear();
  sink& k = new_sink();
  EXPECT_FALSE(svc->Start());
  EXPECT_FALSE(svc->FdAdd(0, EPOLLIN, &k, count_cb, 0));
  EXPECT_FALSE(svc->FdMod(0, EPOLLIN));
  EXPECT_FALSE(svc->FdDel(0));
  EXPECT_FALSE(svc->Stop());
  EXPECT_EQ(cap.count("zk_asio_epoll:no message channel", ZK_LOG_ERROR), 5u);
  EXPECT_EQ(threads_named(thread_name()), 0);
}

}  // namespace
