// The TCP manager by handle: layout and slot reuse, wrong tags and stale handles, slot limits on
// both tables, server ports, accept callbacks, and the failure results with their log lines.
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "tcp/tcp_fixture.h"
// After the fixture: the executor header must come first (see the report on its asio names).
#include <zk/asio/stream/zk_mgr_context_base.h>

using namespace zk_test;
using zk::asio::zk_mgr_context_base;

namespace {

std::string hex(int id) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(id));
  return b;
}

// Exactly one ERROR line with this text, logged under func.
void expect_error(const log_capture& logs, const std::string& text, const char* func) {
  const auto lines = logs.find(text, ZK_LOG_ERROR);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(lines[0].func, func) << text;
}

class TcpMgr : public TcpTest {
 public:
  TcpMgr() {
    m_workers = 2;
    m_servers = 2;
  }
};

TEST_F(TcpMgr, WorkerHandlesTakeFreeSlotsAndComeBackWithANewSequence) {
  log_capture logs(false);
  uint16_t port = 0;
  const int lfd = posix_listen(0, &port);
  fd_guard g{lfd};
  const int a = m_mgr->OpenWorkerSocket(Client(port));
  const int b = m_mgr->OpenWorkerSocket(Client(port));
  EXPECT_EQ(zk_mgr_context_base::HandleTag(a), 3);
  EXPECT_EQ(zk_mgr_context_base::HandleIndex(a), 0);
  EXPECT_EQ(zk_mgr_context_base::HandleIndex(b), 1);
  // Consecutive handles draw consecutive numbers from the one counter.
  EXPECT_EQ(static_cast<uint16_t>((b & 0xFFFF) - (a & 0xFFFF)), 1);
  EXPECT_EQ(m_mgr->OpenWorkerSocket(Client(port)), -1);
  expect_error(logs, "Not available", "GetOneWorkerIdx");

  m_mgr->Close(a);
  const int c = m_mgr->OpenWorkerSocket(Client(port));
  EXPECT_EQ(zk_mgr_context_base::HandleIndex(c), 0);
  EXPECT_NE(c, a);
  // Once the slot is empty again the stale handle finds nothing either (StaleHandleAfterReuse
  // covers the slot while reused).
  m_mgr->Close(c);
  logs.clear();
  EXPECT_EQ(m_mgr->Write(a, "x", 1), -1);
  expect_error(logs, "tring to write to invalid Worker " + hex(a), "Write");
  EXPECT_EQ(m_mgr->GetSizeInTxQueue(a), 0);
  expect_error(logs, "tring to close invalid Worker " + hex(a), "GetSizeInTxQueue");
  logs.clear();
  m_mgr->Close(a);
  expect_error(logs, "tring to close invalid Worker " + hex(a), "Close");
  m_mgr->Close(b);
}

// A handle whose slot a later open reused reaches nothing: each operation gets the empty-slot
// answer, and the new device neither receives the stale bytes nor is closed.
TEST_F(TcpMgr, StaleHandleAfterReuseReachesNoDevice) {
  connected_client old_c;
  ASSERT_TRUE(ConnectClient(old_c));
  ASSERT_EQ(m_rec->m_connected.load(), 1);
  const int stale = old_c.id;
  m_mgr->Close(stale);
  const int fresh = m_mgr->OpenWorkerSocket(Client(old_c.port));
  ASSERT_EQ(zk_mgr_context_base::HandleIndex(fresh), zk_mgr_context_base::HandleIndex(stale));
  const int peer = posix_accept(old_c.listener);
  fd_guard gp{peer};
  ASSERT_TRUE(wait_until([&] { return m_rec->m_connected.load() == 2; }));

  struct stale_case {
    const char* op;
    std::function<void()> call;
    const char* text;
  };
  const stale_case cases[] = {
      {"Write", [&] { EXPECT_EQ(m_mgr->Write(stale, "stale", 5), -1); }, "tring to write to invalid Worker "},
      {"GetSizeInTxQueue", [&] { EXPECT_EQ(m_mgr->GetSizeInTxQueue(stale), 0); }, "tring to close invalid Worker "},
      {"Close", [&] { m_mgr->Close(stale); }, "tring to close invalid Worker "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    log_capture logs(false);
    c.call();
    expect_error(logs, c.text + hex(stale), c.op);
  }
  // The new peer's first bytes are the new device's own, and it is still open.
  EXPECT_EQ(m_mgr->Write(fresh, "new", 3), 3);
  EXPECT_EQ(recv_n(peer, 3), "new");
  ASSERT_TRUE(send_all(peer, "alive", 5));
  ASSERT_TRUE(wait_until([&] { return m_rec->received(fresh) == "alive"; }));
  {
    const auto errors = m_rec->errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), fresh), 0);
  }
  m_mgr->Close(fresh);
}

// Writers by handle on several threads while the handle is closed: what reaches the peer is whole
// records in each writer's order, and a Write that starts once Close has returned is refused.
TEST_F(TcpMgr, WritesRacingCloseDeliverWholeRecordsAndEndAtTheClose) {
  connected_client c;
  ASSERT_TRUE(ConnectClient(c));
  const int id = c.id, peer = c.peer;

  constexpr int kWriters = 4;
  constexpr int kMaxRecords = 200000;
  std::atomic<bool> closed{false};
  std::atomic<int> accepted_after_close{0};
  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      started.fetch_add(1);
      for (int n = 0; n < kMaxRecords; ++n) {
        char rec[9];
        std::snprintf(rec, sizeof rec, "%c%07d", 'a' + w, n);
        const bool after = closed.load();
        const int r = m_mgr->Write(id, rec, 8);
        if (r == -1) {
          refused.fetch_add(1);
          return;
        }
        if (after) accepted_after_close.fetch_add(1);
      }
    });
  }
  // Some traffic first, so the close meets writes in flight.
  ASSERT_TRUE(wait_until([&] { return started.load() == kWriters; }));
  std::string got = recv_n(peer, 64 * 1024);
  {
    log_capture quiet(false);  // the refused writes' ERROR lines
    m_mgr->Close(id);
    closed = true;
    for (auto& t : writers) t.join();
  }
  EXPECT_EQ(accepted_after_close.load(), 0);
  EXPECT_GT(refused.load(), 0) << "every writer had finished before the close";
  // Everything up to the end of the stream: whole records, each writer's numbers in order.
  for (std::string more; !(more = recv_n(peer, 1 << 20, std::chrono::milliseconds(2000))).empty();) got += more;
  ASSERT_EQ(got.size() % 8, 0u);
  int next[kWriters] = {};
  for (size_t off = 0; off < got.size(); off += 8) {
    const int w = got[off] - 'a';
    ASSERT_TRUE(w >= 0 && w < kWriters) << off;
    ASSERT_EQ(std::stoi(got.substr(off + 1, 7)), next[w]) << off;
    ++next[w];
  }
}

TEST_F(TcpMgr, WrongTagsTouchNoDevice) {
  log_capture logs(false);
  uint16_t port = 0;
  const int server = OpenServer(&port);
  ASSERT_NE(server, -1);
  const int bad[] = {server, 0x01000001, 0x04000001, 0x07000001, -1, 0};
  for (const int id : bad) {
    logs.clear();
    EXPECT_EQ(m_mgr->Write(id, "x", 1), -1) << hex(id);
    expect_error(logs, "Invalid ID " + hex(id), "Write");
    logs.clear();
    EXPECT_EQ(m_mgr->GetSizeInTxQueue(id), 0) << hex(id);
    expect_error(logs, "Invalid ID " + hex(id), "GetSizeInTxQueue");
    if (id == server) continue;  // tag 2 closes a server
    logs.clear();
    m_mgr->Close(id);
    expect_error(logs, "Invalid ID " + hex(id), "Close");
  }
  logs.clear();
  m_mgr->Close(server);
  m_mgr->Close(server);
  expect_error(logs, "tring to close invalid Server " + hex(server), "Close");
}

// An index the handle can carry but the table does not have reads as an empty slot.
TEST_F(TcpMgr, IndexBeyondTheTableIsAnEmptySlot) {
  log_capture logs(false);
  const int beyond[] = {(3 << 24) | (2 << 16) | 7, (3 << 24) | (255 << 16) | 1};
  for (const int id : beyond) {
    logs.clear();
    EXPECT_EQ(m_mgr->Write(id, "x", 1), -1);
    expect_error(logs, "tring to write to invalid Worker " + hex(id), "Write");
    m_mgr->Close(id);
    expect_error(logs, "tring to close invalid Worker " + hex(id), "Close");
  }
  const int server = (2 << 24) | (1 << 16) | 3;
  m_mgr->Close(server);
  expect_error(logs, "tring to close invalid Server " + hex(server), "Close");
}

TEST(TcpMgrLimits, CountsAboveTheHandleRangeAreClamped) {
  log_capture logs(false);
  auto exec = std::make_shared<test_executor>("tcp_clamp");
  exec->Run();
  quit_join qj{exec};
  auto mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(300, 0), exec);
  EXPECT_EQ(logs.count("slot count 300 clamped to 256", ZK_LOG_WARN), 1u);
  // Refused attempts, no reconnection: every worker fails once and stays in its slot.
  auto p = std::make_shared<zk::asio::zk_worker_socket_param>();
  p->m_executor = exec;
  p->m_remoteAddr = "127.0.0.1";
  const reserved_port away;
  ASSERT_TRUE(away.ok());
  p->m_remotePort = away.text();
  std::vector<int> ids;
  for (int i = 0; i < 256; ++i) {
    const int id = mgr->OpenWorkerSocket(p);
    ASSERT_NE(id, -1) << i;
    EXPECT_EQ(zk_mgr_context_base::HandleIndex(id), i);
    ids.push_back(id);
  }
  EXPECT_EQ(mgr->OpenWorkerSocket(p), -1);
  EXPECT_EQ(logs.count("Not available", ZK_LOG_ERROR), 1u);
  auto s = std::make_shared<zk::asio::zk_acceptor_socket_param>();
  s->m_executor = exec;
  EXPECT_EQ(mgr->OpenServerSocket(s), -1);
  EXPECT_EQ(logs.count("All Server Socket is used!!!", ZK_LOG_ERROR), 1u);
  for (const int id : ids) mgr->Close(id);
  mgr.reset();
}

TEST_F(TcpMgr, NoFreeServerSlot) {
  log_capture logs(false);
  uint16_t port = 0;
  const int server = OpenServer(&port);
  ASSERT_NE(server, -1);
  EXPECT_EQ(zk_mgr_context_base::HandleTag(server), 2);
  const int second = m_mgr->OpenServerSocket(Server("0"));
  ASSERT_NE(second, -1);
  EXPECT_EQ(m_mgr->OpenServerSocket(Server("0")), -1);
  expect_error(logs, "Not available", "GetOneServerIdx");
  expect_error(logs, "All Server Socket is used!!!", "OpenAcceptorSocket");
  m_mgr->Close(server);
  m_mgr->Close(second);
}

TEST_F(TcpMgr, PortInUseFailsAtBind) {
  log_capture logs(false);
  uint16_t port = 0;
  const int lfd = posix_listen(0, &port);
  fd_guard g{lfd};
  // A port another socket listens on.
  EXPECT_EQ(m_mgr->OpenServerSocket(Server(std::to_string(port))), -1);
  const auto lines = logs.find("listen bind: ", ZK_LOG_ERROR);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].func, "OpenAcceptorSocket");
  // Failures leave no descriptor behind (counted from after the first, which may set up the
  // reactor's own descriptors).
  const size_t fds = open_fd_count();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m_mgr->OpenServerSocket(Server(std::to_string(port))), -1);
  EXPECT_EQ(open_fd_count(), fds);
  // The slot stayed free; a port one of ours holds fails the same way.
  uint16_t other = 0;
  const int first = OpenServer(&other);
  ASSERT_NE(first, -1);
  logs.clear();
  EXPECT_EQ(m_mgr->OpenServerSocket(Server(std::to_string(other))), -1);
  EXPECT_EQ(logs.count("listen bind: ", ZK_LOG_ERROR), 1u);
  m_mgr->Close(first);
}

// Port texts are converted without validation: the low 16 bits of the number, 0 for no number.
TEST_F(TcpMgr, ListenPortTexts) {
  struct port_case {
    const char* text;
    int expected;  // -1: a port the system chose
  };
  for (const port_case c : {port_case{"70000", 4464}, port_case{"abc", -1}, port_case{"", -1}}) {
    const auto before = own_listening_ports();
    const int server = m_mgr->OpenServerSocket(Server(c.text));
    if (server == -1 && c.expected > 0) {
      GTEST_SKIP() << "port " << c.expected << " is taken on this machine";
    }
    ASSERT_NE(server, -1) << c.text;
    auto after = own_listening_ports();
    for (const auto p : before) after.erase(p);
    ASSERT_EQ(after.size(), 1u) << c.text;
    const uint16_t port = *after.begin();
    if (c.expected > 0) {
      EXPECT_EQ(port, c.expected);
    } else {
      EXPECT_NE(port, 0);
    }
    const size_t n = m_rec->accepted_workers().size();
    const int fd = posix_connect(port);
    fd_guard g{fd};
    ASSERT_GE(fd, 0);
    const int worker = m_rec->wait_accepted(n + 1);
    ASSERT_NE(worker, -1) << c.text;
    m_mgr->Close(worker);
    m_mgr->Close(server);
  }
}

TEST_F(TcpMgr, AcceptedPeersGetWorkerHandlesAndShareTheRecord) {
  uint16_t port = 0;
  const int server = OpenServer(&port);
  ASSERT_NE(server, -1);
  const int a = posix_connect(port);
  fd_guard ga{a};
  const int wa = m_rec->wait_accepted(1);
  const int b = posix_connect(port);
  fd_guard gb{b};
  const int wb = m_rec->wait_accepted(2);
  ASSERT_NE(wa, -1);
  ASSERT_NE(wb, -1);
  for (const auto& e : m_rec->accepted_workers()) {
    EXPECT_EQ(e.first, server);
    EXPECT_EQ(zk_mgr_context_base::HandleTag(e.first), 2);
    EXPECT_EQ(zk_mgr_context_base::HandleTag(e.second), 3);
  }
  ASSERT_TRUE(send_all(a, "from-a", 6));
  ASSERT_TRUE(send_all(b, "from-b", 6));
  ASSERT_TRUE(wait_until([&] { return m_rec->received(wa) == "from-a" && m_rec->received(wb) == "from-b"; }));
  EXPECT_EQ(m_mgr->Write(wa, "to-a", 4), 4);
  EXPECT_EQ(m_mgr->Write(wb, "to-b", 4), 4);
  EXPECT_EQ(recv_n(a, 4), "to-a");
  EXPECT_EQ(recv_n(b, 4), "to-b");
  EXPECT_FALSE(m_rec->m_off_thread);
  EXPECT_FALSE(m_rec->m_wrong_user);
  m_mgr->Close(wa);
  m_mgr->Close(wb);
  m_mgr->Close(server);
}

TEST_F(TcpMgr, MissingAcceptCallbackIsLoggedAndTheWorkerStillReports) {
  log_capture logs(false);
  const reserved_port hold;
  ASSERT_TRUE(hold.ok());
  auto p = Server(hold.text());
  p->v_OnAccepted = nullptr;
  const int server = m_mgr->OpenServerSocket(p);
  ASSERT_NE(server, -1);
  const int fd = posix_connect(static_cast<uint16_t>(std::stoi(p->m_listenPort)));
  fd_guard g{fd};
  ASSERT_TRUE(logs.wait_for("v_OnAccepted is needed", 1, ZK_LOG_ERROR));
  EXPECT_EQ(logs.find("v_OnAccepted is needed")[0].func, "operator()");
  ASSERT_TRUE(send_all(fd, "still", 5));
  ASSERT_TRUE(wait_until([&] {
    const auto rx = m_rec->received_by_id();
    return rx.size() == 1 && rx.begin()->second == "still";
  }));
  const int worker = m_rec->received_by_id().begin()->first;
  m_mgr->Close(worker);
  m_mgr->Close(server);
}

TEST_F(TcpMgr, ThrowingAcceptCallbackIsLoggedAndTheWorkerStays) {
  log_capture logs(false);
  const reserved_port hold;
  ASSERT_TRUE(hold.ok());
  auto p = Server(hold.text());
  auto ev = m_rec;
  p->v_OnAccepted = [ev](int server, int worker, void*) {
    ev->on_accepted(server, worker);
    throw std::runtime_error("accept boom");
  };
  const int server = m_mgr->OpenServerSocket(p);
  ASSERT_NE(server, -1);
  const uint16_t port = static_cast<uint16_t>(std::stoi(p->m_listenPort));
  const int fd = posix_connect(port);
  fd_guard g{fd};
  const int worker = m_rec->wait_accepted(1);
  ASSERT_NE(worker, -1);
  ASSERT_TRUE(logs.wait_for("exception accept boom", 1, ZK_LOG_ERROR));
  EXPECT_EQ(logs.find("exception accept boom")[0].func, "operator()");
  EXPECT_EQ(m_mgr->Write(worker, "alive", 5), 5);
  EXPECT_EQ(recv_n(fd, 5), "alive");
  // Accepting goes on.
  const int fd2 = posix_connect(port);
  fd_guard g2{fd2};
  EXPECT_NE(m_rec->wait_accepted(2), -1);
  m_mgr->Close(worker);
  m_mgr->Close(m_rec->wait_accepted(2));
  m_mgr->Close(server);
}

// Client and accepted workers share one table; a peer arriving while it is full is closed.
TEST_F(TcpMgr, AcceptWhenWorkerSlotsAreFull) {
  log_capture logs(false);
  uint16_t port = 0;
  const int server = OpenServer(&port);
  ASSERT_NE(server, -1);
  const int client = m_mgr->OpenWorkerSocket(Client(port));
  const int first = m_rec->wait_accepted(1);
  ASSERT_NE(first, -1);
  ASSERT_TRUE(wait_until([&] { return m_rec->m_connected.load() == 1; }));
  const int late = posix_connect(port);
  fd_guard g{late};
  ASSERT_GE(late, 0);
  EXPECT_TRUE(peer_closed(late));
  ASSERT_TRUE(logs.wait_for("All Worker Socket is used!!!", 1, ZK_LOG_ERROR));
  EXPECT_EQ(logs.find("All Worker Socket is used!!!")[0].func, "operator()");
  EXPECT_EQ(logs.count("Not available", ZK_LOG_ERROR), 1u);
  // Closing the client frees a slot the next accepted peer takes.
  m_mgr->Close(client);
  const int next = posix_connect(port);
  fd_guard gn{next};
  const int second = m_rec->wait_accepted(2);
  ASSERT_NE(second, -1);
  EXPECT_EQ(zk_mgr_context_base::HandleIndex(second), zk_mgr_context_base::HandleIndex(client));
  EXPECT_EQ(m_mgr->Write(second, "ok", 2), 2);
  EXPECT_EQ(recv_n(next, 2), "ok");
  m_mgr->Close(first);
  m_mgr->Close(second);
  m_mgr->Close(server);
}

TEST_F(TcpMgr, BuildingAWorkerThatThrowsLeavesTheSlotEmpty) {
  log_capture logs(false);
  auto p = Client(1);
  p->m_executor = nullptr;
  const int id = m_mgr->OpenWorkerSocket(p);
  ASSERT_NE(id, -1);
  EXPECT_EQ(zk_mgr_context_base::HandleTag(id), 3);
  const auto lines = logs.find("exception ", ZK_LOG_ERROR);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].func, "OpenWorkerSocket");
  EXPECT_EQ(m_mgr->Write(id, "x", 1), -1);
  EXPECT_EQ(logs.count("tring to write to invalid Worker " + hex(id), ZK_LOG_ERROR), 1u);
}

TEST_F(TcpMgr, UnresolvableHostThrowsAndGivesTheSlotBack) {
  auto p = Client(80);
  p->m_remoteAddr = "no-such-host.invalid";
  try {
    m_mgr->OpenWorkerSocket(p);
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("resolve", 0), 0u) << e.what();
  }
  auto q = Client(80);
  q->m_remotePort = "no-such-service";
  EXPECT_THROW(m_mgr->OpenWorkerSocket(q), std::system_error);
  run_on(*m_exec, [] {});
  EXPECT_EQ(m_rec->m_connecting.load(), 0);
  EXPECT_EQ(m_rec->m_connect_failed.load(), 0);
  // The caller never learned those handles: both slots are free again.
  const int a = m_mgr->OpenWorkerSocket(Client(80));
  const int b = m_mgr->OpenWorkerSocket(Client(80));
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  log_capture logs(false);
  EXPECT_EQ(m_mgr->OpenWorkerSocket(Client(80)), -1);
  EXPECT_EQ(logs.count("Not available"), 1u);
  m_mgr->Close(a);
  m_mgr->Close(b);
}

class TcpMgrOneSlot : public TcpTest {
 public:
  TcpMgrOneSlot() { m_workers = 1; }
};

// The one slot a failed resolution took is free for the next open.
TEST_F(TcpMgrOneSlot, UnresolvableHostThenAValidOpen) {
  auto bad = Client(80);
  bad->m_remoteAddr = "no-such-host.invalid";
  EXPECT_THROW(m_mgr->OpenWorkerSocket(bad), std::system_error);
  connected_client c;
  ASSERT_TRUE(ConnectClient(c));
  ASSERT_EQ(m_rec->m_connected.load(), 1);
  EXPECT_EQ(m_mgr->Write(c.id, "ok", 2), 2);
  EXPECT_EQ(recv_n(c.peer, 2), "ok");
  m_mgr->Close(c.id);
}

// Releasing the manager releases its devices: the listening port is freed and a reconnecting
// client stops trying, although their asynchronous operations were still pending.
TEST_F(TcpMgr, ReleasingTheManagerEndsServersAndReconnectingClients) {
  uint16_t port = 0;
  const int server = OpenServer(&port);
  ASSERT_NE(server, -1);
  const reserved_port away;
  ASSERT_TRUE(away.ok());
  m_mgr->OpenWorkerSocket(Client(away.port(), 20));
  ASSERT_TRUE(wait_until([&] { return m_rec->m_connect_failed.load() >= 1; }));
  ASSERT_EQ(own_listening_ports().count(port), 1u);
  m_mgr.reset();
  run_on(*m_exec, [] {});
  // Asked of this process's sockets: once let go, the port may be taken by a test running beside.
  EXPECT_TRUE(wait_until([&] { return own_listening_ports().count(port) == 0; }));
  const int attempts = m_rec->m_connecting.load();
  const int lfd = posix_listen(away.port(), nullptr);
  fd_guard gl{lfd};
  EXPECT_EQ(posix_accept(lfd, std::chrono::milliseconds(300)), -1);
  EXPECT_EQ(m_rec->m_connecting.load(), attempts);
}

TEST_F(TcpMgr, ClosingAServerEndsItsLoopOnceWithTheCancellation) {
  log_capture logs(false);
  uint16_t port = 0;
  const int server = OpenServer(&port);
  ASSERT_NE(server, -1);
  m_mgr->Close(server);
  ASSERT_TRUE(logs.wait_for("async_accept on:", 1, ZK_LOG_ERROR));
  run_on(*m_exec, [] {});
  const auto lines = logs.find("async_accept on:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].func, "operator()");
  const std::error_code aborted = asio::error::operation_aborted;
  EXPECT_NE(lines[0].msg.find(std::to_string(server) + "  ec:" + std::to_string(aborted.value())), std::string::npos)
      << lines[0].msg;
  // The port is free again.
  EXPECT_NE(m_mgr->OpenServerSocket(Server(std::to_string(port))), -1);
}

}  // namespace
