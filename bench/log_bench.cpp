// The logger against what a user would write without it: spdlog's asynchronous logger (default
// queue of 8192 entries, blocking when full) writing the same line to standard error.
//
// Fairness: main() points file descriptor 2 at one regular file (ZK_LOG_BENCH_FILE, default
// /tmp/zk_log_bench.out, opened with O_APPEND) before any benchmark runs, so both loggers write to
// the same kind of destination through the same descriptor; the file is emptied after every run,
// and each run first waits until both loggers have written everything still queued.
//
// (a) BM_a_*: a filtered-out entry against one clock_gettime(CLOCK_MONOTONIC).
// (b) BM_b_*: a passing entry with two integers; caller-side mean and p99 per call (one clock read
//     per call, the same overhead for both), 1 and 4 threads.
// (c) BM_c_*: lines per second end to end: N threads log their share, the run ends when the last
//     line is in the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <zk/log/zk_log.h>

#if defined(ZK_HAVE_SPDLOG)
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#endif

namespace {

constexpr int kCallsPerThread = 200000;  // bounds the backlog an unbounded queue can build
constexpr int kDrainLines = 400000;      // lines per run of (c), shared by the threads

int g_out_fd = -1;

void truncate_out() {
  struct stat st;
  if (fstat(g_out_fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(g_out_fd, 0) != 0) std::perror("ftruncate");
}

// The line both loggers write: "<date> <level>T[<thread>]  [<ms>] value <i> and <j>  bench (42)".
#if defined(ZK_HAVE_SPDLOG)
const char* const kSpdlogPattern = "%Y-%m-%d %H:%M:%S %-6!lT[%t]  [%E] %v  bench (42)";

std::shared_ptr<spdlog::logger> g_spd;  // read by the loggers' callers without the registry's lock
// For reference only: spdlog's buffered file sink on the same file (its stderr sink flushes each
// line, as standard error demands; this one leaves the writing to stdio's buffer).
std::shared_ptr<spdlog::logger> g_spd_file;
std::string g_path;

void make_spdlog() {
  g_spd = spdlog::stderr_logger_mt<spdlog::async_factory>("bench");
  g_spd->set_pattern(kSpdlogPattern);
  g_spd->set_level(spdlog::level::info);
  g_spd_file = spdlog::basic_logger_mt<spdlog::async_factory>("bench_file", g_path);
  g_spd_file->set_pattern(kSpdlogPattern);
  g_spd_file->set_level(spdlog::level::info);
}

void drain_spdlog() {
  g_spd->flush();
  g_spd_file->flush();
  auto tp = spdlog::thread_pool();
  for (int i = 0; i < 30000 && tp && tp->queue_size() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the last dequeued entry is written
}
#endif

// After every run: nothing of this run may spill into the next one, and the file stays small.
void settle(const benchmark::State&) {
  x_log_flush(30000);
#if defined(ZK_HAVE_SPDLOG)
  drain_spdlog();
#endif
  truncate_out();
}

// Mean and 99th percentile of the calls one thread made, in nanoseconds.
void report(benchmark::State& state, std::vector<uint32_t>& ns) {
  if (ns.empty()) return;
  double sum = 0;
  for (uint32_t v : ns) sum += v;
  const size_t k = ns.size() * 99 / 100;
  std::nth_element(ns.begin(), ns.begin() + static_cast<long>(k), ns.end());
  state.counters["mean_ns"] = benchmark::Counter(sum / static_cast<double>(ns.size()), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(ns[k], benchmark::Counter::kAvgThreads);
}

// ---- (a) filtered-out entry against one monotonic clock read ----

void BM_a_clock_monotonic(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_a_clock_monotonic);

void BM_a_zk_filtered(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    x_log_entry(ZK_LOG_DEBUG, "bench", 42, "value %d and %d", i, i + 1);
    ++i;
  }
}
BENCHMARK(BM_a_zk_filtered);

#if defined(ZK_HAVE_SPDLOG)
void BM_a_spdlog_filtered(benchmark::State& state) {
  spdlog::logger* lg = g_spd.get();
  int i = 0;
  for (auto _ : state) {
    lg->debug("value {} and {}", i, i + 1);
    ++i;
  }
}
BENCHMARK(BM_a_spdlog_filtered);
#endif

// ---- (b) passing entry, caller side ----

template <typename Log>
void caller_side(benchmark::State& state, Log log) {
  std::vector<uint32_t> ns;
  ns.reserve(kCallsPerThread);
  int i = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    log(i);
    const auto t1 = std::chrono::steady_clock::now();
    ns.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    t0 = t1;
    ++i;
  }
  report(state, ns);
}

void BM_b_zk_passing(benchmark::State& state) {
  caller_side(state, [](int i) { x_log_entry(ZK_LOG_NOTICE, "bench", 42, "value %d and %d", i, i + 1); });
}
BENCHMARK(BM_b_zk_passing)->Iterations(kCallsPerThread)->Threads(1)->Threads(4)->Teardown(settle)->UseRealTime();

#if defined(ZK_HAVE_SPDLOG)
void BM_b_spdlog_passing(benchmark::State& state) {
  spdlog::logger* lg = g_spd.get();
  caller_side(state, [lg](int i) { lg->info("value {} and {}", i, i + 1); });
}
BENCHMARK(BM_b_spdlog_passing)->Iterations(kCallsPerThread)->Threads(1)->Threads(4)->Teardown(settle)->UseRealTime();

void BM_b_spdlog_filesink_passing(benchmark::State& state) {
  spdlog::logger* lg = g_spd_file.get();
  caller_side(state, [lg](int i) { lg->info("value {} and {}", i, i + 1); });
}
BENCHMARK(BM_b_spdlog_filesink_passing)
    ->Iterations(kCallsPerThread)
    ->Threads(1)
    ->Threads(4)
    ->Teardown(settle)
    ->UseRealTime();
#endif

// ---- (c) lines per second into the file, end to end ----

template <typename Log, typename Drain>
void drain_rate(benchmark::State& state, Log log, Drain drain) {
  const int threads = static_cast<int>(state.range(0));
  const int per_thread = kDrainLines / threads;
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&log, per_thread] {
        for (int i = 0; i < per_thread; ++i) log(i);
      });
    }
    for (auto& t : ts) t.join();
    drain();
    state.PauseTiming();
    truncate_out();
    state.ResumeTiming();
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(per_thread) * threads, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_c_zk_drain(benchmark::State& state) {
  drain_rate(
      state, [](int i) { x_log_entry(ZK_LOG_NOTICE, "bench", 42, "value %d and %d", i, i + 1); },
      [] { x_log_flush(60000); });
}
BENCHMARK(BM_c_zk_drain)->Arg(1)->Arg(4)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

#if defined(ZK_HAVE_SPDLOG)
void BM_c_spdlog_drain(benchmark::State& state) {
  // The logger's thread pool is rebuilt per run: destroying it writes every queued entry and
  // joins its thread, which is the only exact "everything is in the file" spdlog offers.
  drain_rate(
      state, [](int i) { g_spd->info("value {} and {}", i, i + 1); },
      [] {
        spdlog::shutdown();
        make_spdlog();
      });
}
BENCHMARK(BM_c_spdlog_drain)->Arg(1)->Arg(4)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* path = std::getenv("ZK_LOG_BENCH_FILE");
  if (path == nullptr) path = "/tmp/zk_log_bench.out";
  g_path = path;
  g_out_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (g_out_fd < 0) {
    std::perror(path);
    return 1;
  }
  const int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(g_out_fd, STDERR_FILENO);
#if defined(ZK_HAVE_SPDLOG)
  make_spdlog();
#endif
  x_log_entry(ZK_LOG_NOTICE, "main", __LINE__, "writer started");  // its notice is not in a run
  benchmark::RunSpecifiedBenchmarks();
  x_log_flush(30000);
#if defined(ZK_HAVE_SPDLOG)
  spdlog::shutdown();
  g_spd.reset();
  g_spd_file.reset();
#endif
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  benchmark::Shutdown();
  return 0;
}
