// Executor costs against what a user would write with raw asio, side by side in one run:
//  (a) Invoke of a 280-byte message from 1 and 4 producer threads vs asio::post of the same closure
//      (a std::function plus the 280-byte record) onto a plain io_context thread;
//  (b) timer start-to-fire and start/stop vs an asio::steady_timer created for every start;
//  (c) 10,000 timers in flight on one executor, in repeated rounds, with the process's resident
//      memory after each round.
// The summary at the end prints ours, raw and the ratio (ours / raw as rates, >1 is faster), over
// all repetitions (--benchmark_repetitions=N evens out a busy machine).
#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <zk/log/zk_log.h>
#include <zk/osal/zk_executor.h>

using namespace zk::osal;

namespace {

using clock_type = std::chrono::steady_clock;

// Operations and seconds per benchmark name, summed over repetitions, for the closing summary.
std::map<std::string, std::pair<double, double>> g_totals;
std::map<std::string, std::string> g_notes;

void record_rate(const std::string& name, double ops, double seconds) {
  g_totals[name].first += ops;
  g_totals[name].second += seconds;
}

bool wait_for_count(const std::atomic<uint64_t>& c, uint64_t target) {
  const auto end = clock_type::now() + std::chrono::seconds(60);
  while (c.load(std::memory_order_acquire) < target) {
    if (clock_type::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

long rss_kib() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class bench_executor : public zk_executor {
 public:
  explicit bench_executor(const char* name) : zk_executor(name, false) {}
  bool OnThreadStart() override { return true; }
  void OnTimer(const void* id, void* user) override {
    if (m_on_timer) m_on_timer(id, user);
  }
  std::function<void(const void*, void*)> m_on_timer;  // set before Run
};

// A plain io_context with one thread running it, as a user would set it up.
struct raw_loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  std::thread th{[this] { io.run(); }};
  ~raw_loop() {
    work.reset();
    io.stop();
    th.join();
  }
};

struct running_executor {
  std::shared_ptr<bench_executor> e;
  explicit running_executor(std::function<void(const void*, void*)> on_timer = nullptr)
      : e(std::make_shared<bench_executor>("bench")) {
    e->m_on_timer = std::move(on_timer);
    e->Run();
  }
  ~running_executor() {
    e->Quit();
    e->Join();
  }
  // Runs f on the loop thread and waits for it.
  void sync(std::function<void()> f) {
    std::atomic<uint64_t> done{0};
    e->Invoke(
        [&](const zk_mq_msg&) {
          f();
          done.store(1, std::memory_order_release);
          return 0;
        },
        zk_mq_msg{});
    wait_for_count(done, 1);
  }
};

// ---- (a) posting a 280-byte message ----

constexpr int kPostsPerProducer = 50000;

template <typename PostFn>
void run_producers(benchmark::State& state, const std::string& name, PostFn post_one,
                   std::atomic<uint64_t>& consumed) {
  const int producers = static_cast<int>(state.range(0));
  uint64_t target = consumed.load();
  double seconds = 0;
  uint64_t total = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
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
    target += static_cast<uint64_t>(producers) * kPostsPerProducer;
    if (!wait_for_count(consumed, target)) {
      state.SkipWithError("consumer did not finish");
      break;
    }
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    total += static_cast<uint64_t>(producers) * kPostsPerProducer;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  record_rate(name + "/" + std::to_string(producers), static_cast<double>(total), seconds);
}

void BM_Invoke_zk(benchmark::State& state) {
  running_executor ex;
  std::atomic<uint64_t> consumed{0};
  const std::function<int(const zk_mq_msg_ex&)> fn = [&consumed](const zk_mq_msg_ex& m) {
    consumed.store(consumed.load(std::memory_order_relaxed) + 1 + (m.m_data[0] & 0), std::memory_order_release);
    return 0;
  };
  run_producers(state, "invoke_zk", [&](const zk_mq_msg_ex& m) { ex.e->Invoke(fn, m); }, consumed);
}

void BM_Post_raw(benchmark::State& state) {
  raw_loop loop;
  std::atomic<uint64_t> consumed{0};
  const std::function<int(const zk_mq_msg_ex&)> fn = [&consumed](const zk_mq_msg_ex& m) {
    consumed.store(consumed.load(std::memory_order_relaxed) + 1 + (m.m_data[0] & 0), std::memory_order_release);
    return 0;
  };
  run_producers(state, "post_raw", [&](const zk_mq_msg_ex& m) {
    asio::post(loop.io, [fn, m]() { fn(m); });
  }, consumed);
}

// ---- (b) timers: start to fire, start/stop ----

constexpr int kTimerBatch = 20000;

// Each fire starts the next 0 ms timer, so the measured rate is one start plus one expiry.
void BM_TimerFire_zk(benchmark::State& state) {
  std::atomic<uint64_t> fired{0};
  std::shared_ptr<bench_executor>* self = nullptr;
  running_executor ex([&](const void*, void*) {
    const uint64_t n = fired.load(std::memory_order_relaxed) + 1;
    fired.store(n, std::memory_order_release);
    if (n % kTimerBatch != 0) (*self)->StartTimer(nullptr, 0, false);
  });
  self = &ex.e;
  double seconds = 0;
  uint64_t total = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    ex.e->Invoke([&](const zk_mq_msg&) { return ex.e->StartTimer(nullptr, 0, false) ? 0 : -1; }, zk_mq_msg{});
    total += kTimerBatch;
    if (!wait_for_count(fired, total)) {
      state.SkipWithError("timers did not fire");
      break;
    }
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  record_rate("timer_fire_zk", static_cast<double>(total), seconds);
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
  double seconds = 0;
  uint64_t total = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    asio::post(loop.io, [&] { chain.start(); });
    total += kTimerBatch;
    if (!wait_for_count(fired, total)) {
      state.SkipWithError("timers did not fire");
      break;
    }
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  record_rate("timer_fire_raw", static_cast<double>(total), seconds);
}

// One batch on the loop thread: start a 1 s timer and stop it, kTimerBatch times; the batch ends
// when every cancelled wait has completed (the marker is queued behind all of them).
void BM_TimerStartStop_zk(benchmark::State& state) {
  running_executor ex;
  std::atomic<uint64_t> done{0};
  double seconds = 0;
  uint64_t total = 0, batches = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    ex.e->Invoke(
        [&](const zk_mq_msg&) {
          for (int i = 0; i < kTimerBatch; ++i) ex.e->StopTimer(ex.e->StartTimer(nullptr, 1000, false));
          // Runs after the stops; the cancelled completions they queued come before the marker.
          ex.e->Invoke(
              [&](const zk_mq_msg&) {
                ex.e->Invoke(
                    [&](const zk_mq_msg&) {
                      done.fetch_add(1, std::memory_order_release);
                      return 0;
                    },
                    zk_mq_msg{});
                return 0;
              },
              zk_mq_msg{});
          return 0;
        },
        zk_mq_msg{});
    ++batches;
    if (!wait_for_count(done, batches)) {
      state.SkipWithError("batch did not finish");
      break;
    }
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    total += kTimerBatch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  record_rate("timer_startstop_zk", static_cast<double>(total), seconds);
}

void BM_TimerStartStop_raw(benchmark::State& state) {
  raw_loop loop;
  std::atomic<uint64_t> done{0};
  double seconds = 0;
  uint64_t total = 0, batches = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    asio::post(loop.io, [&] {
      for (int i = 0; i < kTimerBatch; ++i) {
        auto t = std::make_unique<asio::steady_timer>(loop.io);
        t->expires_after(std::chrono::milliseconds(1000));
        t->async_wait([](const std::error_code&) {});
        t->cancel();
      }  // each timer is destroyed here, as a user without reuse would
      asio::post(loop.io, [&] { done.fetch_add(1, std::memory_order_release); });
    });
    ++batches;
    if (!wait_for_count(done, batches)) {
      state.SkipWithError("batch did not finish");
      break;
    }
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    total += kTimerBatch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  record_rate("timer_startstop_raw", static_cast<double>(total), seconds);
}

// ---- (c) 10,000 timers in flight ----

constexpr int kInFlight = 10000;

void BM_TimersInFlight_zk(benchmark::State& state) {
  std::atomic<uint64_t> fired{0};
  running_executor ex([&](const void*, void*) {
    fired.store(fired.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  });
  double seconds = 0;
  uint64_t total = 0;
  long rss_first = -1, rss_last = -1;
  int rounds = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    ex.e->Invoke(
        [&](const zk_mq_msg&) {
          for (int i = 0; i < kInFlight; ++i) ex.e->StartTimer(nullptr, static_cast<unsigned short>(1 + i % 20), false);
          return 0;
        },
        zk_mq_msg{});
    total += kInFlight;
    if (!wait_for_count(fired, total)) {
      state.SkipWithError("not all timers fired");
      break;
    }
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    ++rounds;
    state.PauseTiming();
    const long rss = rss_kib();
    if (rss_first < 0) rss_first = rss;
    rss_last = rss;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["rss_first_kib"] = static_cast<double>(rss_first);
  state.counters["rss_last_kib"] = static_cast<double>(rss_last);
  record_rate("inflight_zk", static_cast<double>(total), seconds);
  g_notes["inflight_zk"] = std::to_string(rounds) + " rounds, all " + std::to_string(fired.load()) +
                           " fired, RSS " + std::to_string(rss_first) + " -> " + std::to_string(rss_last) + " KiB";
}

void BM_TimersInFlight_raw(benchmark::State& state) {
  raw_loop loop;
  std::atomic<uint64_t> fired{0};
  double seconds = 0;
  uint64_t total = 0;
  long rss_first = -1, rss_last = -1;
  int rounds = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    asio::post(loop.io, [&] {
      for (int i = 0; i < kInFlight; ++i) {
        auto t = std::make_shared<asio::steady_timer>(loop.io);
        t->expires_after(std::chrono::milliseconds(1 + i % 20));
        t->async_wait([t, &fired](const std::error_code&) {
          fired.store(fired.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        });
      }
    });
    total += kInFlight;
    if (!wait_for_count(fired, total)) {
      state.SkipWithError("not all timers fired");
      break;
    }
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    ++rounds;
    state.PauseTiming();
    const long rss = rss_kib();
    if (rss_first < 0) rss_first = rss;
    rss_last = rss;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["rss_first_kib"] = static_cast<double>(rss_first);
  state.counters["rss_last_kib"] = static_cast<double>(rss_last);
  record_rate("inflight_raw", static_cast<double>(total), seconds);
  g_notes["inflight_raw"] = std::to_string(rounds) + " rounds, all " + std::to_string(fired.load()) +
                            " fired, RSS " + std::to_string(rss_first) + " -> " + std::to_string(rss_last) + " KiB";
}

BENCHMARK(BM_Invoke_zk)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Post_raw)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerFire_zk)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerFire_raw)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerStartStop_zk)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerStartStop_raw)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimersInFlight_zk)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimersInFlight_raw)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_pair(const char* what, const std::string& ours, const std::string& raw, const char* target) {
  if (g_totals.count(ours) == 0 || g_totals.count(raw) == 0) return;
  if (g_totals[ours].second <= 0 || g_totals[raw].second <= 0) return;
  const double a = g_totals[ours].first / g_totals[ours].second;
  const double b = g_totals[raw].first / g_totals[raw].second;
  std::printf("%-34s %14.0f %14.0f %8.2fx   %s\n", what, a, b, a / b, target);
}

}  // namespace

int main(int argc, char** argv) {
  // The timer stops log one ERROR line per late cancellation; keep them out of the measurement.
  x_log_set_filter_level(ZK_LOG_CRIT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-34s %14s %14s %9s   %s\n", "operations per second", "zk_executor", "raw asio", "ratio",
              "target");
  print_pair("(a) Invoke 280 B, 1 producer", "invoke_zk/1", "post_raw/1", ">= 0.8x");
  print_pair("(a) Invoke 280 B, 4 producers", "invoke_zk/4", "post_raw/4", ">= 0.8x");
  print_pair("(b) timer start to fire", "timer_fire_zk", "timer_fire_raw", ">= 1.0x");
  print_pair("(b) timer start/stop", "timer_startstop_zk", "timer_startstop_raw", ">= 1.0x");
  print_pair("(c) 10,000 timers in flight", "inflight_zk", "inflight_raw", "all fire, flat memory");
  for (const auto& n : g_notes) std::printf("%-14s %s\n", n.first.c_str(), n.second.c_str());
  return 0;
}
