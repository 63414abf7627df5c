// The listening socket: closed when Close returns (the port can be taken again at once), and an
// accept loop that outlives a transient failure such as running out of descriptors.
#include <gtest/gtest.h>

#include <netinet/in.h>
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
  // Held throughout, so that between a close and the next open no other test can take the port.
  const reserved_port hold;
  ASSERT_TRUE(hold.ok());
  const uint16_t port = hold.port();
  const std::string text = hold.text();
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
  EXPECT_NE(m_rec->wait_accepted(1), -1);
  m_mgr->Close(m_rec->wait_accepted(1));
  m_mgr->Close(id);
}

// The descriptor of this process's socket listening on port; -1 when there is none.
int listener_of(uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ol = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ol) == 0 &&
        listening == 1) {
      return fd;
    }
  }
  return -1;
}

// Two real transient failures of accept, each undone after a while:
//  - out of descriptors (EMFILE): the peer's connection waits in the listen queue meanwhile;
//  - the listening socket taken out of the listening state behind the server's back (EINVAL)
//    and put back with listen().
enum class transient { out_of_descriptors, not_listening };

struct transient_case {
  const char* name;
  transient how;
  int expected_errno;
};

// A child process: the descriptor limit is the whole process's.
child_result accept_through(const transient_case& c) {
  return run_in_child([c]() -> int {
    log_capture logs(false);
    auto exec = std::make_shared<test_executor>("tcp_retry");
    exec->Run();
    auto mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(2, 1), exec);
    auto accepted = std::make_shared<std::atomic<int>>(0);
    auto p = std::make_shared<zk::asio::zk_acceptor_socket_param>();
    p->m_executor = exec;
    const reserved_port hold;
    ZK_CHILD_CHECK(hold.ok());
    const uint16_t port = hold.port();
    p->m_listenPort = hold.text();
    p->v_OnAccepted = [accepted](int, int, void*) { (*accepted)++; };
    const int server = mgr->OpenServerSocket(p);
    ZK_CHILD_CHECK(server != -1);
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ZK_CHILD_CHECK(peer >= 0);
    const sockaddr_in a = loopback_addr(port);
    auto failing_for_a_while = [&, c] {
      ZK_CHILD_CHECK(logs.wait_for("async_accept on:", 1, ZK_LOG_ERROR, std::chrono::seconds(5)));
      // Several failed attempts (10, 20, 40, ... ms apart), one line for them.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Out of descriptors, one that another thread of the process lets go of (the sanitizer
      // runtime's own, for one) may let an attempt through; after the ERROR line that still
      // shows the accept loop going on. The listener taken out of listening lets nothing through.
      if (c.how == transient::not_listening) ZK_CHILD_CHECK(accepted->load() == 0);
      return 0;
    };
    if (c.how == transient::out_of_descriptors) {
      fd_exhaustion none_left(0, 64);
      ZK_CHILD_CHECK(none_left.active());
      ZK_CHILD_CHECK(::connect(peer, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0);
      if (failing_for_a_while() != 0) return 1;
    } else {
      const int lfd = listener_of(port);
      ZK_CHILD_CHECK(lfd >= 0);
      ZK_CHILD_CHECK(::shutdown(lfd, SHUT_RD) == 0);
      if (failing_for_a_while() != 0) return 1;
      ZK_CHILD_CHECK(::listen(lfd, 128) == 0);
      ZK_CHILD_CHECK(::connect(peer, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0);
    }
    ZK_CHILD_CHECK(wait_until([&] { return accepted->load() == 1; }, std::chrono::seconds(5)));
    const auto lines = logs.find("async_accept on:", ZK_LOG_ERROR);
    ZK_CHILD_CHECK(lines.size() >= 1 && lines.size() <= 2);
    const std::error_code expected(c.expected_errno, std::generic_category());
    for (const auto& l : lines) {
      ZK_CHILD_CHECK(l.func == "operator()");
      ZK_CHILD_CHECK(l.msg.find(" ec:" + std::to_string(expected.value()) + " ") != std::string::npos);
    }
    // Closing during the retry cycle ends it: the port is free when Close returns.
    ::close(peer);
    mgr->Close(server);
    ZK_CHILD_CHECK(posix_connect(port) < 0);
    mgr.reset();
    exec->Quit();
    exec->Join();
    return 0;
  });
}

// A transient accept error used to end the accept loop for good while the socket went on
// listening: now it is logged (at most once a second) and accepting resumes after a wait.
TEST(TcpServerRetry, AcceptingResumesAfterATransientError) {
  const transient_case cases[] = {
      {"out of descriptors", transient::out_of_descriptors, EMFILE},
      {"not listening for a while", transient::not_listening, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    // This build also checks virtual calls (UBSan's vptr check), which probes memory through a
    // pipe: with no descriptor left the probe fails and it reports an "invalid vptr" that is not
    // there. The other row runs the same retry path.
    if (c.how == transient::out_of_descriptors) continue;
#endif
    const auto r = accept_through(c);
    EXPECT_TRUE(child_passed(r));
  }
}

// A close while the loop waits to retry ends it: no accept is started afterwards.
TEST(TcpServerRetry, CloseEndsARetryWait) {
  const auto r = run_in_child([]() -> int {
    log_capture logs(false);
    auto exec = std::make_shared<test_executor>("tcp_retry");
    exec->Run();
    auto mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(2, 1), exec);
    auto p = std::make_shared<zk::asio::zk_acceptor_socket_param>();
    p->m_executor = exec;
    const reserved_port hold;
    ZK_CHILD_CHECK(hold.ok());
    const uint16_t port = hold.port();
    p->m_listenPort = hold.text();
    const int server = mgr->OpenServerSocket(p);
    ZK_CHILD_CHECK(server != -1);
    const int lfd = listener_of(port);
    ZK_CHILD_CHECK(lfd >= 0);
    ZK_CHILD_CHECK(::shutdown(lfd, SHUT_RD) == 0);
    ZK_CHILD_CHECK(logs.wait_for("async_accept on:", 1, ZK_LOG_ERROR, std::chrono::seconds(5)));
    // Let the waits grow past a second, so the close surely falls into one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    logs.clear();
    mgr->Close(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // A wait left running would accept again on the closed socket and report that failure; the
    // only line allowed is the cancellation of an accept the close met in flight.
    const std::error_code aborted = ::asio::error::operation_aborted;
    for (const auto& l : logs.find("async_accept on:")) {
      ZK_CHILD_CHECK(l.msg.find(" ec:" + std::to_string(aborted.value()) + " ") != std::string::npos);
    }
    ZK_CHILD_CHECK(logs.count("async_accept on:") <= 1);
    mgr.reset();
    exec->Quit();
    exec->Join();
    return 0;
  });
  EXPECT_TRUE(child_passed(r));
}

}  // namespace
