// Executor costs against what a user would write with raw asio, side by side in one run:
//  (a) Invoke of a 280-byte message from 1 and 4 producer threads vs asio::post of the same closure
//      (a std::function plus the 280-byte record) onto a plain io_context thread;
//  (b) timer start-to-fire (a chain of 0 ms one-shots) and start/stop vs an asio::steady_timer
//      created for every start;
//  (c) 10,000 timers in flight on one executor, in repeated rounds: the growth of the process's
//      resident memory from the first round to the last (flat memory: about 0);
//  (d) idle: an executor with one repeating 1 s timer and the dead-lock watchdog enabled, against
//      an io_context thread with a 1 s steady_timer re-armed at every expiry: the context switches
//      (voluntary and involuntary, getrusage of the whole process) over a window of
//      ZK_EXEC_BENCH_IDLE_S seconds (default 10). The raw loop is measured first, before anything
//      of ours has run; the watchdog, once enabled, stays for the rest of the program.
// The program runs at the default log level, as a user's would (the timer stops log an ERROR line
// per late cancellation by design; send standard error where it costs nothing, e.g. /dev/null),
// with the log control file switched off (ZK_LOG_CONTROL empty) so nothing outside changes it.
// Every batch is timed by the wall clock and by the CPU clock of the loop thread, which a busy
// machine disturbs far less. The summary prints both rates with ours / raw (>1: we are faster),
// summed over all repetitions (--benchmark_repetitions=N).
#include <benchmark/benchmark.h>

#include "bench_memory.h"
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zk/log/zk_log.h>
#include <zk/osal/zk_executor.h>

using namespace zk::osal;

namespace {

using clock_type = std::chrono::steady_clock;

struct totals {
  double ops = 0;
  double wall_s = 0;
  double loop_cpu_s = 0;
};
std::map<std::string, totals> g_totals;
std::map<std::string, std::string> g_notes;
std::map<std::string, long> g_growth;

bool wait_for_count(const std::atomic<uint64_t>& c, uint64_t target) {
  const auto end = clock_type::now() + std::chrono::seconds(60);
  while (c.load(std::memory_order_acquire) < target) {
    if (clock_type::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

double cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long rss_kib() { return zk_bench::resident_kib(); }

class bench_executor : public zk_executor {
 public:
  explicit bench_executor(const char* name) : zk_executor(name, false) {}
  bool OnThreadStart() override { return true; }
  void OnTimer(const void* id, void* user) override {
    if (m_on_timer) m_on_timer(id, user);
  }
  std::function<void(const void*, void*)> m_on_timer;  // set before Run
};

// Asks the loop thread for its CPU clock through post_fn.
template <typename PostFn>
clockid_t loop_clock(PostFn post_fn) {
  auto id = std::make_shared<clockid_t>(CLOCK_MONOTONIC);
  std::atomic<uint64_t> done{0};
  post_fn([id, &done] {
    pthread_getcpuclockid(pthread_self(), id.get());
    done.store(1, std::memory_order_release);
  });
  wait_for_count(done, 1);
  return *id;
}

// A plain io_context with one thread running it, as a user would set it up.
struct raw_loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  std::thread th{[this] { io.run(); }};
  clockid_t cpu = loop_clock([this](std::function<void()> f) { asio::post(io, std::move(f)); });
  ~raw_loop() {
    work.reset();
    io.stop();
    th.join();
  }
};

struct running_executor {
  std::shared_ptr<bench_executor> e;
  clockid_t cpu;
  explicit running_executor(std::function<void(const void*, void*)> on_timer = nullptr)
      : e(std::make_shared<bench_executor>("bench")) {
    e->m_on_timer = std::move(on_timer);
    e->Run();
    cpu = loop_clock([this](std::function<void()> f) {
      e->Invoke(
          [f](const zk_mq_msg&) {
            f();
            return 0;
          },
          zk_mq_msg{});
    });
  }
  ~running_executor() {
    e->Quit();
    e->Join();
  }
};

// The shared measuring loop: each iteration calls kick() (which starts a batch, and may block
// while producing it) and waits until counter has grown by batch_count; ops_per_batch operations
// are credited to name.
template <typename Kick>
void measure(benchmark::State& state, const std::string& name, clockid_t loop_cpu, const std::atomic<uint64_t>& counter,
             uint64_t batch_count, uint64_t ops_per_batch, Kick kick, std::function<void()> after_batch = nullptr) {
  totals& t = g_totals[name];
  uint64_t target = counter.load();
  uint64_t ops = 0;
  for (auto _ : state) {
    const double c0 = cpu_seconds(loop_cpu);
    const auto t0 = clock_type::now();
    kick();
    target += batch_count;
    if (!wait_for_count(counter, target)) {
      state.SkipWithError("batch did not finish");
      break;
    }
    const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    t.loop_cpu_s += cpu_seconds(loop_cpu) - c0;
    state.SetIterationTime(wall);
    t.wall_s += wall;
    t.ops += static_cast<double>(ops_per_batch);
    ops += ops_per_batch;
    if (after_batch) after_batch();
  }
  state.SetItemsProcessed(static_cast<int64_t>(ops));
}

// ---- (a) posting a 280-byte message ----

constexpr int kPostsPerProducer = 50000;

std::function<int(const zk_mq_msg_ex&)> counting_fn(std::atomic<uint64_t>& consumed) {
  return [&consumed](const zk_mq_msg_ex& m) {
    // Single consumer: a plain increment published with release.
    consumed.store(consumed.load(std::memory_order_relaxed) + 1 + (m.m_data[0] & 0), std::memory_order_release);
    return 0;
  };
}

template <typename PostOne>
void produce(int producers, PostOne post_one) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      zk_mq_msg_ex msg{};
      msg.m_msg = static_cast<uint32_t>(p);
      for (int i = 0; i < kPostsPerProducer; ++i) {
        msg.m_wparam = static_cast<uint32_t>(i);
        post_one(msg);
      }
    });
  }
  for (auto& t : threads) t.join();
}

void BM_Invoke_zk(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  running_executor ex;
  std::atomic<uint64_t> consumed{0};
  const auto fn = counting_fn(consumed);
  const uint64_t n = static_cast<uint64_t>(producers) * kPostsPerProducer;
  measure(state, "invoke_zk/" + std::to_string(producers), ex.cpu, consumed, n, n,
          [&] { produce(producers, [&](const zk_mq_msg_ex& m) { ex.e->Invoke(fn, m); }); });
}

void BM_Post_raw(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  raw_loop loop;
  std::atomic<uint64_t> consumed{0};
  const auto fn = counting_fn(consumed);
  const uint64_t n = static_cast<uint64_t>(producers) * kPostsPerProducer;
  measure(state, "post_raw/" + std::to_string(producers), loop.cpu, consumed, n, n, [&] {
    produce(producers, [&](const zk_mq_msg_ex& m) { asio::post(loop.io, [fn, m]() { fn(m); }); });
  });
}

// ---- (b) timers: start to fire, start/stop ----

constexpr int kTimerBatch = 20000;

// Each fire starts the next 0 ms timer: one start plus one expiry per operation.
void BM_TimerFire_zk(benchmark::State& state) {
  std::atomic<uint64_t> fired{0};
  bench_executor* self = nullptr;
  running_executor ex([&](const void*, void*) {
    const uint64_t n = fired.load(std::memory_order_relaxed) + 1;
    fired.store(n, std::memory_order_release);
    if (n % kTimerBatch != 0) self->StartTimer(nullptr, 0, false);
  });
  self = ex.e.get();
  measure(state, "timer_fire_zk", ex.cpu, fired, kTimerBatch, kTimerBatch, [&] {
    ex.e->Invoke([&](const zk_mq_msg&) { return ex.e->StartTimer(nullptr, 0, false) ? 0 : -1; }, zk_mq_msg{});
  });
}

struct raw_chain {
  asio::io_context& io;
  std::atomic<uint64_t>& fired;
  void start() {
    auto t = std::make_shared<asio::steady_timer>(io);
    t->expires_after(std::chrono::milliseconds(0));
    t->async_wait([this, t](const std::error_code& ec) {
      if (ec) return;
      const uint64_t n = fired.load(std::memory_order_relaxed) + 1;
      fired.store(n, std::memory_order_release);
      if (n % kTimerBatch != 0) start();
    });
  }
};

void BM_TimerFire_raw(benchmark::State& state) {
  raw_loop loop;
  std::atomic<uint64_t> fired{0};
  raw_chain chain{loop.io, fired};
  measure(state, "timer_fire_raw", loop.cpu, fired, kTimerBatch, kTimerBatch,
          [&] { asio::post(loop.io, [&] { chain.start(); }); });
}

// One batch on the loop thread: start a 1 s timer and stop it, kTimerBatch times; the batch ends
// with a marker queued behind every late cancellation the stops produce.
void BM_TimerStartStop_zk(benchmark::State& state) {
  running_executor ex;
  std::atomic<uint64_t> done{0};
  auto marker = [&](const zk_mq_msg&) {
    done.fetch_add(1, std::memory_order_release);
    return 0;
  };
  measure(state, "timer_startstop_zk", ex.cpu, done, 1, kTimerBatch, [&] {
    ex.e->Invoke(
        [&](const zk_mq_msg&) {
          for (int i = 0; i < kTimerBatch; ++i) ex.e->StopTimer(ex.e->StartTimer(nullptr, 1000, false));
          // Runs after the stops, so the cancellations they queue come before the marker.
          ex.e->Invoke(
              [&](const zk_mq_msg&) {
                ex.e->Invoke(marker, zk_mq_msg{});
                return 0;
              },
              zk_mq_msg{});
          return 0;
        },
        zk_mq_msg{});
  });
}

void BM_TimerStartStop_raw(benchmark::State& state) {
  raw_loop loop;
  std::atomic<uint64_t> done{0};
  measure(state, "timer_startstop_raw", loop.cpu, done, 1, kTimerBatch, [&] {
    asio::post(loop.io, [&] {
      for (int i = 0; i < kTimerBatch; ++i) {
        auto t = std::make_unique<asio::steady_timer>(loop.io);
        t->expires_after(std::chrono::milliseconds(1000));
        t->async_wait([](const std::error_code&) {});
        t->cancel();
      }  // each timer is destroyed here, as a user without reuse would do
      asio::post(loop.io, [&] { done.fetch_add(1, std::memory_order_release); });
    });
  });
}

// ---- (c) 10,000 timers in flight ----

constexpr int kInFlight = 10000;

struct rss_track {
  long first = -1;
  long last = -1;
  int rounds = 0;
  void sample() {
    last = rss_kib();
    if (first < 0) first = last;
    ++rounds;
  }
  std::string note(uint64_t fired) const {
    return std::to_string(rounds) + " rounds, " + std::to_string(fired) + " fired, RSS after first round " +
           std::to_string(first) + " KiB, after last " + std::to_string(last) + " KiB, growth " +
           std::to_string(last - first) + " KiB";
  }
};

void BM_TimersInFlight_zk(benchmark::State& state) {
  std::atomic<uint64_t> fired{0};
  running_executor ex([&](const void*, void*) {
    fired.store(fired.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  });
  rss_track rss;
  measure(
      state, "inflight_zk", ex.cpu, fired, kInFlight, kInFlight,
      [&] {
        ex.e->Invoke(
            [&](const zk_mq_msg&) {
              for (int i = 0; i < kInFlight; ++i) ex.e->StartTimer(nullptr, static_cast<unsigned short>(1 + i % 20), false);
              return 0;
            },
            zk_mq_msg{});
      },
      [&] { rss.sample(); });
  state.counters["rss_growth_kib"] = static_cast<double>(rss.last - rss.first);
  g_growth["inflight_zk"] = rss.last - rss.first;
  g_notes["inflight_zk"] = rss.note(fired.load());
}

void BM_TimersInFlight_raw(benchmark::State& state) {
  raw_loop loop;
  std::atomic<uint64_t> fired{0};
  rss_track rss;
  measure(
      state, "inflight_raw", loop.cpu, fired, kInFlight, kInFlight,
      [&] {
        asio::post(loop.io, [&] {
          for (int i = 0; i < kInFlight; ++i) {
            auto t = std::make_shared<asio::steady_timer>(loop.io);
            t->expires_after(std::chrono::milliseconds(1 + i % 20));
            t->async_wait([t, &fired](const std::error_code&) {
              fired.store(fired.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            });
          }
        });
      },
      [&] { rss.sample(); });
  state.counters["rss_growth_kib"] = static_cast<double>(rss.last - rss.first);
  g_growth["inflight_raw"] = rss.last - rss.first;
  g_notes["inflight_raw"] = rss.note(fired.load());
}

BENCHMARK(BM_Invoke_zk)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Post_raw)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerFire_zk)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerFire_raw)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerStartStop_zk)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerStartStop_raw)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimersInFlight_zk)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimersInFlight_raw)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- (d) idle ----

long context_switches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

double idle_seconds() {
  const char* e = std::getenv("ZK_EXEC_BENCH_IDLE_S");
  const double v = e != nullptr ? std::atof(e) : 10.0;
  return v > 0 ? v : 10.0;
}

// Context switches of the whole process over the window, after a settling second.
long idle_window() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long c0 = context_switches();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds()));
  return context_switches() - c0;
}

struct raw_repeat {
  asio::steady_timer t;
  std::atomic<uint64_t> fired{0};
  explicit raw_repeat(asio::io_context& io) : t(io) {}
  void arm() {
    t.expires_after(std::chrono::seconds(1));
    t.async_wait([this](const std::error_code& ec) {
      if (ec) return;
      fired.fetch_add(1);
      arm();
    });
  }
};

long g_idle_raw = -1, g_idle_zk = -1;
uint64_t g_idle_raw_fired = 0, g_idle_zk_fired = 0;

void measure_idle() {
  {
    raw_loop loop;
    raw_repeat rep(loop.io);
    asio::post(loop.io, [&rep] { rep.arm(); });
    g_idle_raw = idle_window();
    g_idle_raw_fired = rep.fired.load();
    asio::post(loop.io, [&rep] { rep.t.cancel(); });
  }
  zk_executor::SetDeadLockDebugMode(true, DeadLockAbortMode{}, 60);
  std::atomic<uint64_t> fired{0};
  {
    running_executor ex([&fired](const void*, void*) { fired.fetch_add(1); });
    ex.e->Invoke([&](const zk_mq_msg&) { return ex.e->StartTimer(nullptr, 1000, true) != nullptr ? 0 : -1; },
                 zk_mq_msg{});
    g_idle_zk = idle_window();
    g_idle_zk_fired = fired.load();
  }
}

void print_pair(const char* what, const std::string& ours, const std::string& raw, const char* target) {
  if (g_totals.count(ours) == 0 || g_totals.count(raw) == 0) return;
  const totals& a = g_totals[ours];
  const totals& b = g_totals[raw];
  if (a.wall_s <= 0 || b.wall_s <= 0 || a.loop_cpu_s <= 0 || b.loop_cpu_s <= 0) return;
  const double wa = a.ops / a.wall_s, wb = b.ops / b.wall_s;
  const double ca = a.loop_cpu_s * 1e9 / a.ops, cb = b.loop_cpu_s * 1e9 / b.ops;
  std::printf("%-32s %11.0f %11.0f %6.2fx %10.0f %10.0f %6.2fx   %s\n", what, wa, wb, wa / wb, ca, cb, cb / ca,
              target);
}

}  // namespace

int main(int argc, char** argv) {
  // A private run: no control file may change the level while the benchmarks run.
  ::setenv("ZK_LOG_CONTROL", "", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // First, while nothing of ours has run yet (the watchdog stays once enabled).
  const bool idle = std::getenv("ZK_EXEC_BENCH_NO_IDLE") == nullptr;
  if (idle) measure_idle();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-32s %11s %11s %7s %10s %10s %7s   %s\n", "", "zk ops/s", "raw ops/s", "ratio", "zk ns/op",
              "raw ns/op", "ratio", "target");
  std::printf("%-32s %31s %30s\n", "", "(wall clock)", "(loop thread CPU)");
  print_pair("(a) Invoke 280 B, 1 producer", "invoke_zk/1", "post_raw/1", ">= 0.8x");
  print_pair("(a) Invoke 280 B, 4 producers", "invoke_zk/4", "post_raw/4", ">= 0.8x");
  print_pair("(b) timer start to fire", "timer_fire_zk", "timer_fire_raw", ">= 1.0x");
  print_pair("(b) timer start/stop", "timer_startstop_zk", "timer_startstop_raw", ">= 1.0x");
  print_pair("(c) 10,000 timers in flight", "inflight_zk", "inflight_raw", "all fire, flat memory");
  if (g_growth.count("inflight_zk") != 0 && g_growth.count("inflight_raw") != 0) {
    std::printf("%-32s %11ld %11ld %7s   (KiB, last round less first)\n", "(c) RSS growth across rounds",
                g_growth["inflight_zk"], g_growth["inflight_raw"], "");
  }
  if (idle && g_idle_raw > 0) {
    std::printf("%-32s %11ld %11ld %6.2fx   <= 2.0x (context switches in %.0f s; timer fired %llu / %llu)\n",
                "(d) idle, 1 s timer + watchdog", g_idle_zk, g_idle_raw,
                static_cast<double>(g_idle_zk) / static_cast<double>(g_idle_raw), idle_seconds(),
                static_cast<unsigned long long>(g_idle_zk_fired), static_cast<unsigned long long>(g_idle_raw_fired));
  }
  for (const auto& n : g_notes) std::printf("%-13s %s\n", n.first.c_str(), n.second.c_str());
  return 0;
}
