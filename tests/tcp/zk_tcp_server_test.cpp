// The listening socket: closed when Close returns (the port can be taken again at once), and an
// accept loop that outlives a transient failure such as running out of descriptors.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <thread>

#include "support/child_check.h"
#include "support/child_process.h"
#include "support/fd_exhaustion.h"
#include "tcp/tcp_fixture.h"

using namespace zk_test;

namespace {

class TcpServer : public TcpTest {};

// Closing a server and opening one on the same port right away succeeds every time.
TEST_F(TcpServer, ThePortIsFreeWhenCloseReturns) {
  log_capture logs(false);
  const uint16_t port = free_port();
  const std::string text = std::to_string(port);
  int failures = 0;
  int id = m_mgr->OpenServerSocket(Server(text));
  ASSERT_NE(id, -1);
  for (int round = 0; round < 200; ++round) {
    m_mgr->Close(id);
    id = m_mgr->OpenServerSocket(Server(text));
    if (id == -1) {
      ++failures;
      // Let the old socket go before the next round, so one failure does not cascade.
      ASSERT_TRUE(wait_until([&] { return (id = m_mgr->OpenServerSocket(Server(text))) != -1; }));
    }
  }
  EXPECT_EQ(failures, 0) << logs.count("listen bind: ", ZK_LOG_ERROR) << " bind failures";
  // The last one still accepts.
  const int fd = posix_connect(port);
  fd_guard g{fd};
  EXPECT_NE(AcceptedWorker(1), -1);
  m_mgr->Close(AcceptedWorker(1));
  m_mgr->Close(id);
}

// One EMFILE on accept used to end the loop for good while the socket went on listening. In a
// child: the descriptor limit is the whole process's.
TEST(TcpServerRetry, AcceptingResumesOnceDescriptorsAreAvailableAgain) {
  const auto r = run_in_child([]() -> int {
    log_capture logs(false);
    auto exec = std::make_shared<test_executor>("tcp_emfile");
    exec->Run();
    auto mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(2, 1), exec);
    auto accepted = std::make_shared<std::atomic<int>>(0);
    auto p = std::make_shared<zk::asio::zk_acceptor_socket_param>();
    p->m_executor = exec;
    const uint16_t port = free_port();
    p->m_listenPort = std::to_string(port);
    p->v_OnAccepted = [accepted](int, int, void*) { (*accepted)++; };
    const int server = mgr->OpenServerSocket(p);
    ZK_CHILD_CHECK(server != -1);
    // The peer's descriptor exists before they run out; its connection then waits in the
    // listen queue while every accept fails.
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ZK_CHILD_CHECK(peer >= 0);
    {
      fd_exhaustion none_left(0, 64);
      ZK_CHILD_CHECK(none_left.active());
      const sockaddr_in a = loopback_addr(port);
      ZK_CHILD_CHECK(::connect(peer, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0);
      ZK_CHILD_CHECK(logs.wait_for("async_accept on:", 1, ZK_LOG_ERROR, std::chrono::seconds(5)));
      // Several failed attempts (10, 20, 40, ... ms apart), one line for them.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ZK_CHILD_CHECK(accepted->load() == 0);
    }
    ZK_CHILD_CHECK(wait_until([&] { return accepted->load() == 1; }, std::chrono::seconds(5)));
    const std::error_code emfile(EMFILE, std::generic_category());
    const auto lines = logs.find("async_accept on:", ZK_LOG_ERROR);
    ZK_CHILD_CHECK(lines.size() >= 1 && lines.size() <= 2);
    for (const auto& l : lines) {
      ZK_CHILD_CHECK(l.func == "operator()");
      ZK_CHILD_CHECK(l.msg.find(" ec:" + std::to_string(emfile.value()) + " ") != std::string::npos);
    }
    ::close(peer);
    mgr->Close(server);
    mgr.reset();
    exec->Quit();
    exec->Join();
    return 0;
  });
  expect_no_sanitizer_report(r);
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A retry wait in progress is ended by Close: the loop reports its end once and the port is free.
TEST(TcpServerRetry, CloseEndsARetryWait) {
  const auto r = run_in_child([]() -> int {
    log_capture logs(false);
    auto exec = std::make_shared<test_executor>("tcp_emfile");
    exec->Run();
    auto mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(2, 1), exec);
    auto p = std::make_shared<zk::asio::zk_acceptor_socket_param>();
    p->m_executor = exec;
    const uint16_t port = free_port();
    p->m_listenPort = std::to_string(port);
    const int server = mgr->OpenServerSocket(p);
    ZK_CHILD_CHECK(server != -1);
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ZK_CHILD_CHECK(peer >= 0);
    {
      fd_exhaustion none_left(0, 64);
      ZK_CHILD_CHECK(none_left.active());
      const sockaddr_in a = loopback_addr(port);
      ZK_CHILD_CHECK(::connect(peer, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0);
      ZK_CHILD_CHECK(logs.wait_for("async_accept on:", 1, ZK_LOG_ERROR, std::chrono::seconds(5)));
      logs.clear();
      mgr->Close(server);
    }
    const std::error_code aborted = ::asio::error::operation_aborted;
    // The end of the loop: the cancelled accept, or none at all when the close came during a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& l : logs.find("async_accept on:", ZK_LOG_ERROR)) {
      ZK_CHILD_CHECK(l.msg.find(" ec:" + std::to_string(aborted.value()) + " ") != std::string::npos);
    }
    ZK_CHILD_CHECK(logs.count("async_accept on:") <= 1);
    ::close(peer);
    ZK_CHILD_CHECK(posix_connect(port) < 0);
    mgr.reset();
    exec->Quit();
    exec->Join();
    return 0;
  });
  expect_no_sanitizer_report(r);
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
