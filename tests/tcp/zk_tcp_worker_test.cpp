// TCP workers against plain POSIX peers and the library's own server: connecting, reconnecting,
// losing and re-establishing connections, failed batches, closing with a read outstanding, and
// callbacks that are missing or throw.
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <stdexcept>
#include <thread>

#include "tcp/tcp_fixture.h"

using namespace zk_test;

namespace {

class TcpWorker : public TcpTest {};

// "ec:<value> " of an error code, as the failure lines print it.
std::string ec_text(std::error_code ec) { return "ec:" + std::to_string(ec.value()) + " "; }

TEST_F(TcpWorker, ClientConnectsAndTalksBothWays) {
  uint16_t port = 0;
  const int lfd = posix_listen(0, &port);
  fd_guard gl{lfd};
  const int id = m_mgr->OpenWorkerSocket(Client(port));
  ASSERT_NE(id, -1);
  const int peer = posix_accept(lfd);
  fd_guard gp{peer};
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(wait_until([&] { return m_ev->connected.load() == 1; }));
  EXPECT_EQ(m_ev->connecting.load(), 1);
  ASSERT_TRUE(send_all(peer, "hello", 5));
  ASSERT_TRUE(wait_until([&] { return m_ev->Rx(id) == "hello"; }));
  EXPECT_EQ(m_mgr->Write(id, "world", 5), 5);
  EXPECT_EQ(recv_n(peer, 5), "world");
  ASSERT_TRUE(wait_until([&] { return m_ev->sent.load() >= 1; }));
  EXPECT_FALSE(m_ev->wrong_thread);
  EXPECT_FALSE(m_ev->wrong_user);
  log_capture logs(false);
  m_mgr->Close(id);
  const auto lines = logs.find("finalClose 1, m_bAccepted =0", ZK_LOG_WARN);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].func, "Close");
  EXPECT_TRUE(peer_closed(peer));
}

TEST_F(TcpWorker, RefusedWithoutReconnectFailsOnce) {
  const int id = m_mgr->OpenWorkerSocket(Client(free_port(), 0));
  ASSERT_TRUE(wait_until([&] { return m_ev->failed.load() == 1; }));
  // Give a stray second attempt time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run_on(*m_exec, [] {});
  EXPECT_EQ(m_ev->connecting.load(), 1);
  EXPECT_EQ(m_ev->failed.load(), 1);
  EXPECT_EQ(m_ev->connected.load(), 0);
  m_mgr->Close(id);
}

TEST_F(TcpWorker, ReconnectsEverySecondUntilAPeerAppears) {
  const uint16_t port = free_port();
  const int id = m_mgr->OpenWorkerSocket(Client(port, 1000));
  ASSERT_TRUE(wait_until([&] { return m_ev->failed.load() >= 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(m_ev->connected.load(), 0);
  EXPECT_GE(m_ev->connecting.load(), 2);
  // Re-arming never feeds on its own cancellation: attempts stay at the pace of the delay.
  EXPECT_LE(m_ev->connecting.load(), 4);
  const int lfd = posix_listen(port, nullptr);
  fd_guard gl{lfd};
  ASSERT_GE(lfd, 0);
  const int peer = posix_accept(lfd, std::chrono::seconds(5));
  fd_guard gp{peer};
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(wait_until([&] { return m_ev->connected.load() == 1; }));
  ASSERT_TRUE(send_all(peer, "up", 2));
  ASSERT_TRUE(wait_until([&] { return m_ev->Rx(id) == "up"; }));
  m_mgr->Close(id);
  EXPECT_TRUE(peer_closed(peer));
}

// A final close during the reconnect wait ends the cycle: no attempt and no wait follow.
TEST_F(TcpWorker, FinalCloseStopsTheReconnectCycle) {
  const uint16_t port = free_port();
  const int id = m_mgr->OpenWorkerSocket(Client(port, 50));
  ASSERT_TRUE(wait_until([&] { return m_ev->failed.load() >= 2; }));
  m_mgr->Close(id);
  run_on(*m_exec, [] {});
  const int attempts = m_ev->connecting.load();
  const int lfd = posix_listen(port, nullptr);
  fd_guard gl{lfd};
  EXPECT_EQ(posix_accept(lfd, std::chrono::milliseconds(300)), -1);
  EXPECT_EQ(m_ev->connecting.load(), attempts);
  EXPECT_EQ(m_ev->connected.load(), 0);
}

// The lost connection's socket is closed before the next attempt, and what was written while the
// peer was away goes out on the new connection.
TEST_F(TcpWorker, ReconnectsAfterLosingAnEstablishedConnection) {
  uint16_t port = 0;
  const int lfd = posix_listen(0, &port);
  fd_guard gl{lfd};
  const int id = m_mgr->OpenWorkerSocket(Client(port, 50));
  int peer = posix_accept(lfd);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(wait_until([&] { return m_ev->connected.load() == 1; }));
  ::close(peer);
  ASSERT_TRUE(wait_until([&] { return m_ev->Errors() == 1; }));
  m_mgr->Write(id, "while-away", 10);
  peer = posix_accept(lfd);
  fd_guard gp{peer};
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(wait_until([&] { return m_ev->connected.load() == 2; }));
  EXPECT_EQ(recv_n(peer, 10), "while-away");
  ASSERT_TRUE(send_all(peer, "back", 4));
  ASSERT_TRUE(wait_until([&] { return m_ev->Rx(id) == "back"; }));
  m_mgr->Close(id);
}

// A peer that resets while a large batch is in flight: the batch fails, returns to the head of
// the queue and is sent whole, before later bytes, on the next connection.
TEST_F(TcpWorker, BatchFailedByAResetIsSentAgainAfterReconnect) {
  log_capture logs(false);
  uint16_t port = 0;
  const int lfd = posix_listen(0, &port);
  fd_guard gl{lfd};
  const int id = m_mgr->OpenWorkerSocket(Client(port, 50));
  const int first = posix_accept(lfd);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(wait_until([&] { return m_ev->connected.load() == 1; }));
  std::string batch(8 << 20, 0);
  for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<char>('a' + i % 26);
  m_mgr->Write(id, batch.data(), static_cast<unsigned>(batch.size()));
  // Read a little so the batch is known to be on the wire, then reset.
  ASSERT_EQ(recv_n(first, 1000).size(), 1000u);
  const linger lg{1, 0};
  ::setsockopt(first, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(first);
  ASSERT_TRUE(logs.wait_for(" ec:", 1, ZK_LOG_INFO));
  m_mgr->Write(id, "tail", 4);
  const int second = posix_accept(lfd);
  fd_guard gs{second};
  ASSERT_GE(second, 0);
  const std::string got = recv_n(second, batch.size() + 4, std::chrono::seconds(20));
  ASSERT_EQ(got.size(), batch.size() + 4);
  EXPECT_TRUE(got.compare(0, batch.size(), batch) == 0);
  EXPECT_EQ(got.substr(batch.size()), "tail");
  size_t write_failures = 0;
  for (const auto& r : logs.find(" ec:", ZK_LOG_INFO)) write_failures += r.func == "WriteComplete";
  EXPECT_EQ(write_failures, 1u);
  ASSERT_TRUE(wait_until([&] { return m_mgr->GetSizeInTxQueue(id) == 0; }));
  m_mgr->Close(id);
}

TEST_F(TcpWorker, WithoutOnConnectedNothingIsRead) {
  log_capture logs(false);
  uint16_t port = 0;
  const int lfd = posix_listen(0, &port);
  fd_guard gl{lfd};
  auto p = Client(port);
  p->v_OnConnected = nullptr;
  const int id = m_mgr->OpenWorkerSocket(p);
  const int peer = posix_accept(lfd);
  fd_guard gp{peer};
  ASSERT_TRUE(logs.wait_for("v_OnConnected is needed", 1, ZK_LOG_ERROR));
  EXPECT_EQ(logs.find("v_OnConnected is needed")[0].func, "operator()");
  ASSERT_TRUE(send_all(peer, "ignored", 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run_on(*m_exec, [] {});
  EXPECT_EQ(m_ev->RxSize(id), 0u);
  m_mgr->Close(id);
}

TEST_F(TcpWorker, ThrowingConnectCallbacksAreLoggedAndReadingStarts) {
  log_capture logs(false);
  uint16_t port = 0;
  const int lfd = posix_listen(0, &port);
  fd_guard gl{lfd};
  auto p = Client(port);
  p->v_OnConnecting = [](int, void*) { throw std::runtime_error("connecting boom"); };
  p->v_OnConnected = [](int, void*) { throw std::runtime_error("connected boom"); };
  const int id = m_mgr->OpenWorkerSocket(p);
  const int peer = posix_accept(lfd);
  fd_guard gp{peer};
  ASSERT_TRUE(logs.wait_for("exception connected boom", 1, ZK_LOG_ERROR));
  EXPECT_EQ(logs.find("exception connected boom")[0].func, "operator()");
  ASSERT_EQ(logs.count("exception connecting boom", ZK_LOG_ERROR), 1u);
  EXPECT_EQ(logs.find("exception connecting boom")[0].func, "StartConnect");
  ASSERT_TRUE(send_all(peer, "read", 4));
  ASSERT_TRUE(wait_until([&] { return m_ev->Rx(id) == "read"; }));
  m_mgr->Close(id);
}

// Closing by handle with a read outstanding reports the cancellation once, for both kinds.
TEST_F(TcpWorker, CloseWithAReadOutstandingReportsOneCancellation) {
  for (const bool accepted : {false, true}) {
    log_capture logs(false);
    m_ev = std::make_shared<tcp_events>();
    uint16_t port = 0;
    const int lfd = posix_listen(0, &port);
    fd_guard gl{lfd};
    int id = -1;
    int server = -1;
    int peer = -1;
    if (accepted) {
      server = OpenServer(&port);
      peer = posix_connect(port);
      id = AcceptedWorker(1);
    } else {
      id = m_mgr->OpenWorkerSocket(Client(port, 50));
      peer = posix_accept(lfd);
      ASSERT_TRUE(wait_until([&] { return m_ev->connected.load() == 1; }));
    }
    fd_guard gp{peer};
    ASSERT_NE(id, -1);
    ASSERT_TRUE(send_all(peer, "r", 1));
    ASSERT_TRUE(wait_until([&] { return m_ev->Rx(id) == "r"; }));  // a read is outstanding now
    m_mgr->Close(id);
    ASSERT_TRUE(wait_until([&] { return m_ev->Errors() == 1; })) << accepted;
    EXPECT_TRUE(peer_closed(peer));
    run_on(*m_exec, [] {});
    EXPECT_EQ(m_ev->Errors(), 1u);
    const auto lines = logs.find(ec_text(asio::error::operation_aborted), ZK_LOG_INFO);
    ASSERT_EQ(lines.size(), 1u) << accepted;
    EXPECT_EQ(lines[0].func, "ReadCompleteInternal");
    // No new attempt after the final close.
    EXPECT_EQ(m_ev->connecting.load(), accepted ? 0 : 1);
    EXPECT_EQ(posix_accept(lfd, std::chrono::milliseconds(200)), -1);
    if (server != -1) m_mgr->Close(server);
  }
}

TEST_F(TcpWorker, AcceptedWorkerWhosePeerLeavesIsNotReconnected) {
  log_capture logs(false);
  uint16_t port = 0;
  const int server = OpenServer(&port);
  const int peer = posix_connect(port);
  const int id = AcceptedWorker(1);
  ASSERT_NE(id, -1);
  ::close(peer);
  ASSERT_TRUE(wait_until([&] { return m_ev->Errors() == 1; }));
  const auto lines = logs.find(ec_text(asio::error::eof), ZK_LOG_INFO);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].func, "ReadCompleteInternal");
  EXPECT_EQ(logs.count("finalClose 0, m_bAccepted =1", ZK_LOG_WARN), 1u);
  // Writes to it wait in the queue; nothing is attempted on the closed socket.
  EXPECT_EQ(m_mgr->Write(id, "late", 4), 4);
  run_on(*m_exec, [] {});
  EXPECT_EQ(m_mgr->GetSizeInTxQueue(id), 4);
  EXPECT_EQ(logs.count("finalClose"), 1u);
  m_mgr->Close(id);
  m_mgr->Close(server);
}

// A peer that floods: every byte arrives, in 128-byte reads by default.
TEST_F(TcpWorker, FloodingPeerIsReadCompletely) {
  uint16_t port = 0;
  const int server = OpenServer(&port);
  const int peer = posix_connect(port);
  fd_guard gp{peer};
  const int id = AcceptedWorker(1);
  ASSERT_NE(id, -1);
  const std::string chunk(1 << 20, 'f');
  std::thread flood([&] {
    for (int i = 0; i < 16; ++i) send_all(peer, chunk.data(), chunk.size());
  });
  const bool all = wait_until([&] { return m_ev->RxSize(id) == 16 * chunk.size(); }, std::chrono::seconds(30));
  flood.join();
  EXPECT_TRUE(all);
  m_mgr->Close(id);
  m_mgr->Close(server);
}

// Peers that connect and close at once leave no descriptor and no crash behind.
TEST_F(TcpWorker, PeersThatConnectAndCloseAtOnce) {
  uint16_t port = 0;
  const int server = OpenServer(&port);
  {
    const int warm = posix_connect(port);
    const int w = AcceptedWorker(1);
    ::close(warm);
    ASSERT_TRUE(wait_until([&] { return m_ev->Errors() == 1; }));
    m_mgr->Close(w);
  }
  run_on(*m_exec, [] {});
  const size_t fds = open_fd_count();
  const size_t n = 14;  // the worker table has 16 slots
  for (size_t i = 0; i < n; ++i) {
    const int fd = posix_connect(port);
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) {
      const linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(fd);
  }
  ASSERT_TRUE(wait_until([&] { return m_ev->Accepted().size() == n + 1 && m_ev->Errors() == n + 1; }));
  for (size_t i = 1; i <= n; ++i) m_mgr->Close(m_ev->Accepted()[i].second);
  EXPECT_TRUE(wait_until([&] { return open_fd_count() == fds; })) << open_fd_count() << " vs " << fds;
  m_mgr->Close(server);
}

}  // namespace
