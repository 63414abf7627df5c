// Descriptor devices against what can go wrong around them: a reader that goes away (SIGPIPE),
// descriptors handed over and handed back (their flags, a failed registration), callbacks that
// throw, and the two orders in which applications stop a device and its executor.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zk/asio/fd/zk_fd_mgr.h>
#include <zk/asio/stream/zk_asio_param_base.h>
#include <zk/log/zk_log.h>
#include <zk/log/zk_log_th.h>
#include <zk/osal/zk_executor.h>

#include "fd/fd_fixture.h"
#include "support/child_check.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/open_fds.h"
#include "support/callback_recorder.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

using zk::asio::zk_asio_param_base;
using zk::asio::zk_fd_mgr;
using zk_test::callback_recorder;
using zk_test::log_capture;
using zk_test::read_n;
using zk_test::test_executor;
using zk_test::wait_until;

namespace {

// Whether fd is at end of file right now: readable, and a read returns 0.
bool at_eof_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0 || (errno == ENOTSOCK && ::read(fd, &c, 1) == 0);
}

std::shared_ptr<zk_asio_param_base> record_for(const std::shared_ptr<callback_recorder>& rec,
                                               const std::shared_ptr<zk::osal::zk_executor>& exec) {
  auto p = std::make_shared<zk_asio_param_base>();
  rec->attach(*p, exec);
  return p;
}

// ---- a reader that has gone ----

// In a child, so that a SIGPIPE that gets through ends the child rather than the test run.
int write_to_gone_reader(bool socket) {
  auto exec = std::make_shared<test_executor>("pipe_exec");
  exec->Run();
  zk_test::run_on(*exec, [] {});
  int ends[2];
  if (socket) {
    ZK_CHILD_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0);
  } else {
    int p[2];
    ZK_CHILD_CHECK(::pipe(p) == 0);
    ends[0] = p[1];  // the device writes
    ends[1] = p[0];  // the test reads
  }
  const std::string name = "fd_" + std::to_string(ends[0]);
  auto rec = std::make_shared<callback_recorder>();
  {
    log_capture cap(false);
    zk_fd_mgr mgr(2, exec);
    const int h = mgr.Open(ends[0], record_for(rec, exec));
    // One batch at a time, so each write is its own batch and its own completion.
    std::string expected;
    for (int i = 0; i < 5; ++i) {
      const std::string m = "batch" + std::to_string(i);
      expected += m;
      ZK_CHILD_CHECK(mgr.Write(h, m.data(), static_cast<unsigned>(m.size())) == static_cast<int>(m.size()));
      ZK_CHILD_CHECK(wait_until([&] { return rec->m_sent.load() == i + 1; }));
    }
    ZK_CHILD_CHECK(read_n(ends[1], expected.size()) == expected);
    // A write-only descriptor was never read (a read would have failed and closed the device).
    ZK_CHILD_CHECK(rec->error_count() == 0u);
    ZK_CHILD_CHECK(cap.count("exception") == 0);

    // The reader goes; a socket's peer stops reading but keeps its end, so the device's own read
    // sees nothing and the write alone meets the broken pipe.
    if (socket) {
      ZK_CHILD_CHECK(::shutdown(ends[1], SHUT_RD) == 0);
    } else {
      ::close(ends[1]);
    }
    // The first write meets the broken pipe and closes the device; from then on writes are
    // refused. Bounded: a device that never notices fails the check.
    bool refused = false;
    for (int i = 0; i < 500 && !refused; ++i) {
      refused = mgr.Write(h, "gone", 4) == -1;
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ZK_CHILD_CHECK(refused);
    // The failed write was reported like any other and closed the device.
    ZK_CHILD_CHECK(cap.count(" ec:" + std::to_string(EPIPE) + " ", ZK_LOG_INFO) == 1);
    ZK_CHILD_CHECK(cap.all_from(" ec:" + std::to_string(EPIPE) + " ", ZK_LOG_INFO, "WriteComplete"));
    ZK_CHILD_CHECK(mgr.Write(h, "later", 5) == -1);
    ZK_CHILD_CHECK(cap.count(name + " is closed, 5 bytes refused", ZK_LOG_ERROR) == 1);
    ZK_CHILD_CHECK(cap.all_from(name + " is closed", ZK_LOG_ERROR, "Write"));
    mgr.Close(h);
  }
  // The application's SIGPIPE is as it was: default action, not blocked, nothing pending.
  struct sigaction sa {};
  ZK_CHILD_CHECK(::sigaction(SIGPIPE, nullptr, &sa) == 0);
  ZK_CHILD_CHECK(sa.sa_handler == SIG_DFL);
  const bool loop_blocks = zk_test::run_on(*exec, [] {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
  });
  ZK_CHILD_CHECK(!loop_blocks);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  ZK_CHILD_CHECK(sigismember(&pending, SIGPIPE) == 0);
  exec->Quit();
  exec->Join();
  if (socket) ::close(ends[1]);
  return 0;
}

TEST(FdBrokenPipeTest, AGoneReaderFailsTheWriteAndSparesTheProcess) {
  const struct {
    const char* name;
    bool socket;
  } cases[] = {{"pipe", false}, {"socketpair", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const zk_test::child_result r = zk_test::run_in_child([&] { return write_to_gone_reader(c.socket); });
    EXPECT_TRUE(zk_test::child_passed(r));
  }
}

// ---- descriptors handed over and back ----


TEST_F(FdTest, HandedOverDescriptorGetsItsFlagsBack) {
  // A dup shares the open file, and with it the flags: what the device sets for its own I/O
  // must be undone when it closes, whether closed by handle or by itself at end of file.
  const struct {
    const char* name;
    bool non_blocking;
    bool peer_ends;
  } cases[] = {{"blocking, closed by handle", false, false},
               {"non-blocking, closed by handle", true, false},
               {"blocking, closes itself at end of file", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    if (c.non_blocking) {
      ASSERT_EQ(::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK), 0);
    }
    const int twin = ::dup(sv[0]);
    ASSERT_GE(twin, 0);
    auto rec = std::make_shared<callback_recorder>();
    const int h = m_mgr->Open(sv[0], record(true, rec));
    ASSERT_EQ(m_mgr->Write(h, "out", 3), 3);
    EXPECT_EQ(read_n(sv[1], 3), "out");
    ASSERT_EQ(::write(sv[1], "in", 2), 2);
    ASSERT_TRUE(wait_until([&] { return rec->received() == "in"; }));
    EXPECT_NE(::fcntl(twin, F_GETFL) & O_NONBLOCK, 0);  // the device's I/O runs non-blocking
    if (c.peer_ends) {
      ::close(sv[1]);
      sv[1] = -1;
      ASSERT_TRUE(wait_until([&] { return rec->error_count() == 1u; }));
    }
    m_mgr->Close(h);
    EXPECT_EQ((::fcntl(twin, F_GETFL) & O_NONBLOCK) != 0, c.non_blocking);
    ::close(twin);
    if (sv[1] >= 0) ::close(sv[1]);
  }
}

// The executor's own epoll instances: a descriptor that no device could ever register.
std::set<int> eventpoll_fds() {
  std::set<int> fds;
  zk_test::for_fds_open_to("anon_inode:[eventpoll]", [&](int fd) { fds.insert(fd); });
  return fds;
}

TEST_F(FdTest, HandedOverDescriptorThatCannotBeRegisteredIsClosed) {
  // epoll refuses to watch itself (EINVAL): the device took the descriptor over, so it closes it
  // rather than leave it open with no owner. The executor's own instance stays as it was.
  log_trace("the log writer's own epoll instance exists before the count\n");
  ASSERT_TRUE(x_log_flush(10000));
  const std::set<int> before = eventpoll_fds();
  auto other = std::make_shared<test_executor>("fd_epoll_exec");
  other->Run();
  zk_test::quit_join stop{other};
  auto p = std::make_shared<zk_asio_param_base>();
  m_rec->attach(*p, other);
  // The reactor, and its epoll instance, comes with the first descriptor.
  int pp[2];
  ASSERT_EQ(::pipe(pp), 0);
  const int first = m_mgr->Open(pp[0], p);
  std::vector<int> fresh;
  for (int fd : eventpoll_fds()) {
    if (!before.count(fd)) fresh.push_back(fd);
  }
  ASSERT_EQ(fresh.size(), 1u) << "cannot tell the new executor's epoll instance";
  const int twin = ::fcntl(fresh[0], F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(twin, 0);
  const auto twin_ref = zk_test::ref_of(twin);
  log_capture cap(false);
  const int h = m_mgr->Open(twin, p);
  const auto lines = cap.find("exception assign: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ZK_LOG_ERROR);
  EXPECT_FALSE(zk_test::still_open(twin_ref));
  EXPECT_TRUE(zk_test::still_open(zk_test::ref_of(fresh[0])));
  EXPECT_EQ(m_mgr->Write(h, "x", 1), -1);
  m_mgr->Close(h);
  m_mgr->Close(first);
  ::close(pp[1]);
}

// ---- callbacks that throw ----

TEST_F(FdTest, ThrowingCallbacksDoNotStallTheDevice) {
  for (const auto& c : zk_test::k_throw_cases) {
    SCOPED_TRACE(c.name);
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    auto p = std::make_shared<zk_asio_param_base>();
    auto rec = std::make_shared<callback_recorder>();
    rec->attach_throwing(*p, m_exec, c.std_exception);
    log_capture cap(false);
    const int reader = m_mgr->Open(in[0], p);
    const int writer = m_mgr->Open(out[1], p);
    const auto feed = [&] { return ::write(in[1], "r", 1) == 1; };
    const auto send = [&] { return m_mgr->Write(writer, "w", 1) == 1; };
    ASSERT_NO_FATAL_FAILURE(zk_test::expect_throws_contained(*rec, cap, c, feed, send));
    EXPECT_EQ(read_n(out[0], 3), "www");
    m_mgr->Close(reader);
    m_mgr->Close(writer);
    for (int fd : {in[1], out[0]}) ::close(fd);
  }
}

// ---- stopping ----

TEST(FdStopOrderTest, EveryStopOrderLeavesNothing) {
  // The orders applications write, with nothing run in between: close by handle before the
  // executor quits, or after; or no close at all, the manager released with its devices open
  // (it closes them as by handle). The peers see the ends once Close or the release has
  // returned; in every order the executor, the devices and their descriptors are gone afterwards.
  // The log writer, and the descriptors it holds for the life of the process, exist before the
  // count is taken, whatever level the control file lets through.
  log_trace("FdStopOrderTest starts\n");
  ASSERT_TRUE(x_log_flush(10000));
  enum order { close_quit, quit_close, release_quit };
  const struct {
    const char* name;
    order how;
  } orders[] = {{"close, release the manager, quit, join", close_quit},
                {"quit, join, close, release", quit_close},
                {"release the manager unclosed, quit, join", release_quit}};
  for (const auto& o : orders) {
    SCOPED_TRACE(o.name);
    const size_t fds_before = zk_test::open_fd_count();
    std::weak_ptr<zk::osal::zk_executor> weak;
    int to_test[2];  // the device writes into [1], the test reads [0]
    int to_dev[2];   // the test writes into [1], the device reads [0]
    ASSERT_EQ(::pipe(to_test), 0);
    ASSERT_EQ(::pipe(to_dev), 0);
    {
      auto exec = std::make_shared<test_executor>("fd_stop_exec");
      weak = exec;
      exec->Run();
      auto rec = std::make_shared<callback_recorder>();
      auto mgr = std::make_unique<zk_fd_mgr>(2, exec);
      const int writer = mgr->Open(to_test[1], record_for(rec, exec));
      const int reader = mgr->Open(to_dev[0], record_for(rec, exec));
      ASSERT_EQ(mgr->Write(writer, "ping", 4), 4);
      EXPECT_EQ(read_n(to_test[0], 4), "ping");
      ASSERT_EQ(::write(to_dev[1], "pong", 4), 4);
      ASSERT_TRUE(wait_until([&] { return rec->received() == "pong"; }));
      // The reader's next read is pending now and holds the device.
      if (o.how == quit_close) {
        exec->Quit();
        exec->Join();
      }
      if (o.how != release_quit) {
        mgr->Close(writer);
        EXPECT_TRUE(at_eof_now(to_test[0]));
        mgr->Close(reader);
      }
      mgr.reset();
      // Also the reader whose read was pending, when only the release closed it.
      EXPECT_TRUE(at_eof_now(to_test[0]));
      pollfd p{to_dev[1], POLLOUT, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 1);
      EXPECT_NE(p.revents & POLLERR, 0);  // no reader left
      if (o.how != quit_close) {
        exec->Quit();
        exec->Join();
      }
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(at_eof_now(to_test[0]));
    ::close(to_test[0]);
    ::close(to_dev[1]);
    EXPECT_EQ(zk_test::open_fd_count(), fds_before);
  }
}

// Two loops whose callbacks close each other's devices at the same moment: each Close waits for
// the other loop, which is itself waiting, and the two must serve each other rather than hang.
// In a child, with a deadline, since the fault is a hang.
int close_across_loops() {
  int pa[2], pb[2];
  ZK_CHILD_CHECK(::pipe(pa) == 0 && ::pipe(pb) == 0);
  auto ea = std::make_shared<test_executor>("cross_a");
  auto eb = std::make_shared<test_executor>("cross_b");
  ea->Run();
  eb->Run();
  std::weak_ptr<zk::osal::zk_executor> wa = ea, wb = eb;
  {
    zk_fd_mgr ma(1, ea), mb(1, eb);
    std::atomic<int> arrived{0}, closed{0};
    std::atomic<int> ha{-1}, hb{-1};
    // Each callback waits (bounded) until both are inside one, then closes the other's device.
    auto record = [&](const std::shared_ptr<zk::osal::zk_executor>& exec, zk_fd_mgr& other, std::atomic<int>& other_h) {
      auto p = std::make_shared<zk_asio_param_base>();
      p->m_executor = exec;
      p->v_OnRecv = [&arrived, &closed, &other, &other_h](int, const void*, unsigned, void*) {
        arrived.fetch_add(1);
        wait_until([&] { return arrived.load() >= 2; }, std::chrono::seconds(5));
        other.Close(other_h.load());
        closed.fetch_add(1);
      };
      return p;
    };
    ha = ma.Open(pa[0], record(ea, mb, hb));
    hb = mb.Open(pb[0], record(eb, ma, ha));
    ZK_CHILD_CHECK(ha.load() != -1 && hb.load() != -1);
    ZK_CHILD_CHECK(::write(pa[1], "a", 1) == 1 && ::write(pb[1], "b", 1) == 1);
    ZK_CHILD_CHECK(wait_until([&] { return closed.load() == 2; }));
    ZK_CHILD_CHECK(arrived.load() == 2);
    // Both read ends are closed: nobody is left to read either pipe.
    for (const int w : {pa[1], pb[1]}) {
      pollfd p{w, POLLOUT, 0};
      ZK_CHILD_CHECK(::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0);
    }
  }
  ea->Quit();
  eb->Quit();
  ea->Join();
  eb->Join();
  ea.reset();
  eb.reset();
  ZK_CHILD_CHECK(wa.expired() && wb.expired());
  ::close(pa[1]);
  ::close(pb[1]);
  return 0;
}

TEST(FdStopOrderTest, LoopsClosingEachOthersDevicesAtOnceDoNotWaitForEachOther) {
  const auto r = zk_test::run_in_child(close_across_loops, std::chrono::seconds(30));
  EXPECT_TRUE(zk_test::child_passed(r)) << r.err;
}

}  // namespace
