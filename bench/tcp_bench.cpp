// TCP through the manager against plain asio written the way an application would without the
// library, both on loopback in one run:
//  (a) 1,000,000 64-byte messages from one writer thread, echoed back by a plain asio server:
//      zk_tcp_mgr::Write against one async_write per message;
//  (b) a 64 MiB bulk transfer into a worker with the default (sized to the traffic, from 128
//      bytes up to 64 KiB) and with a fixed 64 KiB receive buffer,
//      against a plain asio reader with a 64 KiB buffer.
//  (c) 1,000,000 64-byte messages written from a foreign thread into a receiving loopback peer:
//      zk_tcp_mgr::Write against raw asio coalescing the same way (a byte queue appended under a
//      mutex, one async_write per batch): the caller's time per Write, and delivered bytes/s;
//  (d) resident memory per idle connection: 1,000 clients, each with a read outstanding, through
//      the manager against raw asio sockets with a 128-byte read pending.
// Every benchmark compares the bytes it receives with what was sent and reports the growth of
// its resident set beside its speed.
// Run: tcp_bench [--benchmark_filter=...]; the ratios are printed after the table.
#include <benchmark/benchmark.h>

#include "bench_memory.h"
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <asio.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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

void record_value(benchmark::State& state, const char* key, double value, const char* counter) {
  state.counters[counter] = value;
  std::lock_guard<std::mutex> lk(g_rates_mu);
  g_rates[key] = value;
}

// Resident bytes of this process.
long resident_bytes() { return zk_bench::resident_bytes(); }

// Reports the resident growth over a benchmark's life beside its speed.
class rss_counter {
 public:
  explicit rss_counter(benchmark::State& state) : m_state(state), m_base(resident_bytes()) {}
  ~rss_counter() { m_state.counters["rss_growth_KiB"] = double(resident_bytes() - m_base) / 1024; }

 private:
  benchmark::State& m_state;
  long m_base;
};

// The byte stream every benchmark sends: byte k is k % 251, a period no message size divides,
// so a lost, repeated or reordered message shows.
constexpr size_t kPeriod = 251;
constexpr size_t kChunk = 1 << 20;
const std::vector<char>& pattern_table() {
  static const std::vector<char> t = [] {
    std::vector<char> v(kChunk + kPeriod);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i % kPeriod);
    return v;
  }();
  return t;
}
const char* pattern_at(uint64_t pos) { return pattern_table().data() + pos % kPeriod; }

// Compares received bytes with the stream; fed from one thread (the receiving loop).
struct stream_check {
  uint64_t pos = 0;
  std::atomic<uint64_t> rx{0};
  std::atomic<bool> bad{false};
  void feed(const void* data, size_t n) {
    const char* d = static_cast<const char*>(data);
    for (size_t done = 0; done < n;) {
      const size_t c = std::min(n - done, kChunk);
      if (std::memcmp(d + done, pattern_at(pos), c) != 0) bad.store(true, std::memory_order_relaxed);
      pos += c;
      done += c;
    }
    rx.fetch_add(n, std::memory_order_release);
  }
};

// Reads a socket on its loop until the first error, comparing every byte with the stream.
class checked_reader {
 public:
  explicit checked_reader(asio::ip::tcp::socket& s) : m_s(s), m_buf(65536) {}
  void start() {
    m_s.async_read_some(asio::buffer(m_buf), [this](std::error_code ec, size_t n) {
      if (ec) return;
      check.feed(m_buf.data(), n);
      start();
    });
  }
  stream_check check;

 private:
  asio::ip::tcp::socket& m_s;
  std::vector<char> m_buf;
};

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

// A client record towards 127.0.0.1:port on exec, with receive buffer rx (0: the default).
std::shared_ptr<zk::asio::zk_worker_socket_param> client_record(const std::shared_ptr<bench_executor>& exec,
                                                                uint16_t port, unsigned rx = 0) {
  auto p = std::make_shared<zk::asio::zk_worker_socket_param>();
  p->m_executor = exec;
  p->m_remoteAddr = "127.0.0.1";
  p->m_remotePort = std::to_string(port);
  p->m_rxBufSize = rx;
  return p;
}

// ---- (a) messages, echoed ----

// One round: kMessages sends of the stream from message total on, then the wait for their echo.
// A short or wrong echo marks the state.
template <typename Send>
void echo_round(benchmark::State& state, stream_check& check, uint64_t& total, double& seconds, Send send) {
  const uint64_t target = check.rx.load() + kMessages * kMsg;
  const auto t0 = steady::now();
  for (uint64_t i = 0; i < kMessages; ++i) send(pattern_at((total + i) * kMsg));
  if (!wait_for(check.rx, target, std::chrono::seconds(120))) state.SkipWithError("echo incomplete");
  if (check.bad) state.SkipWithError("echoed bytes differ");
  seconds += std::chrono::duration<double>(steady::now() - t0).count();
  total += kMessages;
}

void BM_Messages_ZkMgrWrite(benchmark::State& state) {
  echo_server echo;
  auto exec = std::make_shared<bench_executor>("bench_zk");
  exec->Run();
  {
    auto mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(4, 1), exec);
    rss_counter rss(state);
    auto check = std::make_shared<stream_check>();
    auto connected = std::make_shared<std::atomic<bool>>(false);
    auto p = client_record(exec, echo.port(), static_cast<unsigned>(state.range(0)));
    p->v_OnConnected = [connected](int, void*) { *connected = true; };
    p->v_OnRecv = [check](int, const void* d, unsigned n, void*) { check->feed(d, n); };
    const int id = mgr->OpenWorkerSocket(p);
    while (!*connected) std::this_thread::yield();
    double seconds = 0;
    uint64_t total = 0;
    for (auto _ : state) echo_round(state, *check, total, seconds, [&](const char* m) { mgr->Write(id, m, kMsg); });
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
  explicit raw_client(uint16_t port) : m_s(m_t.io) {
    m_s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    m_rx.start();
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
  stream_check& check() { return m_rx.check; }

 private:
  void write() {
    asio::async_write(m_s, asio::buffer(m_q.front()), [this](std::error_code ec, size_t) {
      if (ec) return;
      m_q.pop_front();
      if (!m_q.empty()) write();
    });
  }
  asio_thread m_t;
  asio::ip::tcp::socket m_s;
  checked_reader m_rx{m_s};
  std::deque<std::array<char, kMsg>> m_q;
};

void BM_Messages_RawAsyncWritePerMessage(benchmark::State& state) {
  echo_server echo;
  rss_counter rss(state);
  raw_client c(echo.port());
  double seconds = 0;
  uint64_t total = 0;
  for (auto _ : state) echo_round(state, c.check(), total, seconds, [&](const char* m) { c.send(m); });
  record_rate(state, "a_raw", double(total), seconds, "msgs/s");
}

// ---- (b) bulk receive ----

constexpr size_t kBulk = 64u << 20;

// A plain blocking sender pushing 64 MiB of the stream per round into a connected socket;
// offset is where the stream stands.
void send_bulk(asio::ip::tcp::socket& s, uint64_t& offset) {
  for (size_t sent = 0; sent < kBulk; sent += kChunk, offset += kChunk)
    asio::write(s, asio::buffer(pattern_at(offset), kChunk));
}

// One round: 64 MiB sent on s from another thread, then the wait until the receiver has them all.
// A short or wrong transfer marks the state.
void bulk_round(benchmark::State& state, stream_check& check, asio::ip::tcp::socket& s, uint64_t& offset,
                double& seconds, double& mib) {
  const uint64_t target = check.rx.load() + kBulk;
  const auto t0 = steady::now();
  std::thread sender([&] { send_bulk(s, offset); });
  if (!wait_for(check.rx, target, std::chrono::seconds(120))) state.SkipWithError("transfer incomplete");
  sender.join();
  if (check.bad) state.SkipWithError("received bytes differ");
  seconds += std::chrono::duration<double>(steady::now() - t0).count();
  mib += double(kBulk) / (1 << 20);
}

void BM_Bulk_ZkWorker(benchmark::State& state) {
  auto exec = std::make_shared<bench_executor>("bench_bulk");
  exec->Run();
  {
    auto mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(4, 1), exec);
    rss_counter rss(state);
    auto check = std::make_shared<stream_check>();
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
    p->v_OnRecv = [check](int, const void* d, unsigned n, void*) { check->feed(d, n); };
    const int server = mgr->OpenServerSocket(p);
    asio::ip::tcp::socket s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    while (*worker < 0) std::this_thread::yield();
    double seconds = 0;
    double mib = 0;
    uint64_t offset = 0;
    for (auto _ : state) bulk_round(state, *check, s, offset, seconds, mib);
    record_rate(state, state.range(0) == 0 ? "b_zk_default" : "b_zk_64k", mib, seconds, "MiB/s");
    s.close();
    mgr->Close(*worker);
    mgr->Close(server);
  }
  exec->Quit();
  exec->Join();
}

void BM_Bulk_RawAsio64k(benchmark::State& state) {
  rss_counter rss(state);
  asio_thread t;
  asio::ip::tcp::acceptor acc(t.io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect(acc.local_endpoint());
  asio::ip::tcp::socket peer = acc.accept();
  checked_reader reader(peer);
  asio::post(t.io, [&] { reader.start(); });
  double seconds = 0;
  double mib = 0;
  uint64_t offset = 0;
  for (auto _ : state) bulk_round(state, reader.check, s, offset, seconds, mib);
  record_rate(state, "b_raw_64k", mib, seconds, "MiB/s");
  s.close();
  t.run([&] { peer.close(); });
  t.stop();
}

// ---- (c) messages from a foreign thread into a receiving peer ----

// The coalescing rounds swing between two steady states (the loop keeping up with the producer
// in small batches, or trailing it in large ones) depending on where the scheduler puts the
// three threads. Both peers run with the producer, the writing loop and the reader each on a
// CPU of its own, the same three CPUs for both, so the ratio compares like with like.
bool pin_to(int nth) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 4) return false;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (seen++ != nth + 1) continue;  // leaves the first allowed CPU to the rest of the machine
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }
  return false;
}

// Pins the calling thread for the length of a round and puts its old affinity back.
class pinned_here {
 public:
  explicit pinned_here(int nth) {
    m_saved = sched_getaffinity(0, sizeof m_old, &m_old) == 0;
    pin_to(nth);
  }
  ~pinned_here() {
    if (m_saved) pthread_setaffinity_np(pthread_self(), sizeof m_old, &m_old);
  }

 private:
  cpu_set_t m_old;
  bool m_saved = false;
};

enum { kPinProducer = 0, kPinLoop = 1, kPinReader = 2 };

// Plain asio peer that takes one connection and compares everything it reads with the stream.
class sink_server {
 public:
  sink_server() : m_acc(m_t.io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), m_s(m_t.io) {
    m_acc.async_accept(m_s, [this](std::error_code ec) {
      if (!ec) m_rx.start();
    });
  }
  ~sink_server() {
    m_t.run([this] {
      m_acc.close();
      m_s.close();
    });
    m_t.stop();
  }
  uint16_t port() const { return m_acc.local_endpoint().port(); }
  void pin_reader() {
    m_t.run([] { pin_to(kPinReader); });
  }
  stream_check& check() { return m_rx.check; }

 private:
  asio_thread m_t;
  asio::ip::tcp::acceptor m_acc;
  asio::ip::tcp::socket m_s;
  checked_reader m_rx{m_s};
};

// Raw asio written the way the library coalesces: callers append to a byte queue under a mutex
// and post a write step only when the queue was empty; the step swaps the queue into the
// in-flight buffer and sends it with one async_write, and its completion takes the next batch.
class coalescing_client {
 public:
  explicit coalescing_client(uint16_t port) : m_s(m_t.io) {
    m_s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    m_t.run([] { pin_to(kPinLoop); });
  }
  ~coalescing_client() {
    m_t.run([this] { m_s.close(); });
    m_t.stop();
  }
  void send(const char* data, size_t n) {
    bool was_empty;
    {
      std::lock_guard<std::mutex> lk(m_mu);
      was_empty = m_q.empty();
      m_q.insert(m_q.end(), data, data + n);
    }
    if (was_empty) asio::post(m_t.io, [this] { step(); });
  }

 private:
  // On the loop only.
  void step() {
    if (m_writing) return;
    {
      std::lock_guard<std::mutex> lk(m_mu);
      m_inflight.swap(m_q);
    }
    if (m_inflight.empty()) return;
    m_writing = true;
    asio::async_write(m_s, asio::buffer(m_inflight), [this](std::error_code ec, size_t) {
      m_writing = false;
      m_inflight.clear();
      if (!ec) step();
    });
  }
  asio_thread m_t;
  asio::ip::tcp::socket m_s;
  std::mutex m_mu;
  std::vector<char> m_q;
  std::vector<char> m_inflight;
  bool m_writing = false;
};

// Runs the write loop of one round: the caller's time for kMessages sends, then the time until
// the peer has every byte. Returns false (and marks the state) on a short or wrong delivery.
template <typename Send>
bool coalesce_round(benchmark::State& state, stream_check& check, uint64_t& sent, Send send, double& call_s, double& deliver_s) {
  const uint64_t target = check.rx.load() + kMessages * kMsg;
  const auto t0 = steady::now();
  for (uint64_t i = 0; i < kMessages; ++i, ++sent) send(pattern_at(sent * kMsg));
  const auto t1 = steady::now();
  if (!wait_for(check.rx, target, std::chrono::seconds(120))) {
    state.SkipWithError("delivery incomplete");
    return false;
  }
  if (check.bad) {
    state.SkipWithError("delivered bytes differ");
    return false;
  }
  call_s += std::chrono::duration<double>(t1 - t0).count();
  deliver_s += std::chrono::duration<double>(steady::now() - t0).count();
  return true;
}

void record_coalesce(benchmark::State& state, const std::string& key, uint64_t calls, double call_s, double deliver_s) {
  record_value(state, (key + "_ns_per_call").c_str(), calls ? call_s * 1e9 / double(calls) : 0, "ns/call");
  record_value(state, (key + "_MiBps").c_str(), deliver_s > 0 ? double(calls * kMsg) / (1 << 20) / deliver_s : 0,
               "delivered_MiB/s");
}

void BM_Coalesce_ZkMgrWrite(benchmark::State& state) {
  rss_counter rss(state);
  sink_server sink;
  sink.pin_reader();
  pinned_here producer(kPinProducer);
  auto exec = std::make_shared<bench_executor>("bench_coal");
  exec->Run();
  exec->Invoke([](const zk::osal::zk_mq_msg&) { return pin_to(kPinLoop) ? 0 : -1; }, zk::osal::zk_mq_msg{});
  {
    auto mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(4, 1), exec);
    auto connected = std::make_shared<std::atomic<bool>>(false);
    auto p = client_record(exec, sink.port(), static_cast<unsigned>(state.range(0)));
    p->v_OnConnected = [connected](int, void*) { *connected = true; };
    const int id = mgr->OpenWorkerSocket(p);
    const auto end = steady::now() + std::chrono::seconds(10);
    while (!*connected && steady::now() < end) std::this_thread::yield();
    if (!*connected) state.SkipWithError("no connection");
    uint64_t sent = 0, calls = 0, refused = 0;
    double call_s = 0, deliver_s = 0;
    for (auto _ : state) {
      if (!*connected) continue;
      if (!coalesce_round(state, sink.check(), sent,
                          [&](const char* m) { refused += mgr->Write(id, m, kMsg) != int(kMsg); },
                          call_s, deliver_s))
        break;
      calls += kMessages;
    }
    if (refused) state.SkipWithError("Write refused");
    record_coalesce(state, state.range(0) == 0 ? "c_zk_default" : "c_zk_64k", calls, call_s, deliver_s);
    mgr->Close(id);
  }
  exec->Quit();
  exec->Join();
}

void BM_Coalesce_RawCoalescing(benchmark::State& state) {
  rss_counter rss(state);
  sink_server sink;
  sink.pin_reader();
  pinned_here producer(kPinProducer);
  coalescing_client c(sink.port());
  uint64_t sent = 0, calls = 0;
  double call_s = 0, deliver_s = 0;
  for (auto _ : state) {
    if (!coalesce_round(state, sink.check(), sent, [&](const char* m) { c.send(m, kMsg); }, call_s, deliver_s)) break;
    calls += kMessages;
  }
  record_coalesce(state, "c_raw", calls, call_s, deliver_s);
}

// ---- (d) resident memory per idle connection ----

constexpr int kIdle = 1000;

// Raises the soft descriptor limit towards need (never past the hard limit); false if short.
bool raise_nofile(rlim_t need) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= need) return true;
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? need : std::min<rlim_t>(need, rl.rlim_max);
  setrlimit(RLIMIT_NOFILE, &rl);
  return getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur >= need;
}

// A raw listening socket whose thread accepts kIdle connections and holds them, with no memory
// of its own per connection in the process (the descriptors go into a reserved vector).
class fd_holder {
 public:
  fd_holder() {
    m_fds.reserve(kIdle);
    m_lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_lfd < 0 || ::bind(m_lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_lfd, 1024) != 0 ||
        ::getsockname(m_lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    m_port = ntohs(a.sin_port);
    m_th = std::thread([this] {
      const auto end = steady::now() + std::chrono::seconds(60);
      while (!m_stop && int(m_fds.size()) < kIdle && steady::now() < end) {
        pollfd p{m_lfd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(m_lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) m_fds.push_back(fd);
        m_accepted.store(int(m_fds.size()), std::memory_order_release);
      }
    });
  }
  ~fd_holder() {
    m_stop = true;
    if (m_th.joinable()) m_th.join();
    for (int fd : m_fds) ::close(fd);
    if (m_lfd >= 0) ::close(m_lfd);
  }
  uint16_t port() const { return m_port; }
  bool wait_all() {
    const auto end = steady::now() + std::chrono::seconds(60);
    while (m_accepted.load(std::memory_order_acquire) < kIdle && steady::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return m_accepted.load(std::memory_order_acquire) == kIdle;
  }
  // After wait_all: one byte to every connection, which their outstanding reads must deliver.
  void poke() {
    m_th.join();
    for (int fd : m_fds) (void)!::send(fd, "x", 1, MSG_NOSIGNAL);
  }

 private:
  int m_lfd = -1;
  uint16_t m_port = 0;
  std::vector<int> m_fds;
  std::atomic<int> m_accepted{0};
  std::atomic<bool> m_stop{false};
  std::thread m_th;
};

bool wait_count(const std::atomic<int>& v, int target) {
  const auto end = steady::now() + std::chrono::seconds(60);
  while (v.load(std::memory_order_acquire) < target && steady::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return v.load(std::memory_order_acquire) >= target;
}

// Two descriptors per connection in this process, plus headroom.
constexpr rlim_t kIdleFds = 2 * kIdle + 100;

void BM_Idle_ZkMgr(benchmark::State& state) {
  if (!raise_nofile(kIdleFds)) {
    state.SkipWithError("RLIMIT_NOFILE cannot reach 2,100 descriptors");
    return;
  }
  auto exec = std::make_shared<bench_executor>("bench_idle");
  exec->Run();
  {
    // A handle carries 256 slot indices, so 1,000 clients take four managers of 250 on one loop.
    constexpr int kPerMgr = 250;
    std::vector<std::shared_ptr<zk::asio::zk_tcp_mgr>> mgrs;
    for (int m = 0; m < kIdle / kPerMgr; ++m)
      mgrs.push_back(std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(kPerMgr, 1), exec));
    for (auto _ : state) {
      fd_holder holder;
      auto connected = std::make_shared<std::atomic<int>>(0);
      auto poked = std::make_shared<std::atomic<int>>(0);
      auto wrong = std::make_shared<std::atomic<int>>(0);
      // One default record (m_rxBufSize 0) for every connection.
      auto p = client_record(exec, holder.port());
      p->v_OnConnected = [connected](int, void*) { connected->fetch_add(1, std::memory_order_release); };
      p->v_OnRecv = [poked, wrong](int, const void* d, unsigned n, void*) {
        if (n != 1 || *static_cast<const char*>(d) != 'x') wrong->fetch_add(1);
        poked->fetch_add(1, std::memory_order_release);
      };
      std::vector<int> ids;
      ids.reserve(kIdle);
      malloc_trim(0);
      const long base = resident_bytes();
      for (int i = 0; i < kIdle; ++i) ids.push_back(mgrs[size_t(i / kPerMgr)]->OpenWorkerSocket(p));
      const bool all = wait_count(*connected, kIdle) && holder.wait_all();
      // Let the reads that follow each connection be posted.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long grown = resident_bytes() - base;
      if (!all) {
        state.SkipWithError("connections incomplete");
      } else {
        holder.poke();
        if (!wait_count(*poked, kIdle) || *wrong) state.SkipWithError("pending reads did not deliver the byte");
      }
      record_value(state, "d_zk_per_conn", double(grown) / kIdle, "resident_B/conn");
      for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] >= 0) mgrs[i / kPerMgr]->Close(ids[i]);
    }
  }
  exec->Quit();
  exec->Join();
}

struct idle_conn {
  explicit idle_conn(asio::io_context& io) : s(io) {}
  asio::ip::tcp::socket s;
  std::array<char, 128> buf;
};

void BM_Idle_RawAsio128(benchmark::State& state) {
  if (!raise_nofile(kIdleFds)) {
    state.SkipWithError("RLIMIT_NOFILE cannot reach 2,100 descriptors");
    return;
  }
  asio_thread t;
  for (auto _ : state) {
    fd_holder holder;
    std::atomic<int> poked{0}, wrong{0};
    std::vector<std::unique_ptr<idle_conn>> conns;
    conns.reserve(kIdle);
    malloc_trim(0);
    const long base = resident_bytes();
    const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), holder.port());
    std::error_code ec;
    for (int i = 0; i < kIdle && !ec; ++i) {
      conns.push_back(std::make_unique<idle_conn>(t.io));
      conns.back()->s.connect(ep, ec);
    }
    t.run([&] {
      for (auto& c : conns) {
        idle_conn* p = c.get();
        p->s.async_read_some(asio::buffer(p->buf), [p, &poked, &wrong](std::error_code e, size_t n) {
          if (e || n != 1 || p->buf[0] != 'x') wrong.fetch_add(1);
          poked.fetch_add(1, std::memory_order_release);
        });
      }
    });
    const bool all = !ec && holder.wait_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long grown = resident_bytes() - base;
    if (!all) {
      state.SkipWithError("connections incomplete");
    } else {
      holder.poke();
      if (!wait_count(poked, kIdle) || wrong) state.SkipWithError("pending reads did not deliver the byte");
    }
    record_value(state, "d_raw_per_conn", double(grown) / kIdle, "resident_B/conn");
    t.run([&] {
      for (auto& c : conns) c->s.close();
    });
    // The reads complete as aborted on the loop before the sockets go.
    t.run([] {});
  }
}

}  // namespace

BENCHMARK(BM_Idle_RawAsio128)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Idle_ZkMgr)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Messages_RawAsyncWritePerMessage)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Messages_ZkMgrWrite)->Arg(65536)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_RawAsio64k)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_ZkWorker)->Arg(65536)->Arg(0)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Coalesce_RawCoalescing)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Coalesce_ZkMgrWrite)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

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
  ratio("(c) per Write call, default record / raw coalescing", "c_zk_default_ns_per_call", "c_raw_ns_per_call",
        "<= 1.5x");
  ratio("(c) delivered bytes/s, default record / raw coalescing", "c_zk_default_MiBps", "c_raw_MiBps", ">= 0.9x");
  {
    std::lock_guard<std::mutex> lk(g_rates_mu);
    if (g_rates.count("d_zk_per_conn") && g_rates.count("d_raw_per_conn"))
      std::printf("(d) resident per idle connection: zk %.0f B, raw asio 128-byte read %.0f B\n", g_rates["d_zk_per_conn"],
                  g_rates["d_raw_per_conn"]);
  }
  ratio("(d) resident per idle connection, default record / raw asio", "d_zk_per_conn", "d_raw_per_conn", "<= 1.2x");
  return 0;
}
