// Packet channels against two raw nng sockets driven with aio, side by side in one run:
// (a) request/reply round trips of 64-byte messages over inproc and ipc, also against raw nng
//     answered on a thread of its own (the threading our callbacks have);
// (b) a one-way stream of 100,000 64-byte messages: rate and the fraction delivered, unpaced and
//     paced by acknowledgements over polyamorous pairs, and unpaced over monogamous pairs (nng's
//     back-pressure, nothing may be lost), ours against a raw monogamous pair-1.
// Ratios (ours / raw nng) are printed after the table.
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <zk/asio/pkt/zk_asio_pkt_ch_param.h>
#include <zk/asio/pkt/zk_pkt_ch.h>
#include <zk/asio/stream/zk_mgr_context_base.h>
#include <zk/log/zk_log.h>
#include <zk/osal/zk_executor.h>

namespace {

using clk = std::chrono::steady_clock;
constexpr int kRoundTripsPerIter = 1000;
constexpr int kStreamMsgs = 100000;
constexpr size_t kMsgSize = 64;

class bench_executor : public zk::osal::zk_executor {
 public:
  bench_executor() : zk_executor("pkt_bench", false) {}
  bool OnThreadStart() override { return true; }
  void OnTimer(const void*, void*) override {}
};

std::mutex g_res_mu;
std::map<std::string, double> g_rate;      // name -> items per second
std::map<std::string, double> g_fraction;  // name -> delivered fraction

void record(const std::string& name, double rate, double fraction = -1) {
  std::lock_guard<std::mutex> lk(g_res_mu);
  g_rate[name] = rate;
  if (fraction >= 0) g_fraction[name] = fraction;
}

std::string make_url(const std::string& transport, const char* tag) {
  static std::atomic<int> n{0};
  const std::string id = std::to_string(::getpid()) + "_" + tag + "_" + std::to_string(n++);
  if (transport == "ipc") return "ipc:///tmp/zk_pkt_bench_" + id;
  return "inproc://zk_pkt_bench_" + id;
}

void unlink_url(const std::string& url) {
  if (url.rfind("ipc://", 0) == 0) ::unlink(url.c_str() + 6);
}

// A flag one thread sets and another waits for, with a deadline.
struct signal_flag {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void raise() {
    std::lock_guard<std::mutex> lk(mu);
    set = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu);
    bool ok = cv.wait_for(lk, d, [&] { return set; });
    set = false;
    return ok;
  }
};

// ---- raw nng: two polyamorous pair-1 sockets, everything driven by aio callbacks ----

// A listening and a dialing pair-1 socket on url (polyamorous or monogamous), 1024 messages of
// buffer each way.
void open_raw_pair(nng_socket* listener, nng_socket* dialer, const std::string& url, bool poly) {
  for (nng_socket* s : {listener, dialer}) {
    if (poly) {
      nng_pair1_open_poly(s);
    } else {
      nng_pair1_open(s);
    }
    nng_socket_set_int(*s, NNG_OPT_RECVBUF, 1024);
    nng_socket_set_int(*s, NNG_OPT_SENDBUF, 1024);
  }
  nng_listen(*listener, url.c_str(), nullptr, 0);
  nng_dial(*dialer, url.c_str(), nullptr, 0);
}

// A send completion: false, with the message freed, when it failed.
bool sent_ok(nng_aio* a) {
  if (nng_aio_result(a) == 0) return true;
  nng_msg_free(nng_aio_get_msg(a));
  return false;
}

struct raw_pair {
  nng_socket srv = NNG_SOCKET_INITIALIZER, cli = NNG_SOCKET_INITIALIZER;
  nng_aio *srx = nullptr, *stx = nullptr, *crx = nullptr, *ctx = nullptr;
  std::atomic<int> left{0};
  signal_flag done;
  std::string url;

  explicit raw_pair(const std::string& u) : url(u) {
    open_raw_pair(&srv, &cli, url, true);
    nng_aio_alloc(&srx, srv_rx, this);
    nng_aio_alloc(&stx, srv_tx, this);
    nng_aio_alloc(&crx, cli_rx, this);
    nng_aio_alloc(&ctx, cli_tx, this);
    nng_recv_aio(srv, srx);
  }
  ~raw_pair() {
    for (nng_aio* a : {srx, stx, crx, ctx}) nng_aio_stop(a);
    nng_close(cli);
    nng_close(srv);
    for (nng_aio* a : {srx, stx, crx, ctx}) nng_aio_free(a);
    unlink_url(url);
  }
  static void srv_rx(void* arg) {
    auto* p = static_cast<raw_pair*>(arg);
    if (nng_aio_result(p->srx) != 0) return;
    nng_aio_set_msg(p->stx, nng_aio_get_msg(p->srx));
    nng_send_aio(p->srv, p->stx);
  }
  static void srv_tx(void* arg) {
    auto* p = static_cast<raw_pair*>(arg);
    if (sent_ok(p->stx)) nng_recv_aio(p->srv, p->srx);
  }
  static void cli_tx(void* arg) {
    auto* p = static_cast<raw_pair*>(arg);
    if (sent_ok(p->ctx)) nng_recv_aio(p->cli, p->crx);
  }
  static void cli_rx(void* arg) {
    auto* p = static_cast<raw_pair*>(arg);
    if (nng_aio_result(p->crx) != 0) return;
    nng_msg* m = nng_aio_get_msg(p->crx);
    if (p->left.fetch_sub(1) > 1) {
      nng_aio_set_msg(p->ctx, m);
      nng_send_aio(p->cli, p->ctx);
    } else {
      nng_msg_free(m);
      p->done.raise();
    }
  }
  bool run(int n) {
    left = n;
    nng_msg* m = nullptr;
    nng_msg_alloc(&m, kMsgSize);
    nng_aio_set_msg(ctx, m);
    nng_send_aio(cli, ctx);
    return done.wait(std::chrono::seconds(30));
  }
};

// ---- raw nng answered on one thread of its own ----
// What a competent user bound to the same threading as ours writes: the receive callbacks only
// hand the message to one loop thread (a locked queue and a condition variable), which answers
// and sends without waiting on a reused aio. The floor for any peer whose callbacks must run on a
// thread of its own rather than on nng's.

struct raw_loop_pair {
  nng_socket srv = NNG_SOCKET_INITIALIZER, cli = NNG_SOCKET_INITIALIZER;
  nng_aio *srx = nullptr, *crx = nullptr, *now = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, nng_msg*>> queue;  // 0 server, 1 client
  bool stop = false;
  std::thread loop;
  std::atomic<int> left{0};
  signal_flag done;
  std::string url;

  explicit raw_loop_pair(const std::string& u) : url(u) {
    open_raw_pair(&srv, &cli, url, true);
    nng_aio_alloc(&srx, srv_rx, this);
    nng_aio_alloc(&crx, cli_rx, this);
    nng_aio_alloc(&now, nullptr, nullptr);
    loop = std::thread([this] { run_loop(); });
    nng_recv_aio(srv, srx);
    nng_recv_aio(cli, crx);
  }
  ~raw_loop_pair() {
    nng_aio_stop(srx);
    nng_aio_stop(crx);
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    cv.notify_one();
    loop.join();
    for (auto& q : queue) nng_msg_free(q.second);
    nng_close(cli);
    nng_close(srv);
    for (nng_aio* a : {srx, crx, now}) nng_aio_free(a);
    unlink_url(url);
  }
  void hand_over(int who, nng_aio* a) {
    if (nng_aio_result(a) != 0) return;
    nng_msg* m = nng_aio_get_msg(a);
    {
      std::lock_guard<std::mutex> lk(mu);
      queue.emplace_back(who, m);
    }
    cv.notify_one();
  }
  static void srv_rx(void* arg) { static_cast<raw_loop_pair*>(arg)->hand_over(0, static_cast<raw_loop_pair*>(arg)->srx); }
  static void cli_rx(void* arg) { static_cast<raw_loop_pair*>(arg)->hand_over(1, static_cast<raw_loop_pair*>(arg)->crx); }
  // Loop thread: a message nng takes at once goes without a completion; else it waits in an aio.
  void send(nng_socket s, nng_msg* m) {
    nng_aio_set_timeout(now, NNG_DURATION_ZERO);
    nng_aio_set_msg(now, m);
    nng_send_aio(s, now);
    nng_aio_wait(now);
    if (nng_aio_result(now) != 0) nng_msg_free(m);
  }
  void request() {
    nng_msg* m = nullptr;
    nng_msg_alloc(&m, kMsgSize);
    send(cli, m);
  }
  void run_loop() {
    std::vector<std::pair<int, nng_msg*>> work;
    std::unique_lock<std::mutex> lk(mu);
    while (!stop) {
      if (queue.empty()) {
        cv.wait(lk);
        continue;
      }
      work.swap(queue);
      lk.unlock();
      for (auto& w : work) {
        if (w.first == -1) {
          request();
          continue;
        }
        if (w.first == 0) {
          // The answer copies the request, as a callback that is handed only the body must.
          nng_msg* r = nullptr;
          nng_msg_alloc(&r, nng_msg_len(w.second));
          std::memcpy(nng_msg_body(r), nng_msg_body(w.second), nng_msg_len(w.second));
          nng_msg_set_pipe(r, nng_msg_get_pipe(w.second));
          nng_msg_free(w.second);
          nng_recv_aio(srv, srx);
          send(srv, r);
        } else {
          nng_msg_free(w.second);
          nng_recv_aio(cli, crx);
          if (left.fetch_sub(1) > 1) {
            request();
          } else {
            done.raise();
          }
        }
      }
      work.clear();
      lk.lock();
    }
  }
  bool run(int n) {
    left = n;
    {
      std::lock_guard<std::mutex> lk(mu);
      queue.emplace_back(-1, nullptr);
    }
    cv.notify_one();
    return done.wait(std::chrono::seconds(30));
  }
};

// ---- ours: a listening and a dialing channel on one executor ----

using recv_fn = std::function<void(int, const void*, unsigned, void*)>;

// The two channels and their executor, each channel with the receive callback its owner gives.
// The owner declares it last, so the channels are closed and gone before what the callbacks
// touch is.
struct our_channels {
  std::shared_ptr<bench_executor> exec = std::make_shared<bench_executor>();
  std::shared_ptr<zk::asio::zk_pkt_ch> listener, dialer;
  std::string url;

  our_channels(const std::string& u, zk::asio::E_PKT_TYPE type, recv_fn on_listener, recv_fn on_dialer) : url(u) {
    exec->Run();
    auto lp = std::make_shared<zk::asio::zk_asio_pkt_ch_param>();
    lp->m_executor = exec;
    lp->v_OnRecv = std::move(on_listener);
    auto dp = std::make_shared<zk::asio::zk_asio_pkt_ch_param>();
    dp->m_executor = exec;
    dp->v_OnRecv = std::move(on_dialer);
    listener = std::make_shared<zk::asio::zk_pkt_ch>(lp, zk::asio::zk_mgr_context_base::MakeHandle(5, 0), url, false, type);
    dialer = std::make_shared<zk::asio::zk_pkt_ch>(dp, zk::asio::zk_mgr_context_base::MakeHandle(6, 1), url, true, type);
    listener->Open();
    dialer->Open();
  }
  ~our_channels() {
    dialer->Close(false);
    listener->Close(false);
    std::weak_ptr<zk::asio::zk_pkt_ch> a = dialer, b = listener;
    dialer.reset();
    listener.reset();
    for (int i = 0; i < 5000 && !(a.expired() && b.expired()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    exec->Quit();
    exec->Join();
    unlink_url(url);
  }
};

struct our_pair {
  std::atomic<int> left{0};
  signal_flag done;
  char payload[kMsgSize] = {};
  our_channels ch;

  explicit our_pair(const std::string& u)
      : ch(
            u, zk::asio::PKT_TYPE_PAIR,
            [this](int, const void* d, unsigned n, void* pipe) { ch.listener->Write(d, n, pipe); },
            [this](int, const void*, unsigned, void*) {
              if (left.fetch_sub(1) > 1) {
                ch.dialer->Write(payload, kMsgSize, nullptr);
              } else {
                done.raise();
              }
            }) {}
  bool run(int n) {
    left = n;
    ch.dialer->Write(payload, kMsgSize, nullptr);
    return done.wait(std::chrono::seconds(30));
  }
};

template <typename Pair>
void BM_RoundTrip(benchmark::State& state, const char* transport, const char* name) {
  Pair p(make_url(transport, name));
  if (!p.run(10)) {  // connected and warm
    state.SkipWithError("no connection");
    return;
  }
  const auto t0 = clk::now();
  for (auto _ : state) {
    if (!p.run(kRoundTripsPerIter)) {
      state.SkipWithError("round trips stalled");
      return;
    }
  }
  const double secs = std::chrono::duration<double>(clk::now() - t0).count();
  const double rate = static_cast<double>(state.iterations()) * kRoundTripsPerIter / secs;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRoundTripsPerIter);
  state.counters["round_trips_per_s"] = rate;
  record(std::string("rr_") + transport + "_" + name, rate);
}

// ---- (b) one-way stream ----

struct stream_result {
  int delivered = 0;
  double secs = 0;
};

// Waits until n messages arrived or nothing arrived for 500 ms; the time is up to the last one.
stream_result wait_stream(std::atomic<int>& got, std::atomic<int64_t>& last_ns, clk::time_point t0, int n) {
  int seen = -1;
  auto quiet_since = clk::now();
  while (got.load() < n) {
    const int g = got.load();
    if (g != seen) {
      seen = g;
      quiet_since = clk::now();
    } else if (clk::now() - quiet_since > std::chrono::milliseconds(500)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stream_result r;
  r.delivered = got.load();
  const int64_t t0ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
  r.secs = static_cast<double>(last_ns.load() - t0ns) / 1e9;
  return r;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count();
}

struct raw_stream {
  nng_socket rx = NNG_SOCKET_INITIALIZER, tx = NNG_SOCKET_INITIALIZER;
  nng_aio *rxa = nullptr, *txa = nullptr;
  std::atomic<int> got{0}, sent{0};
  std::atomic<int64_t> last_ns{0};
  int total = 0;
  std::string url;

  raw_stream(const std::string& u, bool poly) : url(u) {
    open_raw_pair(&rx, &tx, url, poly);
    nng_aio_alloc(&rxa, on_rx, this);
    nng_aio_alloc(&txa, on_tx, this);
    nng_recv_aio(rx, rxa);
  }
  ~raw_stream() {
    for (nng_aio* a : {rxa, txa}) nng_aio_stop(a);
    nng_close(tx);
    nng_close(rx);
    for (nng_aio* a : {rxa, txa}) nng_aio_free(a);
    unlink_url(url);
  }
  static void on_rx(void* arg) {
    auto* p = static_cast<raw_stream*>(arg);
    if (nng_aio_result(p->rxa) != 0) return;
    nng_msg_free(nng_aio_get_msg(p->rxa));
    p->got++;
    p->last_ns = now_ns();
    nng_recv_aio(p->rx, p->rxa);
  }
  void send_one() {
    nng_msg* m = nullptr;
    nng_msg_alloc(&m, kMsgSize);
    nng_aio_set_msg(txa, m);
    nng_send_aio(tx, txa);
  }
  static void on_tx(void* arg) {
    auto* p = static_cast<raw_stream*>(arg);
    if (nng_aio_result(p->txa) != 0) nng_msg_free(nng_aio_get_msg(p->txa));
    if (++p->sent < p->total) p->send_one();
  }
  stream_result run(int n) {
    total = n;
    const auto t0 = clk::now();
    send_one();
    return wait_stream(got, last_ns, t0, n);
  }
};

// Our stream: the bench thread writes as fast as it can (window 0), or keeps at most `window`
// messages unacknowledged, the receiver acknowledging each message. A negative window is an
// unpaced stream over monogamous pair channels.
struct our_stream {
  std::atomic<int> got{0}, acked{0};
  std::atomic<int64_t> last_ns{0};
  int window;
  our_channels ch;

  our_stream(const std::string& u, int w)
      : window(w),
        ch(
            u, w < 0 ? zk::asio::PKT_TYPE_PAIR_MONO : zk::asio::PKT_TYPE_PAIR,
            [this](int, const void*, unsigned, void* pipe) {
              got++;
              last_ns = now_ns();
              if (window > 0) ch.listener->Write("a", 1, pipe);
            },
            [this](int, const void*, unsigned, void*) { acked++; }) {}
  stream_result run(int n) {
    char payload[kMsgSize] = {};
    // Connected before the clock starts: one acknowledged message.
    ch.dialer->Write(payload, kMsgSize, nullptr);
    for (int i = 0; i < 5000 && got.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 5000 && window > 0 && acked.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    got = 0;
    acked = 0;
    const auto t0 = clk::now();
    const auto deadline = t0 + std::chrono::seconds(60);
    for (int i = 0; i < n; ++i) {
      // A lost acknowledgement would stall the window for good: give up after 500 ms.
      auto quiet = clk::now();
      while (window > 0 && i - acked.load() >= window) {
        if (clk::now() - quiet > std::chrono::milliseconds(500) || clk::now() > deadline) return wait_stream(got, last_ns, t0, n);
        std::this_thread::yield();
      }
      ch.dialer->Write(payload, kMsgSize, nullptr);
    }
    return wait_stream(got, last_ns, t0, n);
  }
};

template <typename Stream, typename Arg>
void BM_Stream(benchmark::State& state, const char* transport, const char* name, Arg arg, int n = kStreamMsgs) {
  stream_result r;
  for (auto _ : state) {
    Stream s(make_url(transport, name), arg);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = s.run(n);
  }
  const double rate = r.secs > 0 ? r.delivered / r.secs : 0;
  const double frac = static_cast<double>(r.delivered) / n;
  state.counters["delivered_per_s"] = rate;
  state.counters["delivered_frac"] = frac;
  record(std::string("st_") + transport + "_" + name, rate, frac);
}

void print_ratios() {
  std::lock_guard<std::mutex> lk(g_res_mu);
  std::printf("\nRatios, ours / raw nng (same transport, same run):\n");
  for (const char* t : {"inproc", "ipc"}) {
    const auto o = g_rate.find(std::string("rr_") + t + "_ours");
    const auto r = g_rate.find(std::string("rr_") + t + "_raw");
    if (o != g_rate.end() && r != g_rate.end() && r->second > 0)
      std::printf("  (a) request/reply %-6s round trips/s  ours %.0f  raw %.0f  ratio %.2f\n", t, o->second, r->second,
                  o->second / r->second);
    const auto l = g_rate.find(std::string("rr_") + t + "_raw_loop");
    if (o != g_rate.end() && l != g_rate.end() && r != g_rate.end() && l->second > 0 && r->second > 0)
      std::printf("  (a) request/reply %-6s raw answered on its own thread %.0f  ratio to raw %.2f  ours to it %.2f\n", t,
                  l->second, l->second / r->second, o->second / l->second);
  }
  for (const char* t : {"inproc", "ipc"}) {
    for (const char* n : {"raw_poly", "raw_mono", "ours_unpaced", "ours_window1", "ours_window8", "ours_mono"}) {
      const std::string k = std::string("st_") + t + "_" + n;
      if (g_rate.count(k))
        std::printf("  (b) stream %-6s %-13s delivered/s %.0f  fraction delivered %.5f\n", t, n, g_rate[k], g_fraction[k]);
    }
    const std::string o = std::string("st_") + t + "_ours_unpaced", r = std::string("st_") + t + "_raw_poly";
    if (g_rate.count(o) && g_rate.count(r) && g_rate[r] > 0)
      std::printf("  (b) stream %-6s unpaced delivered/s ratio ours/raw poly %.2f\n", t, g_rate[o] / g_rate[r]);
    const std::string om = std::string("st_") + t + "_ours_mono", rm = std::string("st_") + t + "_raw_mono";
    if (g_rate.count(om) && g_rate.count(rm) && g_rate[rm] > 0)
      std::printf("  (b) stream %-6s monogamous delivered/s ratio ours/raw mono %.2f (fraction delivered ours %.5f, raw %.5f)\n",
                  t, g_rate[om] / g_rate[rm], g_fraction[om], g_fraction[rm]);
  }
}

// One benchmark a transport for each row, transports outermost, in the order of the rows.
struct bench_row {
  const char* label;
  int iterations;
  std::function<void(benchmark::State&, const char* transport)> run;
};

void register_rows(const std::vector<bench_row>& rows) {
  for (const char* t : {"inproc", "ipc"}) {
    for (const bench_row& r : rows) {
      benchmark::RegisterBenchmark((std::string(r.label) + t).c_str(), [r, t](benchmark::State& s) { r.run(s, t); })
          ->Iterations(r.iterations)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

void register_all() {
  using benchmark::State;
  register_rows({
      {"RoundTrip/raw_nng/", 20, [](State& s, const char* t) { BM_RoundTrip<raw_pair>(s, t, "raw"); }},
      {"RoundTrip/raw_nng_own_thread/", 20, [](State& s, const char* t) { BM_RoundTrip<raw_loop_pair>(s, t, "raw_loop"); }},
      {"RoundTrip/zk_pkt_ch/", 20, [](State& s, const char* t) { BM_RoundTrip<our_pair>(s, t, "ours"); }},
  });
  register_rows({
      {"Stream100k/raw_nng_poly/", 1, [](State& s, const char* t) { BM_Stream<raw_stream>(s, t, "raw_poly", true); }},
      {"Stream100k/raw_nng_mono/", 1, [](State& s, const char* t) { BM_Stream<raw_stream>(s, t, "raw_mono", false); }},
      {"Stream100k/zk_pkt_ch_unpaced/", 1, [](State& s, const char* t) { BM_Stream<our_stream>(s, t, "ours_unpaced", 0); }},
      // One message per acknowledgement runs at the round-trip rate: 10,000 messages keep it short.
      {"Stream10k/zk_pkt_ch_window1/", 1,
       [](State& s, const char* t) { BM_Stream<our_stream>(s, t, "ours_window1", 1, 10000); }},
      {"Stream100k/zk_pkt_ch_window8/", 1, [](State& s, const char* t) { BM_Stream<our_stream>(s, t, "ours_window8", 8); }},
      {"Stream100k/zk_pkt_ch_mono/", 1, [](State& s, const char* t) { BM_Stream<our_stream>(s, t, "ours_mono", -1); }},
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Only failures on standard error while measuring.
  x_log_set_filter_level(ZK_LOG_ERROR);
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
