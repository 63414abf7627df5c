// TCP workers against plain POSIX peers and the library's own server: connecting, reconnecting,
// losing and re-establishing connections, failed batches, closing with a read outstanding, and
// callbacks that are missing or throw, writes into a connection whose peer has gone, keep-alive.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <signal.h>

#include <asio/error.hpp>
#include <functional>
#include <stdexcept>
#include <thread>

#include "support/child_check.h"
#include "support/child_process.h"
#include "tcp/tcp_fixture.h"

using namespace zk_test;

namespace {

class TcpWorker : public TcpTest {};

// "ec:<value> " of an error code, as the failure lines print it.
std::string ec_text(std::error_code ec) { return "ec:" + std::to_string(ec.value()) + " "; }

TEST_F(TcpWorker, ClientConnectsAndTalksBothWays) {
  connected_client c;
  ASSERT_TRUE(ConnectClient(c));
  const int id = c.id, peer = c.peer;
  ASSERT_EQ(m_rec->m_connected.load(), 1);
  EXPECT_EQ(m_rec->m_connecting.load(), 1);
  ASSERT_TRUE(send_all(peer, "hello", 5));
  ASSERT_TRUE(wait_until([&] { return m_rec->received(id) == "hello"; }));
  EXPECT_EQ(m_mgr->Write(id, "world", 5), 5);
  EXPECT_EQ(recv_n(peer, 5), "world");
  ASSERT_TRUE(wait_until([&] { return m_rec->m_sent.load() >= 1; }));
  EXPECT_FALSE(m_rec->m_off_thread);
  EXPECT_FALSE(m_rec->m_wrong_user);
  log_capture logs(false);
  m_mgr->Close(id);
  const auto lines = logs.find("finalClose 1, m_bAccepted =0", ZK_LOG_WARN);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].func, "Close");
  EXPECT_TRUE(peer_closed(peer));
}

TEST_F(TcpWorker, RefusedWithoutReconnectFailsOnce) {
  const reserved_port away;
  ASSERT_TRUE(away.ok());
  const int id = m_mgr->OpenWorkerSocket(Client(away.port(), 0));
  ASSERT_TRUE(wait_until([&] { return m_rec->m_connect_failed.load() == 1; }));
  // Give a stray second attempt time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run_on(*m_exec, [] {});
  EXPECT_EQ(m_rec->m_connecting.load(), 1);
  EXPECT_EQ(m_rec->m_connect_failed.load(), 1);
  EXPECT_EQ(m_rec->m_connected.load(), 0);
  m_mgr->Close(id);
}

TEST_F(TcpWorker, ReconnectsEverySecondUntilAPeerAppears) {
  const reserved_port away;
  ASSERT_TRUE(away.ok());
  const uint16_t port = away.port();
  const int id = m_mgr->OpenWorkerSocket(Client(port, 1000));
  ASSERT_TRUE(wait_until([&] { return m_rec->m_connect_failed.load() >= 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(m_rec->m_connected.load(), 0);
  EXPECT_GE(m_rec->m_connecting.load(), 2);
  // Re-arming never feeds on its own cancellation: attempts stay at the pace of the delay.
  EXPECT_LE(m_rec->m_connecting.load(), 4);
  const int lfd = posix_listen(port, nullptr);
  fd_guard gl{lfd};
  ASSERT_GE(lfd, 0);
  const int peer = posix_accept(lfd, std::chrono::seconds(5));
  fd_guard gp{peer};
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(wait_until([&] { return m_rec->m_connected.load() == 1; }));
  ASSERT_TRUE(send_all(peer, "up", 2));
  ASSERT_TRUE(wait_until([&] { return m_rec->received(id) == "up"; }));
  m_mgr->Close(id);
  EXPECT_TRUE(peer_closed(peer));
}

// A final close during the reconnect wait ends the cycle: no attempt and no wait follow.
TEST_F(TcpWorker, FinalCloseStopsTheReconnectCycle) {
  // Reserved, not listening: the attempts are refused, and no other test can take the port
  // before it listens below.
  uint16_t port = 0;
  const int lfd = posix_reserve_port(&port);
  ASSERT_GE(lfd, 0);
  fd_guard gl{lfd};
  const int id = m_mgr->OpenWorkerSocket(Client(port, 50));
  ASSERT_TRUE(wait_until([&] { return m_rec->m_connect_failed.load() >= 2; }));
  m_mgr->Close(id);
  run_on(*m_exec, [] {});
  const int attempts = m_rec->m_connecting.load();
  ASSERT_EQ(::listen(lfd, 16), 0);
  EXPECT_EQ(posix_accept(lfd, std::chrono::milliseconds(300)), -1);
  EXPECT_EQ(m_rec->m_connecting.load(), attempts);
  EXPECT_EQ(m_rec->m_connected.load(), 0);
}

// The lost connection's socket is closed before the next attempt, and what was written while the
// peer was away goes out on the new connection.
TEST_F(TcpWorker, ReconnectsAfterLosingAnEstablishedConnection) {
  connected_client c;
  ASSERT_TRUE(ConnectClient(c, 50));
  ASSERT_EQ(m_rec->m_connected.load(), 1);
  ::close(c.peer);
  c.peer = -1;
  ASSERT_TRUE(wait_until([&] { return m_rec->error_count() == 1u; }));
  m_mgr->Write(c.id, "while-away", 10);
  c.peer = posix_accept(c.listener);
  ASSERT_GE(c.peer, 0);
  ASSERT_TRUE(wait_until([&] { return m_rec->m_connected.load() == 2; }));
  EXPECT_EQ(recv_n(c.peer, 10), "while-away");
  ASSERT_TRUE(send_all(c.peer, "back", 4));
  ASSERT_TRUE(wait_until([&] { return m_rec->received(c.id) == "back"; }));
  m_mgr->Close(c.id);
}

// A peer that resets while a large batch is in flight: the batch fails, returns to the head of
// the queue and is sent whole, before later bytes, on the next connection.
TEST_F(TcpWorker, BatchFailedByAResetIsSentAgainAfterReconnect) {
  log_capture logs(false);
  connected_client c;
  ASSERT_TRUE(ConnectClient(c, 50));
  ASSERT_EQ(m_rec->m_connected.load(), 1);
  const int id = c.id, first = c.peer;
  std::string batch(8 << 20, 0);
  for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<char>('a' + i % 26);
  m_mgr->Write(id, batch.data(), static_cast<unsigned>(batch.size()));
  // Read a little so the batch is known to be on the wire, then reset.
  ASSERT_EQ(recv_n(first, 1000).size(), 1000u);
  const linger lg{1, 0};
  ::setsockopt(first, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(first);
  c.peer = -1;
  ASSERT_TRUE(logs.wait_for(" ec:", 1, ZK_LOG_INFO));
  m_mgr->Write(id, "tail", 4);
  c.peer = posix_accept(c.listener);
  const int second = c.peer;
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
  auto p = Client(0);
  p->v_OnConnected = nullptr;
  connected_client c;
  ASSERT_TRUE(AcceptClient(c, p));
  const int id = c.id, peer = c.peer;
  ASSERT_TRUE(logs.wait_for("v_OnConnected is needed", 1, ZK_LOG_ERROR));
  EXPECT_EQ(logs.find("v_OnConnected is needed")[0].func, "operator()");
  ASSERT_TRUE(send_all(peer, "ignored", 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run_on(*m_exec, [] {});
  EXPECT_EQ(m_rec->received_size(id), 0u);
  m_mgr->Close(id);
}

TEST_F(TcpWorker, ThrowingConnectCallbacksAreLoggedAndReadingStarts) {
  log_capture logs(false);
  auto p = Client(0);
  p->v_OnConnecting = [](int, void*) { throw std::runtime_error("connecting boom"); };
  p->v_OnConnected = [](int, void*) { throw std::runtime_error("connected boom"); };
  connected_client c;
  ASSERT_TRUE(AcceptClient(c, p));
  const int id = c.id, peer = c.peer;
  ASSERT_TRUE(logs.wait_for("exception connected boom", 1, ZK_LOG_ERROR));
  EXPECT_EQ(logs.find("exception connected boom")[0].func, "operator()");
  ASSERT_EQ(logs.count("exception connecting boom", ZK_LOG_ERROR), 1u);
  EXPECT_EQ(logs.find("exception connecting boom")[0].func, "StartConnect");
  ASSERT_TRUE(send_all(peer, "read", 4));
  ASSERT_TRUE(wait_until([&] { return m_rec->received(id) == "read"; }));
  m_mgr->Close(id);
}

// Closing by handle with a read outstanding reports the cancellation once, for both kinds.
TEST_F(TcpWorker, CloseWithAReadOutstandingReportsOneCancellation) {
  for (const bool accepted : {false, true}) {
    log_capture logs(false);
    m_rec = std::make_shared<callback_recorder>();
    uint16_t port = 0;
    const int lfd = posix_listen(0, &port);
    fd_guard gl{lfd};
    int id = -1;
    int server = -1;
    int peer = -1;
    if (accepted) {
      server = OpenServer(&port);
      peer = posix_connect(port);
      id = m_rec->wait_accepted(1);
    } else {
      id = m_mgr->OpenWorkerSocket(Client(port, 50));
      peer = posix_accept(lfd);
      ASSERT_TRUE(wait_until([&] { return m_rec->m_connected.load() == 1; }));
    }
    fd_guard gp{peer};
    ASSERT_NE(id, -1);
    ASSERT_TRUE(send_all(peer, "r", 1));
    ASSERT_TRUE(wait_until([&] { return m_rec->received(id) == "r"; }));  // a read is outstanding now
    m_mgr->Close(id);
    ASSERT_TRUE(wait_until([&] { return m_rec->error_count() == 1u; })) << accepted;
    EXPECT_TRUE(peer_closed(peer));
    run_on(*m_exec, [] {});
    EXPECT_EQ(m_rec->error_count(), 1u);
    const auto lines = logs.find(ec_text(asio::error::operation_aborted), ZK_LOG_INFO);
    ASSERT_EQ(lines.size(), 1u) << accepted;
    EXPECT_EQ(lines[0].func, "ReadCompleteInternal");
    // No new attempt after the final close.
    EXPECT_EQ(m_rec->m_connecting.load(), accepted ? 0 : 1);
    EXPECT_EQ(posix_accept(lfd, std::chrono::milliseconds(200)), -1);
    if (server != -1) m_mgr->Close(server);
  }
}

TEST_F(TcpWorker, AcceptedWorkerWhosePeerLeavesIsNotReconnected) {
  log_capture logs(false);
  uint16_t port = 0;
  const int server = OpenServer(&port);
  const int peer = posix_connect(port);
  const int id = m_rec->wait_accepted(1);
  ASSERT_NE(id, -1);
  ::close(peer);
  ASSERT_TRUE(wait_until([&] { return m_rec->error_count() == 1u; }));
  const auto lines = logs.find(ec_text(asio::error::eof), ZK_LOG_INFO);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].func, "ReadCompleteInternal");
  // The close that follows v_OnError logs after the callback has returned.
  ASSERT_TRUE(logs.wait_for("finalClose 0, m_bAccepted =1", 1, ZK_LOG_WARN));
  // Writes to it wait in the queue; nothing is attempted on the closed socket.
  EXPECT_EQ(m_mgr->Write(id, "late", 4), 4);
  run_on(*m_exec, [] {});
  EXPECT_EQ(m_mgr->GetSizeInTxQueue(id), 4);
  EXPECT_EQ(logs.count("finalClose"), 1u);
  m_mgr->Close(id);
  m_mgr->Close(server);
}

// A peer that floods: every byte arrives, also while the default receive buffer grows.
TEST_F(TcpWorker, FloodingPeerIsReadCompletely) {
  uint16_t port = 0;
  const int server = OpenServer(&port);
  const int peer = posix_connect(port);
  fd_guard gp{peer};
  const int id = m_rec->wait_accepted(1);
  ASSERT_NE(id, -1);
  const std::string chunk(1 << 20, 'f');
  std::thread flood([&] {
    for (int i = 0; i < 16; ++i) send_all(peer, chunk.data(), chunk.size());
  });
  const bool all = wait_until([&] { return m_rec->received_size(id) == 16 * chunk.size(); }, std::chrono::seconds(30));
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
    const int w = m_rec->wait_accepted(1);
    ::close(warm);
    ASSERT_TRUE(wait_until([&] { return m_rec->error_count() == 1u; }));
    m_mgr->Close(w);
  }
  const size_t fds = open_socket_count();
  const std::string before = fd_listing();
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
  ASSERT_TRUE(wait_until([&] { return m_rec->accepted_workers().size() == n + 1 && m_rec->error_count() == n + 1; }));
  for (size_t i = 1; i <= n; ++i) m_mgr->Close(m_rec->accepted_workers()[i].second);
  EXPECT_TRUE(wait_until([&] { return open_socket_count() == fds; }))
      << open_socket_count() << " vs " << fds << "\nbefore: " << before << "\nafter:  " << fd_listing();
  m_mgr->Close(server);
}

}  // namespace

namespace {

// A callback that does what the fixture's does, then throws.
enum class throws { an_int, a_runtime_error };

template <typename... A>
std::function<void(A...)> throwing(std::function<void(A...)> inner, throws what) {
  return [inner, what](A... args) {
    if (inner) inner(args...);
    if (what == throws::an_int) throw 7;
    throw std::runtime_error("callback boom");
  };
}

struct throw_case {
  const char* callback;
  throws what;
  const char* func;  // the operation the guard logs under
};

// Whatever a callback throws is logged under the invoking operation, and the device goes on: it
// keeps reading, keeps sending, reconnects after an error and accepts the next peer.
TEST_F(TcpWorker, ThrowingCallbacksNeverStallTheWorker) {
  const throw_case cases[] = {
      {"v_OnRecv", throws::an_int, "ReadCompleteInternal"},
      {"v_OnRecv", throws::a_runtime_error, "ReadCompleteInternal"},
      {"v_OnSent", throws::an_int, "WriteComplete"},
      {"v_OnSent", throws::a_runtime_error, "WriteComplete"},
      {"v_OnError", throws::an_int, "ReadCompleteInternal"},
      {"v_OnError", throws::a_runtime_error, "ReadCompleteInternal"},
      {"v_OnConnected", throws::an_int, "operator()"},
      {"v_OnConnected", throws::a_runtime_error, "operator()"},
      {"v_OnAccepted", throws::an_int, "operator()"},
      {"v_OnAccepted", throws::a_runtime_error, "operator()"},
  };
  for (const auto& c : cases) {
    const std::string cb = c.callback;
    SCOPED_TRACE(cb + (c.what == throws::an_int ? " throws an int" : " throws a runtime_error"));
    log_capture logs(false);
    m_rec = std::make_shared<callback_recorder>();
    auto cp = Client(0, 50);
    const reserved_port hold;
    ASSERT_TRUE(hold.ok());
    const uint16_t sport = hold.port();
    auto sp = Server(hold.text());
    for (zk::asio::zk_asio_param_base* p : {static_cast<zk::asio::zk_asio_param_base*>(cp.get()),
                                            static_cast<zk::asio::zk_asio_param_base*>(sp.get())}) {
      if (cb == "v_OnRecv") p->v_OnRecv = throwing(p->v_OnRecv, c.what);
      if (cb == "v_OnSent") p->v_OnSent = throwing(p->v_OnSent, c.what);
      if (cb == "v_OnError") p->v_OnError = throwing(p->v_OnError, c.what);
      if (cb == "v_OnConnected") p->v_OnConnected = throwing(p->v_OnConnected, c.what);
    }
    if (cb == "v_OnAccepted") sp->v_OnAccepted = throwing(sp->v_OnAccepted, c.what);
    const int server = m_mgr->OpenServerSocket(sp);
    ASSERT_NE(server, -1);
    connected_client cc;
    ASSERT_TRUE(AcceptClient(cc, cp));
    const int cid = cc.id;
    ASSERT_TRUE(wait_until([&] { return m_rec->m_connected.load() == 1; }));
    const int apeer = posix_connect(sport);
    fd_guard ga{apeer};
    const int aid = m_rec->wait_accepted(1);
    ASSERT_NE(aid, -1);
    // Reading goes on after each callback.
    for (const int fd : {cc.peer, apeer}) ASSERT_TRUE(send_all(fd, "r1", 2));
    ASSERT_TRUE(wait_until([&] { return m_rec->received(cid) == "r1" && m_rec->received(aid) == "r1"; }));
    for (const int fd : {cc.peer, apeer}) ASSERT_TRUE(send_all(fd, "r2", 2));
    ASSERT_TRUE(wait_until([&] { return m_rec->received(cid) == "r1r2" && m_rec->received(aid) == "r1r2"; }));
    // So does sending.
    for (const char* batch : {"s1", "s2"}) {
      EXPECT_EQ(m_mgr->Write(cid, batch, 2), 2);
      EXPECT_EQ(m_mgr->Write(aid, batch, 2), 2);
      EXPECT_EQ(recv_n(cc.peer, 2), batch);
      EXPECT_EQ(recv_n(apeer, 2), batch);
    }
    // A lost connection: the client reconnects and reads on the new one.
    ::close(cc.peer);
    cc.peer = -1;
    ASSERT_TRUE(wait_until([&] { return m_rec->error_count() == 1u; }));
    cc.peer = posix_accept(cc.listener);
    ASSERT_GE(cc.peer, 0);
    ASSERT_TRUE(wait_until([&] { return m_rec->m_connected.load() == 2; }));
    ASSERT_TRUE(send_all(cc.peer, "r3", 2));
    ASSERT_TRUE(wait_until([&] { return m_rec->received(cid) == "r1r2r3"; }));
    // And the server accepts the next peer.
    const int apeer2 = posix_connect(sport);
    fd_guard ga2{apeer2};
    ASSERT_NE(m_rec->wait_accepted(2), -1);

    const std::string text = c.what == throws::an_int ? "exception unknown exception" : "exception callback boom";
    EXPECT_GE(logs.count(text, ZK_LOG_ERROR), 1u);
    EXPECT_TRUE(logs.all_from(text, ZK_LOG_ERROR, c.func));
    m_mgr->Close(cid);
    m_mgr->Close(aid);
    m_mgr->Close(m_rec->wait_accepted(2));
    m_mgr->Close(server);
  }
}

// Writing into a connection whose peer has gone fails the batch with an error; no SIGPIPE ends
// the process (every write of the worker sends with MSG_NOSIGNAL). In a child, with SIGPIPE at
// its default action, so a signal would show as the child's end.
TEST(TcpWorkerBrokenPipe, WritingToAPeerThatHasGoneFailsWithoutASignal) {
  const auto r = run_in_child([]() -> int {
    ::signal(SIGPIPE, SIG_DFL);
    log_capture logs(false);
    auto exec = std::make_shared<test_executor>("tcp_pipe");
    exec->Run();
    auto mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(2, 0), exec);
    uint16_t port = 0;
    const int lfd = posix_listen(0, &port);
    ZK_CHILD_CHECK(lfd >= 0);
    auto p = std::make_shared<zk::asio::zk_worker_socket_param>();
    p->m_executor = exec;
    p->m_remoteAddr = "127.0.0.1";
    p->m_remotePort = std::to_string(port);
    // Without v_OnConnected the worker connects but never reads, so only a write can find out
    // that the peer has gone.
    const int id = mgr->OpenWorkerSocket(p);
    const int peer = posix_accept(lfd);
    ZK_CHILD_CHECK(peer >= 0);
    ZK_CHILD_CHECK(logs.wait_for("v_OnConnected is needed", 1, ZK_LOG_ERROR));
    ::close(peer);
    const std::string chunk(4096, 'p');
    const bool failed = wait_until([&] {
      mgr->Write(id, chunk.data(), static_cast<unsigned>(chunk.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (const auto& l : logs.find(" ec:", ZK_LOG_INFO)) {
        if (l.func == "WriteComplete") return true;
      }
      return false;
    });
    ZK_CHILD_CHECK(failed);
    const std::error_code pipe(EPIPE, std::generic_category());
    const std::error_code reset(ECONNRESET, std::generic_category());
    bool expected_code = false;
    for (const auto& l : logs.find(" ec:", ZK_LOG_INFO)) {
      if (l.func != "WriteComplete") continue;
      expected_code = l.msg.find(" ec:" + std::to_string(pipe.value()) + " ") != std::string::npos ||
                      l.msg.find(" ec:" + std::to_string(reset.value()) + " ") != std::string::npos;
    }
    ZK_CHILD_CHECK(expected_code);
    mgr->Close(id);
    mgr.reset();
    exec->Quit();
    exec->Join();
    ::close(lfd);
    return 0;
  });
  EXPECT_TRUE(child_passed(r));
}

// The descriptor of our end of the connection whose other end is fd (local and peer swapped).
int our_end_of(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) {
    return -1;
  }
  for (int cand = 0; cand < 1024; ++cand) {
    if (cand == fd) continue;
    sockaddr_in l{}, r{};
    socklen_t a = sizeof l, b = sizeof r;
    if (::getsockname(cand, reinterpret_cast<sockaddr*>(&l), &a) != 0 ||
        ::getpeername(cand, reinterpret_cast<sockaddr*>(&r), &b) != 0 || l.sin_family != AF_INET) {
      continue;
    }
    if (l.sin_port == remote.sin_port && r.sin_port == local.sin_port) return cand;
  }
  return -1;
}

int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

struct keepalive_case {
  const char* name;
  bool accepted;
  unsigned idle, interval, count;
};

// Keep-alive as the record asks, on client and accepted sockets; off when the record leaves it 0.
TEST_F(TcpWorker, KeepAliveFollowsTheRecord) {
  const keepalive_case cases[] = {
      {"client, on", false, 7, 3, 4},
      {"accepted, on", true, 9, 2, 5},
      {"client, off", false, 0, 0, 0},
      {"accepted, off", true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_rec = std::make_shared<callback_recorder>();
    int id = -1, server = -1, peer = -1;
    uint16_t port = 0;
    const int lfd = posix_listen(0, &port);
    fd_guard gl{lfd};
    const reserved_port hold;
    ASSERT_TRUE(hold.ok());
    if (c.accepted) {
      auto p = Server(hold.text());
      p->m_keepAliveIdleS = c.idle;
      p->m_keepAliveIntervalS = c.interval;
      p->m_keepAliveCount = c.count;
      server = m_mgr->OpenServerSocket(p);
      ASSERT_NE(server, -1);
      peer = posix_connect(static_cast<uint16_t>(std::stoi(p->m_listenPort)));
      id = m_rec->wait_accepted(1);
    } else {
      auto p = Client(port);
      p->m_keepAliveIdleS = c.idle;
      p->m_keepAliveIntervalS = c.interval;
      p->m_keepAliveCount = c.count;
      id = m_mgr->OpenWorkerSocket(p);
      peer = posix_accept(lfd);
      ASSERT_TRUE(wait_until([&] { return m_rec->m_connected.load() == 1; }));
    }
    fd_guard gp{peer};
    ASSERT_NE(id, -1);
    // Data has flowed, so the options were set before reading began.
    ASSERT_TRUE(send_all(peer, "k", 1));
    ASSERT_TRUE(wait_until([&] { return m_rec->received(id) == "k"; }));
    const int ours = our_end_of(peer);
    ASSERT_GE(ours, 0);
    EXPECT_EQ(int_option(ours, SOL_SOCKET, SO_KEEPALIVE), c.idle != 0 ? 1 : 0);
    if (c.idle != 0) {
      EXPECT_EQ(int_option(ours, IPPROTO_TCP, TCP_KEEPIDLE), static_cast<int>(c.idle));
      EXPECT_EQ(int_option(ours, IPPROTO_TCP, TCP_KEEPINTVL), static_cast<int>(c.interval));
      EXPECT_EQ(int_option(ours, IPPROTO_TCP, TCP_KEEPCNT), static_cast<int>(c.count));
    }
    m_mgr->Close(id);
    if (server != -1) m_mgr->Close(server);
  }
}

}  // namespace
