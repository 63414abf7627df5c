// Load on one worker from many threads against the library's own echoing server, and the
// descriptor balance of many connect/close cycles.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tcp/tcp_fixture.h"

using namespace zk_test;

namespace {

// Runs the client workers and an echoing server inside one manager, so both ends of each
// connection are under test. OpenEchoServer starts a second executor for the server side and must
// come before any client opens, since it supplies the port. The server's receive callback writes
// bytes back without recording them, so the shared recorder's received data is the clients' alone.
// One test sends numbered messages from many threads, checks the echo, then closes the worker
// under load; the other repeats connect and close and compares socket counts.
class TcpStress : public TcpTest {
 protected:
  // A server on its own executor that echoes every byte back to the worker it came from.
  int OpenEchoServer(uint16_t* port) {
    m_serverExec = std::make_shared<test_executor>("tcp_echo");
    m_serverExec->Run();
    // Holds the port until this function returns, so it stays reserved while the server socket
    // opens.
    const reserved_port hold;
    EXPECT_TRUE(hold.ok());
    *port = hold.port();
    auto p = std::make_shared<zk::asio::zk_acceptor_socket_param>();
    p->m_executor = m_serverExec;
    p->m_listenPort = hold.text();
    p->m_rxBufSize = 16384;
    // A weak reference, so the callback stored in the parameter does not keep the manager alive;
    // once the manager is gone, received bytes are dropped.
    std::weak_ptr<zk::asio::zk_tcp_mgr> mgr = m_mgr;
    p->v_OnRecv = [mgr](int id, const void* d, unsigned n, void*) {
      if (auto m = mgr.lock()) m->Write(id, d, n);
    };
    auto ev = m_rec;
    p->v_OnAccepted = [ev](int server, int worker, void*) {
      ev->on_accepted(server, worker);
    };
    return m_mgr->OpenServerSocket(p);
  }
  void TearDown() override {
    // The echo executor keeps running through the base teardown and is stopped afterwards; it is
    // null if no server was opened.
    TcpTest::TearDown();
    if (m_serverExec) {
      m_serverExec->Quit();
      m_serverExec->Join();
    }
  }
  std::shared_ptr<test_executor> m_serverExec;
};

constexpr int kThreads = 8;
constexpr uint32_t kMessages = 10000;
constexpr size_t kMsgSize = 8;

void make_msg(unsigned char* m, int thread, uint32_t seq) {
  m[0] = static_cast<unsigned char>(thread);
  // The sequence fills bytes 1 to 4, an unaligned position, hence memcpy; with the thread byte and
  // three filler bytes that makes 8.
  std::memcpy(m + 1, &seq, sizeof seq);
  std::memset(m + 5, 0xA5, 3);
}

TEST_F(TcpStress, EightThreadsWritingToOneEchoedWorker) {
  uint16_t port = 0;
  const int server = OpenEchoServer(&port);
  ASSERT_NE(server, -1);
  auto p = Client(port, 100);
  const int id = m_mgr->OpenWorkerSocket(p);
  ASSERT_TRUE(wait_until([&] { return m_rec->m_connected.load() == 1; }));

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, id, t] {
      unsigned char m[kMsgSize];
      for (uint32_t s = 0; s < kMessages; ++s) {
        make_msg(m, t, s);
        ASSERT_EQ(m_mgr->Write(id, m, kMsgSize), static_cast<int>(kMsgSize));
      }
    });
  }
  for (auto& w : writers) w.join();
  const size_t total = kThreads * kMessages * kMsgSize;
  ASSERT_TRUE(wait_until([&] { return m_rec->received_size(id) >= total; }, std::chrono::seconds(60))) << m_rec->received_size(id);
  const std::string rx = m_rec->received(id);
  ASSERT_EQ(rx.size(), total);
  // Every message whole, every thread's messages in the order written.
  uint32_t next[kThreads] = {};
  // The size check above makes the length a multiple of 8, so each step has a whole message to
  // read.
  for (size_t off = 0; off < rx.size(); off += kMsgSize) {
    const auto* m = reinterpret_cast<const unsigned char*>(rx.data() + off);
    ASSERT_LT(m[0], kThreads) << off;
    uint32_t seq;
    std::memcpy(&seq, m + 1, sizeof seq);
    // Thread 3's first message must carry 0, its next 1; a lost, repeated or reordered message
    // breaks the match.
    ASSERT_EQ(seq, next[m[0]]) << "thread " << int(m[0]) << " at " << off;
    ASSERT_EQ(m[5], 0xA5);
    ASSERT_EQ(m[7], 0xA5);
    next[m[0]]++;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kMessages);
  EXPECT_EQ(m_mgr->GetSizeInTxQueue(id), 0);
  EXPECT_FALSE(m_rec->m_off_thread);

  // Close while writers are still queueing: later writes find the slot empty, nothing crashes.
  log_capture logs(false);
  std::atomic<int> refused{0};
  writers.clear();
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, id, &refused, t] {
      unsigned char m[kMsgSize];
      for (uint32_t s = 0; s < 2000; ++s) {
        make_msg(m, t, s);
        if (m_mgr->Write(id, m, kMsgSize) < 0) refused++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m_mgr->Close(id);
  for (auto& w : writers) w.join();
  // Holds for any timing, even zero refusals if all 16000 writes finish before the close.
  EXPECT_EQ(static_cast<size_t>(refused.load()), logs.count("tring to write to invalid Worker", ZK_LOG_ERROR));
  for (const auto& a : m_rec->accepted_workers()) m_mgr->Close(a.second);
  m_mgr->Close(server);
}

TEST_F(TcpStress, FiveHundredConnectCloseCyclesLeakNoDescriptor) {
  log_capture logs(false);
  uint16_t port = 0;
  const int server = OpenEchoServer(&port);
  ASSERT_NE(server, -1);
  auto p = Client(port);
  // One cycle first, so the reactors' own descriptors exist before counting.
  auto cycle = [&](int n) {
    const int id = m_mgr->OpenWorkerSocket(p);
    ASSERT_NE(id, -1);
    // Both counters are cumulative, and the accepted side must be recorded before its worker is
    // closed below.
    ASSERT_TRUE(wait_until([&] { return m_rec->m_connected.load() == n && m_rec->accepted_workers().size() == size_t(n); }))
        << "cycle " << n;
    ASSERT_EQ(m_mgr->Write(id, "x", 1), 1);
    m_mgr->Close(id);
    m_mgr->Close(m_rec->accepted_workers().back().second);
  };
  cycle(1);
  const size_t fds = open_socket_count();
  for (int n = 2; n <= 501; ++n) {
    cycle(n);
    // A failed assertion in the lambda leaves only the lambda, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(wait_until([&] { return open_socket_count() == fds; }))
      << open_socket_count() << " vs " << fds << "\n" << fd_listing();
  // Closed after the comparison because the baseline count was taken with the server open.
  m_mgr->Close(server);
}

}  // namespace
