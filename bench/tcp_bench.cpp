// TCP through the manager against plain asio written the way an application would without the
// library, both on loopback in one run:
//  (a) 1,000,000 64-byte messages from one writer thread, echoed back by a plain asio server:
//      zk_tcp_mgr::Write against one async_write per message;
//  (b) a 64 MiB bulk transfer into a worker with the default (sized to the traffic, from 128
//      bytes up to 64 KiB) and with a fixed 64 KiB receive buffer,
//      against a plain asio reader with a 64 KiB buffer.
// Run: tcp_bench [--benchmark_filter=...]; the ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zk/asio/tcp/zk_tcp_mgr.h>
#include <zk/log/zk_log.h>
#include <zk/osal/zk_executor.h>

namespace {

using steady = std::chrono::steady_clock;

class bench_executor : public zk::osal::zk_executor {
 public:
  explicit bench_executor(const char* name) : zk_executor(name, false) {}
  bool OnThreadStart() override { return true; }
  void OnTimer(const void*, void*) override {}
};

// Rates measured by each benchmark, for the ratio lines after the run.
std::mutex g_rates_mu;
std::map<std::string, double> g_rates;

void record_rate(benchmark::State& state, const char* key, double units, double seconds, const char* counter) {
  const double rate = seconds > 0 ? units / seconds : 0;
  state.counters[counter] = rate;
  std::lock_guard<std::mutex> lk(g_rates_mu);
  g_rates[key] = rate;
}

// A plain asio io_context on its own thread.
struct asio_thread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  // Runs f on the loop and waits for it.
  template <typename F>
  void run(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Ends the loop thread; objects on io may then be destroyed from this thread.
  void stop() {
    if (!th.joinable()) return;
    work.reset();
    io.stop();
    th.join();
  }
  ~asio_thread() { stop(); }
};

// Plain asio echo server: read up to 64 KiB, write it back, read again.
class echo_session : public std::enable_shared_from_this<echo_session> {
 public:
  explicit echo_session(asio::ip::tcp::socket s) : m_s(std::move(s)), m_buf(65536) {}
  void start() { read(); }

 private:
  void read() {
    auto self = shared_from_this();
    m_s.async_read_some(asio::buffer(m_buf), [self](std::error_code ec, size_t n) {
      if (ec) return;
      asio::async_write(self->m_s, asio::buffer(self->m_buf.data(), n), [self](std::error_code e, size_t) {
        if (!e) self->read();
      });
    });
  }
  asio::ip::tcp::socket m_s;
  std::vector<char> m_buf;
};

class echo_server {
 public:
  echo_server() : m_acc(m_t.io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) { accept(); }
  ~echo_server() {
    m_t.run([this] { m_acc.close(); });
    m_t.stop();
  }
  uint16_t port() const { return m_acc.local_endpoint().port(); }

 private:
  void accept() {
    m_acc.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      std::make_shared<echo_session>(std::move(s))->start();
      accept();
    });
  }
  asio_thread m_t;
  asio::ip::tcp::acceptor m_acc;
};

bool wait_for(const std::atomic<uint64_t>& v, uint64_t target, std::chrono::seconds limit) {
  const auto end = steady::now() + limit;
  while (v.load(std::memory_order_acquire) < target) {
    if (steady::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

constexpr size_t kMsg = 64;
constexpr uint64_t kMessages = 1000000;

// ---- (a) messages, echoed ----

void BM_Messages_ZkMgrWrite(benchmark::State& state) {
  echo_server echo;
  auto exec = std::make_shared<bench_executor>("bench_zk");
  exec->Run();
  {
    auto mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(4, 1), exec);
    auto rx = std::make_shared<std::atomic<uint64_t>>(0);
    auto connected = std::make_shared<std::atomic<bool>>(false);
    auto p = std::make_shared<zk::asio::zk_worker_socket_param>();
    p->m_executor = exec;
    p->m_remoteAddr = "127.0.0.1";
    p->m_remotePort = std::to_string(echo.port());
    p->m_rxBufSize = static_cast<unsigned>(state.range(0));
    p->v_OnConnected = [connected](int, void*) { *connected = true; };
    p->v_OnRecv = [rx](int, const void*, unsigned n, void*) { rx->fetch_add(n, std::memory_order_release); };
    const int id = mgr->OpenWorkerSocket(p);
    while (!*connected) std::this_thread::yield();
    char msg[kMsg] = {};
    double seconds = 0;
    uint64_t total = 0;
    for (auto _ : state) {
      const uint64_t target = rx->load() + kMessages * kMsg;
      const auto t0 = steady::now();
      for (uint64_t i = 0; i < kMessages; ++i) mgr->Write(id, msg, kMsg);
      if (!wait_for(*rx, target, std::chrono::seconds(120))) state.SkipWithError("echo incomplete");
      seconds += std::chrono::duration<double>(steady::now() - t0).count();
      total += kMessages;
    }
    record_rate(state, state.range(0) == 0 ? "a_zk_default" : "a_zk_64k", double(total), seconds, "msgs/s");
    mgr->Close(id);
  }
  exec->Quit();
  exec->Join();
}

// What an application writes without the library: each message is posted to the socket's loop
// and sent with its own async_write, one at a time, in order.
class raw_client {
 public:
  explicit raw_client(uint16_t port) : m_s(m_t.io), m_buf(65536) {
    m_s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    read();
  }
  ~raw_client() {
    m_t.run([this] { m_s.close(); });
    m_t.stop();
  }
  void send(const char* data) {
    std::array<char, kMsg> m;
    std::memcpy(m.data(), data, kMsg);
    asio::post(m_t.io, [this, m] {
      m_q.push_back(m);
      if (m_q.size() == 1) write();
    });
  }
  std::atomic<uint64_t> m_rx{0};

 private:
  void write() {
    asio::async_write(m_s, asio::buffer(m_q.front()), [this](std::error_code ec, size_t) {
      if (ec) return;
      m_q.pop_front();
      if (!m_q.empty()) write();
    });
  }
  void read() {
    m_s.async_read_some(asio::buffer(m_buf), [this](std::error_code ec, size_t n) {
      if (ec) return;
      m_rx.fetch_add(n, std::memory_order_release);
      read();
    });
  }
  asio_thread m_t;
  asio::ip::tcp::socket m_s;
  std::vector<char> m_buf;
  std::deque<std::array<char, kMsg>> m_q;
};

void BM_Messages_RawAsyncWritePerMessage(benchmark::State& state) {
  echo_server echo;
  raw_client c(echo.port());
  char msg[kMsg] = {};
  double seconds = 0;
  uint64_t total = 0;
  for (auto _ : state) {
    const uint64_t target = c.m_rx.load() + kMessages * kMsg;
    const auto t0 = steady::now();
    for (uint64_t i = 0; i < kMessages; ++i) c.send(msg);
    if (!wait_for(c.m_rx, target, std::chrono::seconds(120))) state.SkipWithError("echo incomplete");
    seconds += std::chrono::duration<double>(steady::now() - t0).count();
    total += kMessages;
  }
  record_rate(state, "a_raw", double(total), seconds, "msgs/s");
}

// ---- (b) bulk receive ----

constexpr size_t kBulk = 64u << 20;

// A plain blocking sender pushing 64 MiB per round into a connected socket.
void send_bulk(asio::ip::tcp::socket& s) {
  static const std::vector<char> chunk(1 << 20, 'b');
  for (size_t sent = 0; sent < kBulk; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
}

void BM_Bulk_ZkWorker(benchmark::State& state) {
  auto exec = std::make_shared<bench_executor>("bench_bulk");
  exec->Run();
  {
    auto mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(4, 1), exec);
    auto rx = std::make_shared<std::atomic<uint64_t>>(0);
    auto p = std::make_shared<zk::asio::zk_acceptor_socket_param>();
    p->m_executor = exec;
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t port = probe.local_endpoint().port();
    probe.close();
    p->m_listenPort = std::to_string(port);
    p->m_rxBufSize = static_cast<unsigned>(state.range(0));
    auto worker = std::make_shared<std::atomic<int>>(-1);
    p->v_OnAccepted = [worker](int, int w, void*) { *worker = w; };
    p->v_OnRecv = [rx](int, const void*, unsigned n, void*) { rx->fetch_add(n, std::memory_order_release); };
    const int server = mgr->OpenServerSocket(p);
    asio::ip::tcp::socket s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    while (*worker < 0) std::this_thread::yield();
    double seconds = 0;
    double mib = 0;
    for (auto _ : state) {
      const uint64_t target = rx->load() + kBulk;
      const auto t0 = steady::now();
      std::thread sender([&] { send_bulk(s); });
      if (!wait_for(*rx, target, std::chrono::seconds(120))) state.SkipWithError("transfer incomplete");
      sender.join();
      seconds += std::chrono::duration<double>(steady::now() - t0).count();
      mib += double(kBulk) / (1 << 20);
    }
    record_rate(state, state.range(0) == 0 ? "b_zk_default" : "b_zk_64k", mib, seconds, "MiB/s");
    s.close();
    mgr->Close(*worker);
    mgr->Close(server);
  }
  exec->Quit();
  exec->Join();
}

void BM_Bulk_RawAsio64k(benchmark::State& state) {
  asio_thread t;
  asio::ip::tcp::acceptor acc(t.io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect(acc.local_endpoint());
  asio::ip::tcp::socket peer = acc.accept();
  std::atomic<uint64_t> rx{0};
  std::vector<char> buf(65536);
  std::function<void()> read = [&] {
    peer.async_read_some(asio::buffer(buf), [&](std::error_code ec, size_t n) {
      if (ec) return;
      rx.fetch_add(n, std::memory_order_release);
      read();
    });
  };
  asio::post(t.io, read);
  double seconds = 0;
  double mib = 0;
  for (auto _ : state) {
    const uint64_t target = rx.load() + kBulk;
    const auto t0 = steady::now();
    std::thread sender([&] { send_bulk(s); });
    if (!wait_for(rx, target, std::chrono::seconds(120))) state.SkipWithError("transfer incomplete");
    sender.join();
    seconds += std::chrono::duration<double>(steady::now() - t0).count();
    mib += double(kBulk) / (1 << 20);
  }
  record_rate(state, "b_raw_64k", mib, seconds, "MiB/s");
  s.close();
  t.run([&] { peer.close(); });
  t.stop();
}

}  // namespace

BENCHMARK(BM_Messages_RawAsyncWritePerMessage)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Messages_ZkMgrWrite)->Arg(65536)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_RawAsio64k)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_ZkWorker)->Arg(65536)->Arg(0)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Keep the library's notices at WARN and above out of the measurement's way.
  x_log_set_filter_level(ZK_LOG_ERROR);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](const char* what, const char* a, const char* b, const char* target) {
    std::lock_guard<std::mutex> lk(g_rates_mu);
    if (!g_rates.count(a) || !g_rates.count(b) || g_rates[b] == 0) return;
    std::printf("%-58s %6.2fx  (target %s)\n", what, g_rates[a] / g_rates[b], target);
  };
  std::printf("\nratios (same run):\n");
  ratio("(a) zk_tcp_mgr::Write, 64 KiB rx buffer / raw async_write", "a_zk_64k", "a_raw", ">= 5x");
  ratio("(a) zk_tcp_mgr::Write, default rx buffer / raw async_write", "a_zk_default", "a_raw", "reported");
  ratio("(b) zk worker, 64 KiB rx buffer / raw asio 64 KiB", "b_zk_64k", "b_raw_64k", ">= 0.9x");
  ratio("(b) zk worker, default (adaptive) rx buffer / raw asio 64 KiB", "b_zk_default", "b_raw_64k", "reported");
  return 0;
}
