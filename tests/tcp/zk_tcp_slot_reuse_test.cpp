// Writes by a handle whose slot is closed and given to a new connection while the writes go on:
// the old handle reaches neither the closed device (freed) nor the new one.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tcp/tcp_fixture.h"

using namespace zk_test;

namespace {

class TcpSlotReuse : public TcpTest {
 public:
  TcpSlotReuse() { m_workers = 1; }
};

TEST_F(TcpSlotReuse, StaleHandleWritesReachNeitherTheClosedNorTheNewDevice) {
  constexpr int kRounds = 30;
  constexpr int kWriters = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    connected_client old_c;
    ASSERT_TRUE(ConnectClient(old_c));
    const int stale = old_c.id;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> writers;
    {
      log_capture quiet(false);  // the refused writes' ERROR lines
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&] {
          started.fetch_add(1);
          for (int n = 0; n < 2000000 && !stop.load(); ++n) m_mgr->Write(stale, "OLD!", 4);
        });
      }
      ASSERT_TRUE(wait_until([&] { return started.load() == kWriters; }));
      m_mgr->Close(stale);
      connected_client new_c;
      ASSERT_TRUE(ConnectClient(new_c));
      ASSERT_NE(new_c.id, stale);
      ASSERT_EQ(m_mgr->Write(new_c.id, "new.", 4), 4);
      const std::string got = recv_n(new_c.peer, 4, std::chrono::milliseconds(5000));
      stop = true;
      for (auto& t : writers) t.join();
      EXPECT_EQ(got, "new.");
      // Nothing of the stale writers follows on the new connection.
      const std::string more = recv_n(new_c.peer, 1, std::chrono::milliseconds(50));
      EXPECT_TRUE(more.empty()) << more.size();
      m_mgr->Close(new_c.id);
    }
  }
}

// Writers by handle on several threads while the peer resets connection after connection: once a
// connection stays up, a marker written after the writers stop arrives (the transmit side is not
// left waiting for a step nobody posts).
TEST_F(TcpSlotReuse, TransmitResumesAfterRepeatedResetsUnderConcurrentWrites) {
  uint16_t port = 0;
  const int lfd = posix_listen(0, &port);
  fd_guard lg{lfd};
  const int id = m_mgr->OpenWorkerSocket(Client(port, 5));
  ASSERT_NE(id, -1);
  constexpr int kWriters = 3;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  {
    log_capture quiet(false);
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        // Paced, so the backlog of the dead spells stays small.
        for (int n = 0; n < 5000000 && !stop.load(); ++n) {
          m_mgr->Write(id, "data", 4);
          if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    for (int round = 0; round < 20; ++round) {
      const int peer = posix_accept(lfd);
      ASSERT_GE(peer, 0) << round;
      recv_n(peer, 4096, std::chrono::milliseconds(200));
      linger l{1, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(peer);
    }
    stop = true;
    for (auto& t : writers) t.join();
    const int peer = posix_accept(lfd);
    ASSERT_GE(peer, 0);
    fd_guard pg{peer};
    ASSERT_EQ(m_mgr->Write(id, "END!", 4), 4);
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find("END!") == std::string::npos && std::chrono::steady_clock::now() < end) {
      const std::string more = recv_n(peer, 1 << 20, std::chrono::milliseconds(500));
      got += more;
      if (got.size() > 8) got.erase(0, got.size() - 8);
    }
    EXPECT_NE(got.find("END!"), std::string::npos) << "the marker never left";
    m_mgr->Close(id);
  }
}

}  // namespace
