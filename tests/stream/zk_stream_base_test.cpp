// The stream base over a real socket pair: a minimal derived device whose peer is a plain POSIX
// descriptor, so the tests see exactly the bytes and batches the base hands to the device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zk/asio/stream/zk_stream_base.h>

#include "support/callback_recorder.h"
#include "support/log_capture.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

using zk::asio::zk_asio_param_base;
using zk::asio::zk_stream_base;
using zk_test::log_capture;
using zk_test::run_on;
using zk_test::test_executor;
using zk_test::wait_until;

namespace {

// One end of a socket pair as a stream device; the other end is returned to the test.
class pair_device : public zk_stream_base {
 public:
  pair_device(std::shared_ptr<zk_asio_param_base> p, int id) : zk_stream_base(std::move(p), id, "pair"), m_sock(m_ioContext) {}

  // Any thread before Open, or the executor thread: a fresh pair; returns the peer descriptor.
  int Attach() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    std::error_code ec;
    m_sock.assign(asio::local::stream_protocol(), sv[0], ec);
    return ec ? -1 : sv[1];
  }
  bool Open() override {
    auto self = shared_from_this();
    asio::post(m_ioContext, [self] { self->ReadBegin(); });
    return true;
  }
  bool Close(bool final) override {
    m_closes++;
    m_lastFinal = final;
    std::error_code ec;
    m_sock.close(ec);
    return true;
  }
  void DoRead() override {
    m_reads++;
    auto self = shared_from_this();
    m_sock.async_read_some(asio::buffer(m_rxBuf), [self, this](const std::error_code& ec, size_t n) {
      ReadComplete(ec, static_cast<unsigned>(n));
    });
  }
  void DoWrite(const asio::mutable_buffer& b) override {
    m_batches++;
    auto self = shared_from_this();
    asio::async_write(m_sock, b, [self, this](const std::error_code& ec, size_t) { WriteComplete(ec); });
  }
  size_t RxBufSize() const { return m_rxBuf.size(); }
  // Storage the two transmit vectors hold, under their locks in the documented order.
  size_t TxCapacity() {
    std::lock_guard<std::mutex> busy(m_txBusyMutex);
    std::lock_guard<std::mutex> queue(m_txQueueMutex);
    return m_txBusy.capacity() + m_txQueue.capacity();
  }

  asio::local::stream_protocol::socket m_sock;
  std::atomic<int> m_closes{0};
  std::atomic<int> m_reads{0};
  std::atomic<int> m_batches{0};
  std::atomic<bool> m_lastFinal{true};
};

// Reads from a descriptor until n bytes arrived or the deadline passed.
std::string read_n(int fd, size_t n) {
  std::string out;
  char buf[65536];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
    } else if (r == 0) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return out;
}

class StreamBase : public ::testing::Test {
 protected:
  void SetUp() override {
    m_exec = std::make_shared<test_executor>("stream_test");
    m_exec->Run();
    m_param = std::make_shared<zk_asio_param_base>();
    m_rec->attach(*m_param, m_exec);
  }
  void TearDown() override {
    if (m_peer >= 0) ::close(m_peer);
    if (m_dev) run_on(*m_exec, [this] { m_dev->Close(true); });
    m_dev.reset();
    m_exec->Quit();
    m_exec->Join();
  }
  void MakeDevice() {
    m_dev = std::make_shared<pair_device>(m_param, kId);
    m_dev->SetContext(&m_ctx_marker);
    m_peer = m_dev->Attach();
    ASSERT_GE(m_peer, 0);
    m_dev->Open();
  }
  std::string Rx() { return m_rec->received(); }
  size_t RxSize() { return m_rec->received_size(); }
  std::vector<unsigned> Sent() { return m_rec->queued_after_sent(); }
  // The largest single v_OnRecv since the last clear_received.
  size_t MaxChunk() {
    size_t n = 0;
    for (const auto& m : m_rec->messages()) n = std::max(n, m.data.size());
    return n;
  }
  // Every v_OnRecv named the device, had no context and ran on the executor.
  bool IdsOk() {
    for (const auto& m : m_rec->messages()) {
      if (m.id != kId || m.context != nullptr) return false;
    }
    return m_rec->m_off_thread.load() == 0;
  }
  // The last v_OnError named the device and passed its context.
  bool ErrorCtxOk() {
    const auto ids = m_rec->errors();
    const auto contexts = m_rec->error_contexts();
    return !ids.empty() && ids.back() == kId && contexts.back() == &m_ctx_marker;
  }

  static constexpr int kId = 0x04010007;
  int m_ctx_marker = 0;
  std::shared_ptr<test_executor> m_exec;
  std::shared_ptr<zk_asio_param_base> m_param;
  std::shared_ptr<pair_device> m_dev;
  int m_peer = -1;
  std::shared_ptr<zk_test::callback_recorder> m_rec = std::make_shared<zk_test::callback_recorder>();
};

TEST_F(StreamBase, QueuedBytesAreCountedAndReportedWhenSent) {
  MakeDevice();
  {
    zk_test::loop_gate gate(*m_exec);
    EXPECT_EQ(m_dev->Write("abc", 0, nullptr), 0);
    EXPECT_EQ(m_dev->Write("hello", 5, nullptr), 5);
    EXPECT_EQ(m_dev->GetSizeInTxQueue(), 5);
  }
  EXPECT_EQ(read_n(m_peer, 5), "hello");
  ASSERT_TRUE(wait_until([&] { return Sent().size() == 1; }));
  EXPECT_EQ(Sent()[0], 0u);
  EXPECT_EQ(m_rec->m_nonzero_zero.load(), 0);
  EXPECT_EQ(m_dev->GetSizeInTxQueue(), 0);
}

TEST_F(StreamBase, NullDataWithLengthIsRefused) {
  log_capture logs(false);
  MakeDevice();
  EXPECT_EQ(m_dev->Write(nullptr, 4, nullptr), -1);
  EXPECT_EQ(logs.count("Invalid param", ZK_LOG_ERROR), 1u);
  EXPECT_EQ(m_dev->GetSizeInTxQueue(), 0);
}

// A batch the peer does not drain stays in flight; everything written meanwhile goes out as the
// next single batch, in order.
TEST_F(StreamBase, WritesDuringABatchInFlightCoalesce) {
  MakeDevice();
  const std::string big(4 << 20, 'x');
  m_dev->Write(big.data(), static_cast<unsigned>(big.size()), nullptr);
  ASSERT_TRUE(wait_until([&] { return m_dev->m_batches.load() == 1; }));
  m_dev->Write("one", 3, nullptr);
  m_dev->Write("two", 3, nullptr);
  m_dev->Write("three", 5, nullptr);
  const std::string got = read_n(m_peer, big.size() + 11);
  ASSERT_EQ(got.size(), big.size() + 11);
  EXPECT_EQ(got.substr(big.size()), "onetwothree");
  ASSERT_TRUE(wait_until([&] { return Sent().size() == 2; }));
  EXPECT_EQ(m_dev->m_batches.load(), 2);
  EXPECT_EQ(Sent(), (std::vector<unsigned>{11u, 0u}));
}

TEST_F(StreamBase, ReceiveBufferSizeFollowsTheRecord) {
  struct size_case {
    unsigned field;
    size_t expected;
  };
  for (const size_case c : {size_case{0, 128}, size_case{1, 1}, size_case{1000, 1000}, size_case{65536, 65536}}) {
    m_param->m_rxBufSize = c.field;
    auto dev = std::make_shared<pair_device>(m_param, kId);
    EXPECT_EQ(dev->RxBufSize(), c.expected) << c.field;
  }
  // Bytes already waiting are read in chunks of the buffer's size.
  m_param->m_rxBufSize = 1000;
  m_dev = std::make_shared<pair_device>(m_param, kId);
  m_peer = m_dev->Attach();
  const std::string data(10000, 'r');
  ASSERT_EQ(::send(m_peer, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  m_dev->Open();
  ASSERT_TRUE(wait_until([&] { return Rx().size() == data.size(); }));
  EXPECT_EQ(MaxChunk(), 1000u);
  EXPECT_TRUE(IdsOk());
}

TEST_F(StreamBase, PeerCloseEndsTheReadCycleOnce) {
  log_capture logs(false);
  MakeDevice();
  ASSERT_EQ(::send(m_peer, "ping", 4, 0), 4);
  ASSERT_TRUE(wait_until([&] { return Rx() == "ping"; }));
  ::close(m_peer);
  m_peer = -1;
  ASSERT_TRUE(wait_until([&] { return m_dev->m_closes.load() == 1; }));
  const int reads = m_dev->m_reads.load();
  EXPECT_EQ(m_rec->error_count(), 1u);
  EXPECT_TRUE(ErrorCtxOk());
  EXPECT_FALSE(m_dev->m_lastFinal);
  std::string text;
  EXPECT_EQ(m_dev->GetError(text), static_cast<int>(asio::error::eof));
  EXPECT_EQ(text, std::error_code(asio::error::eof).message());
  const auto lines = logs.find("No.67174407-pair ec:", ZK_LOG_INFO);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].func, "ReadCompleteInternal");
  // Nothing reads again after the error.
  run_on(*m_exec, [] {});
  EXPECT_EQ(m_dev->m_reads.load(), reads);
  EXPECT_EQ(m_dev->m_closes.load(), 1);
}

TEST_F(StreamBase, ThrowingCallbacksAreLoggedAndTheCyclesGoOn) {
  log_capture logs(false);
  auto rec = m_rec;
  m_param->v_OnRecv = [rec](int id, const void* d, unsigned n, void* ctx) {
    rec->on_recv(id, d, n, ctx);
    throw std::runtime_error("recv boom");
  };
  m_param->v_OnSent = [rec](int, uint32_t zero, unsigned queued) {
    rec->on_sent(queued, zero);
    throw std::runtime_error("sent boom");
  };
  MakeDevice();
  ASSERT_EQ(::send(m_peer, "a", 1, 0), 1);
  ASSERT_TRUE(wait_until([&] { return Rx() == "a"; }));
  ASSERT_EQ(::send(m_peer, "b", 1, 0), 1);
  ASSERT_TRUE(wait_until([&] { return Rx() == "ab"; }));
  m_dev->Write("1", 1, nullptr);
  ASSERT_TRUE(wait_until([&] { return Sent().size() == 1; }));
  m_dev->Write("2", 1, nullptr);
  EXPECT_EQ(read_n(m_peer, 2), "12");
  ASSERT_TRUE(wait_until([&] { return Sent().size() == 2; }));
  // The guard logs after the callback has thrown, so the lines may trail what it recorded.
  ASSERT_TRUE(logs.wait_for("exception sent boom", 2, ZK_LOG_ERROR));
  const auto recv_lines = logs.find("exception recv boom", ZK_LOG_ERROR);
  ASSERT_EQ(recv_lines.size(), 2u);
  EXPECT_EQ(recv_lines[0].func, "ReadCompleteInternal");
  const auto sent_lines = logs.find("exception sent boom", ZK_LOG_ERROR);
  ASSERT_EQ(sent_lines.size(), 2u);
  EXPECT_EQ(sent_lines[0].func, "WriteComplete");
}

TEST_F(StreamBase, EmptyCallbacksAreSkipped) {
  m_param->v_OnRecv = nullptr;
  m_param->v_OnError = nullptr;
  m_param->v_OnSent = nullptr;
  MakeDevice();
  ASSERT_EQ(::send(m_peer, "dropped", 7, 0), 7);
  m_dev->Write("out", 3, nullptr);
  EXPECT_EQ(read_n(m_peer, 3), "out");
  ::close(m_peer);
  m_peer = -1;
  ASSERT_TRUE(wait_until([&] { return m_dev->m_closes.load() == 1; }));
}

// A failed batch is not lost and does not wedge the write cycle: it returns to the head of the
// queue, ahead of later writes, and goes out once the device is re-established.
TEST_F(StreamBase, FailedBatchIsRequeuedAtTheHead) {
  log_capture logs(false);
  MakeDevice();
  ::close(m_peer);
  m_peer = -1;
  ASSERT_TRUE(wait_until([&] { return m_dev->m_closes.load() == 1; }));  // the read saw the end
  const size_t errors_before = m_rec->error_count();
  m_dev->Write("first", 5, nullptr);
  ASSERT_TRUE(logs.wait_for("ec:", 2, ZK_LOG_INFO));
  // The line comes before the batch is put back: let the failed completion finish, so that the
  // next Write finds the requeued bytes instead of starting a cycle of its own.
  run_on(*m_exec, [] { return 0; });
  const auto lines = logs.find("No.67174407-pair ec:", ZK_LOG_INFO);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].func, "WriteComplete");
  EXPECT_EQ(m_rec->error_count(), errors_before);  // write errors do not report through v_OnError
  m_dev->Write("second", 6, nullptr);
  EXPECT_EQ(m_dev->GetSizeInTxQueue(), 11);
  m_peer = run_on(*m_exec, [this] {
    const int fd = m_dev->Attach();
    m_dev->WriteBegin();
    return fd;
  });
  ASSERT_GE(m_peer, 0);
  EXPECT_EQ(read_n(m_peer, 11), "firstsecond");
  ASSERT_TRUE(wait_until([&] { return m_dev->GetSizeInTxQueue() == 0; }));
}

// A buffer the record leaves to the device follows the traffic: a flood grows it to 64 KiB, a
// long run of small reads brings it back to 128 bytes; a size the record fixes never changes.
TEST_F(StreamBase, ReceiveBufferFollowsTheTrafficUnlessTheRecordFixesIt) {
  struct adapt_case {
    unsigned field;
    size_t after_flood;
    size_t after_trickle;
  };
  for (const adapt_case c : {adapt_case{0, 65536, 128}, adapt_case{1000, 1000, 1000}}) {
    SCOPED_TRACE(c.field);
    m_rec->clear_received();
    m_param->m_rxBufSize = c.field;
    if (m_peer >= 0) ::close(m_peer);
    if (m_dev) run_on(*m_exec, [this] { m_dev->Close(true); });
    MakeDevice();
    const std::string flood(1 << 20, 'f');
    std::thread sender([&] {
      for (size_t off = 0; off < flood.size();) {
        const ssize_t n = ::send(m_peer, flood.data() + off, flood.size() - off, 0);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    });
    const bool all = wait_until([&] { return RxSize() == flood.size(); });
    sender.join();
    ASSERT_TRUE(all);
    EXPECT_EQ(run_on(*m_exec, [this] { return m_dev->RxBufSize(); }), c.after_flood);
    // One byte at a time, each received before the next is sent: every read is small.
    size_t expected = flood.size();
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(::send(m_peer, "t", 1, 0), 1);
      ++expected;
      ASSERT_TRUE(wait_until([&] { return RxSize() == expected; }));
      if (i >= 700 && run_on(*m_exec, [this] { return m_dev->RxBufSize(); }) == c.after_trickle) break;
    }
    EXPECT_EQ(run_on(*m_exec, [this] { return m_dev->RxBufSize(); }), c.after_trickle);
    EXPECT_LE(MaxChunk(), c.after_flood);
  }
}

// A large backlog, once drained and idle, does not pin its storage: what remains is bounded, and
// small traffic afterwards still goes out.
TEST_F(StreamBase, TransmitStorageIsReleasedOnceTheBacklogHasDrained) {
  MakeDevice();
  const std::string big(8 << 20, 'm');
  // Many writes while the peer does not read: a queue, a batch in flight, then a large batch.
  for (size_t off = 0; off < big.size(); off += 65536) m_dev->Write(big.data() + off, 65536, nullptr);
  EXPECT_GE(m_dev->TxCapacity(), 1u << 20);
  EXPECT_EQ(read_n(m_peer, big.size()).size(), big.size());
  ASSERT_TRUE(wait_until([&] { return m_dev->GetSizeInTxQueue() == 0 && !Sent().empty() && Sent().back() == 0; }));
  // Both vectors may keep up to the 64 KiB bound, once the idle second has passed.
  EXPECT_TRUE(wait_until([&] { return run_on(*m_exec, [this] { return m_dev->TxCapacity(); }) <= 2u * 64 * 1024; }));
  m_dev->Write("small", 5, nullptr);
  EXPECT_EQ(read_n(m_peer, 5), "small");
}

// A thread polling the transmit size while the executor moves the queue into flight never sees
// 0: the bytes are counted as queued or as in flight, never as neither.
TEST_F(StreamBase, SizeIsNeverZeroWhileABatchMovesIntoFlight) {
  const std::string batch(1 << 20, 'z');  // more than the socket pair buffers: it stays in flight
  int zero_rounds = 0;
  for (int round = 0; round < 300; ++round) {
    m_dev = std::make_shared<pair_device>(m_param, kId);
    const int peer = m_dev->Attach();
    ASSERT_GE(peer, 0);
    std::atomic<bool> stop{false};
    std::atomic<bool> saw_zero{false};
    std::atomic<long> polls{0};
    {
      zk_test::loop_gate gate(*m_exec);
      m_dev->Write(batch.data(), static_cast<unsigned>(batch.size()), nullptr);
      std::thread poller([&] {
        while (!stop.load()) {
          if (m_dev->GetSizeInTxQueue() == 0) saw_zero = true;
          polls++;
        }
      });
      ASSERT_TRUE(wait_until([&] { return polls.load() > 100; }));
      gate.open();  // WriteBegin runs now, while the poller polls
      ASSERT_TRUE(wait_until([&] { return m_dev->m_batches.load() == 1; }));
      const long seen = polls.load();
      ASSERT_TRUE(wait_until([&] { return polls.load() > seen + 100; }));
      stop = true;
      poller.join();
    }
    zero_rounds += saw_zero.load();
    EXPECT_EQ(m_dev->GetSizeInTxQueue(), static_cast<int>(batch.size()));
    run_on(*m_exec, [this] { m_dev->Close(true); });
    ::close(peer);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(zero_rounds, 0);
}

TEST(StreamBaseRecord, ARecordWithoutAnExecutorIsRefused) {
  auto p = std::make_shared<zk_asio_param_base>();
  EXPECT_THROW(pair_device(p, 1), std::invalid_argument);
  EXPECT_THROW(pair_device(nullptr, 1), std::invalid_argument);
}

}  // namespace
