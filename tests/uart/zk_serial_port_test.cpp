// Serial ports on pseudo-terminals against callbacks that throw, and the two orders in which
// applications stop a port and its executor.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zk/asio/uart/zk_asio_uart_param.h>
#include <zk/asio/uart/zk_uart_mgr.h>
#include <zk/log/zk_log.h>
#include <zk/log/zk_log_th.h>
#include <zk/osal/zk_executor.h>

#include "support/log_capture.h"
#include "support/open_fds.h"
#include "support/pty_pair.h"
#include "support/callback_recorder.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

using zk::asio::zk_asio_uart_param;
using zk::asio::zk_uart_mgr;
using zk_test::callback_recorder;
using zk_test::log_capture;
using zk_test::pty_pair;
using zk_test::test_executor;
using zk_test::wait_until;

namespace {

std::shared_ptr<zk_asio_uart_param> line_record(const std::shared_ptr<zk::osal::zk_executor>& exec) {
  auto p = std::make_shared<zk_asio_uart_param>();
  p->baud_rate = 9600;
  p->character_size = 8;
  p->stop_bits = 1;
  p->parity = 0;
  p->m_executor = exec;
  return p;
}

// Whether the far end of the line has hung up right now (every slave descriptor closed).
bool hung_up_now(int master) {
  pollfd p{master, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

TEST(SerialPortTest, ThrowingCallbacksDoNotStallThePort) {
  auto exec = std::make_shared<test_executor>("uart_throw_exec");
  exec->Run();
  zk_test::run_on(*exec, [] {});
  zk_test::quit_join stop{exec};
  for (const auto& c : zk_test::k_throw_cases) {
    SCOPED_TRACE(c.name);
    pty_pair pty;
    std::vector<std::string> paths{pty.path()};
    zk_uart_mgr mgr(paths, exec);
    auto p = line_record(exec);
    auto rec = std::make_shared<callback_recorder>();
    rec->attach_throwing(*p, exec, c.std_exception);
    log_capture cap(false);
    const int h = mgr.Open(0, p);
    const auto feed = [&] { return pty.write_master("r"); };
    const auto send = [&] { return mgr.Write(h, "w", 1) == 1; };
    ASSERT_NO_FATAL_FAILURE(zk_test::expect_throws_contained(*rec, cap, c, feed, send));
    EXPECT_EQ(pty.read_master(3), "www");
    EXPECT_EQ(mgr.Close(h), 1);
  }
}

TEST(SerialPortTest, EitherStopOrderClosesTheLineAndLeavesNothing) {
  // The two orders applications write, with nothing run in between: close by handle before the
  // executor quits, or after. Either way the far end sees the hang-up once Close returns, and
  // the executor, the port and its descriptors are gone afterwards.
  // The log writer, and the descriptors it holds for the life of the process, exist before the
  // count is taken, whatever level the control file lets through.
  log_trace("SerialPortTest starts\n");
  ASSERT_TRUE(x_log_flush(10000));
  const struct {
    const char* name;
    bool close_first;
  } orders[] = {{"close, release the manager, quit, join", true}, {"quit, join, close, release", false}};
  for (const auto& o : orders) {
    SCOPED_TRACE(o.name);
    const size_t fds_before = zk_test::open_fd_count();
    std::weak_ptr<zk::osal::zk_executor> weak;
    {
      pty_pair pty;
      std::vector<std::string> paths{pty.path()};
      auto exec = std::make_shared<test_executor>("uart_stop_exec");
      weak = exec;
      exec->Run();
      auto rec = std::make_shared<callback_recorder>();
      auto p = line_record(exec);
      rec->attach(*p, exec);
      auto mgr = std::make_unique<zk_uart_mgr>(paths, exec);
      const int h = mgr->Open(0, p);
      p.reset();
      pty.close_slave();  // the port holds the only slave descriptor now
      ASSERT_EQ(mgr->Write(h, "ping", 4), 4);
      EXPECT_EQ(pty.read_master(4), "ping");
      ASSERT_TRUE(pty.write_master("pong"));
      ASSERT_TRUE(wait_until([&] { return rec->received() == "pong"; }));
      // The next read is pending now and holds the port.
      if (!o.close_first) {
        exec->Quit();
        exec->Join();
      }
      EXPECT_FALSE(hung_up_now(pty.master()));
      EXPECT_EQ(mgr->Close(h), 1);
      EXPECT_TRUE(hung_up_now(pty.master()));
      mgr.reset();
      if (o.close_first) {
        exec->Quit();
        exec->Join();
      }
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(zk_test::open_fd_count(), fds_before);
  }
}

}  // namespace
