// The logger against what a user would write without it: spdlog's asynchronous logger (default
// queue of 8192 entries, blocking when full) with its file sink, the headline peer, and with its
// standard-error sink as a second row.
//
// Fairness: main() points file descriptor 2 at one regular file (ZK_LOG_BENCH_FILE, default
// /dev/shm/zk_log_bench.out, or /tmp when there is no /dev/shm, opened with O_APPEND) before any
// benchmark runs, so every logger writes to the same file; spdlog's file sink opens it by name.
// After every run each logger has written everything it still held, the lines in the file are
// counted and checked (whole lines, the number logged less the number the logger said it dropped,
// and for ours each thread's order), and the file is emptied. A mismatch, or an x_log_flush that
// fails, makes the program exit with status 1. The log control file is switched off
// (ZK_LOG_CONTROL empty) before the first line, so nothing outside can change the level mid-run.
//
// (a) BM_a_*: a filtered-out entry against one clock_gettime(CLOCK_MONOTONIC).
// (b) BM_b_*: a passing entry with two integers; caller-side mean and p99 per call (one clock read
//     per call, the same overhead for both), 1 and 4 threads. Each thread first logs kWarmupCalls
//     untimed lines the same way and waits until its logger has written them, so neither logger is
//     timed while it still builds its storage or faults in fresh pages (spdlog's queue is
//     allocated whole when it is made, ours grows on use), and every run starts with an empty queue.
// (c) BM_c_*: lines per second end to end: N threads log their share, the run ends when the last
//     line is in the file.
// (d) BM_d_*: overload: 4 threads log flat out for ZK_LOG_BENCH_OVERLOAD_S seconds (default 3);
//     lines in the file per second until the logger has written all it kept, and the peak growth
//     of the process's resident memory (ours drops at its queue's limit, spdlog's callers block).
// Every throughput row reports the resident growth during its run (rss_growth_kib: peak sampled
// every 5 ms less the value before the run).
#include <benchmark/benchmark.h>

#include "bench_memory.h"
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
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
constexpr int kWarmupCalls = 50000;      // untimed, per thread, before each run of (b)
constexpr int kDrainLines = 400000;      // lines per run of (c), shared by the threads

int g_out_fd = -1;
std::string g_path;
bool g_failed = false;
// Lines logged in the current run (all threads).
std::atomic<unsigned long long> g_logged{0};
// Figures for the summary: name -> value.
std::map<std::string, double> g_fig;

void truncate_out() {
  struct stat st;
  if (fstat(g_out_fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(g_out_fd, 0) != 0) std::perror("ftruncate");
}

long rss_kib() { return zk_bench::resident_kib(); }

// Samples the resident size while a run goes on; growth() is the peak less the value at start.
class rss_sampler {
 public:
  rss_sampler() : start_(rss_kib()), peak_(start_), th_([this] {
    while (!stop_.load()) {
      const long r = rss_kib();
      if (r > peak_.load()) peak_.store(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  ~rss_sampler() { finish(); }
  long finish() {
    if (th_.joinable()) {
      stop_.store(true);
      th_.join();
      const long r = rss_kib();
      if (r > peak_.load()) peak_.store(r);
    }
    return peak_.load() - start_;
  }

 private:
  long start_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Counts and checks the lines in the file against what was logged: every line is whole (ends
// with the call's function and line), and the lines plus the dropped lines the logger told
// ("zk_log: <n> lines dropped") make the number logged. With per_thread_order, our lines
// ("T[bench<k>]" ... "value <i> and") must rise within each thread. Returns the lines written.
unsigned long long check_output(const char* what, unsigned long long logged, bool per_thread_order) {
  FILE* f = std::fopen(g_path.c_str(), "r");
  if (f == nullptr) {
    std::perror(g_path.c_str());
    g_failed = true;
    return 0;
  }
  unsigned long long lines = 0, broken = 0, dropped = 0, disorder = 0;
  std::map<int, long long> last;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, f)) > 0) {
    std::string_view l(buf, static_cast<size_t>(n));
    unsigned long long d = 0;
    if (l.compare(0, 8, "zk_log: ") == 0 && std::sscanf(buf, "zk_log: %llu lines dropped", &d) == 1) {
      dropped += d;
      continue;
    }
    if (l.compare(0, 6, "async ") == 0 || l.compare(0, 7, "zk_log:") == 0) continue;  // writer notices
    ++lines;
    if (l.size() < 11 || l.substr(l.size() - 11) != "bench (42)\n") {
      if (broken++ < 3) std::fprintf(stdout, "%s: not a whole line: %.*s", what, static_cast<int>(l.size()), buf);
      continue;
    }
    if (per_thread_order) {
      const size_t t = l.find("T[bench");
      const size_t v = l.find("] value ");
      if (t == std::string_view::npos || v == std::string_view::npos) {
        ++broken;
        continue;
      }
      const int k = std::atoi(buf + t + 7);
      const long long i = std::atoll(buf + v + 8);
      auto it = last.find(k);
      if (it != last.end() && i <= it->second) ++disorder;
      last[k] = i;
    }
  }
  std::free(buf);
  std::fclose(f);
  if (broken != 0 || disorder != 0 || lines + dropped != logged) {
    std::fprintf(stdout, "CHECK FAILED %s: logged %llu, in the file %llu (%llu not whole, %llu out of order), told dropped %llu\n",
                 what, logged, lines, broken, disorder, dropped);
    g_failed = true;
  }
  return lines;
}

void zk_flush_checked(const char* what) {
  if (!x_log_flush(60000)) {
    std::fprintf(stdout, "CHECK FAILED %s: x_log_flush timed out\n", what);
    g_failed = true;
  }
}

// The line both loggers write: "<date> <level>T[<thread>]  [<ms>] value <i> and <j>  bench (42)".
#if defined(ZK_HAVE_SPDLOG)
const char* const kSpdlogPattern = "%Y-%m-%d %H:%M:%S %-6!lT[%t]  [%E] %v  bench (42)";

std::shared_ptr<spdlog::logger> g_spd;  // read by the loggers' callers without the registry's lock
// For reference only: spdlog's buffered file sink on the same file (its stderr sink flushes each
// line, as standard error demands; this one leaves the writing to stdio's buffer).
std::shared_ptr<spdlog::logger> g_spd_file;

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

// After every run: nothing of this run may spill into the next one, what it wrote is checked,
// and the file stays small.
std::string g_run;  // the key of the run (b) that ends

void settle(const benchmark::State&) {
  zk_flush_checked(g_run.c_str());
#if defined(ZK_HAVE_SPDLOG)
  drain_spdlog();
#endif
  check_output(g_run.c_str(), g_logged.exchange(0), false);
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

template <typename Log, typename Drain>
void caller_side(benchmark::State& state, const char* key, Log log, Drain drain) {
  std::vector<uint32_t> ns;
  ns.reserve(kCallsPerThread);
  for (int w = 0; w < kWarmupCalls; ++w) log(w);
  g_logged.fetch_add(kWarmupCalls);
  drain();
  int i = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    log(i);
    const auto t1 = std::chrono::steady_clock::now();
    ns.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    t0 = t1;
    ++i;
  }
  g_logged.fetch_add(static_cast<unsigned long long>(i));
  report(state, ns);
  if (state.thread_index() == 0) {
    g_run = std::string(key) + "/" + std::to_string(state.threads());
    g_fig[g_run] = state.counters["mean_ns"];
  }
}

void BM_b_zk_passing(benchmark::State& state) {
  caller_side(
      state, "BM_b_zk_passing", [](int i) { x_log_entry(ZK_LOG_NOTICE, "bench", 42, "value %d and %d", i, i + 1); },
      [] { zk_flush_checked("BM_b_zk_passing warm-up"); });
}
BENCHMARK(BM_b_zk_passing)->Iterations(kCallsPerThread)->Threads(1)->Threads(4)->Teardown(settle)->UseRealTime();

#if defined(ZK_HAVE_SPDLOG)
void BM_b_spdlog_passing(benchmark::State& state) {
  spdlog::logger* lg = g_spd.get();
  caller_side(state, "BM_b_spdlog_passing", [lg](int i) { lg->info("value {} and {}", i, i + 1); }, drain_spdlog);
}
BENCHMARK(BM_b_spdlog_passing)->Iterations(kCallsPerThread)->Threads(1)->Threads(4)->Teardown(settle)->UseRealTime();

void BM_b_spdlog_filesink_passing(benchmark::State& state) {
  spdlog::logger* lg = g_spd_file.get();
  caller_side(state, "BM_b_spdlog_filesink_passing", [lg](int i) { lg->info("value {} and {}", i, i + 1); },
              drain_spdlog);
}
BENCHMARK(BM_b_spdlog_filesink_passing)
    ->Iterations(kCallsPerThread)
    ->Threads(1)
    ->Threads(4)
    ->Teardown(settle)
    ->UseRealTime();
#endif

// ---- (c) lines per second into the file, end to end ----

void name_thread(int t) {
  char name[16];
  std::snprintf(name, sizeof name, "bench%d", t);
  pthread_setname_np(pthread_self(), name);
}

template <typename Log, typename Drain>
void drain_rate(benchmark::State& state, const char* key, bool ours, Log log, Drain drain) {
  const int threads = static_cast<int>(state.range(0));
  const int per_thread = kDrainLines / threads;
  long growth = 0;
  unsigned long long written = 0;
  double secs = 0;
  for (auto _ : state) {
    rss_sampler rss;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&log, per_thread, t] {
        name_thread(t);
        for (int i = 0; i < per_thread; ++i) log(i);
      });
    }
    for (auto& t : ts) t.join();
    drain();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    growth = std::max(growth, rss.finish());
    state.PauseTiming();
    written += check_output(key, static_cast<unsigned long long>(per_thread) * threads, ours);
    truncate_out();
    state.ResumeTiming();
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(written) / secs);
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
  const std::string k = std::string(key) + "/" + std::to_string(threads);
  g_fig[k] = static_cast<double>(written) / secs;
  g_fig[k + "/rss"] = static_cast<double>(growth);
}

void BM_c_zk_drain(benchmark::State& state) {
  drain_rate(
      state, "c_zk", true, [](int i) { x_log_entry(ZK_LOG_NOTICE, "bench", 42, "value %d and %d", i, i + 1); },
      [] { zk_flush_checked("c_zk"); });
}
BENCHMARK(BM_c_zk_drain)->Arg(1)->Arg(4)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

#if defined(ZK_HAVE_SPDLOG)
void BM_c_spdlog_drain(benchmark::State& state) {
  // The logger's thread pool is rebuilt per run: destroying it writes every queued entry and
  // joins its thread, which is the only exact "everything is in the file" spdlog offers.
  drain_rate(
      state, "c_spdlog_stderr", false, [](int i) { g_spd->info("value {} and {}", i, i + 1); },
      [] {
        spdlog::shutdown();
        make_spdlog();
      });
}
BENCHMARK(BM_c_spdlog_drain)->Arg(1)->Arg(4)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_c_spdlog_filesink_drain(benchmark::State& state) {
  drain_rate(
      state, "c_spdlog_file", false, [](int i) { g_spd_file->info("value {} and {}", i, i + 1); },
      [] {
        spdlog::shutdown();
        make_spdlog();
      });
}
BENCHMARK(BM_c_spdlog_filesink_drain)->Arg(1)->Arg(4)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

// ---- (d) overload: 4 threads flat out ----

double overload_seconds() {
  const char* e = std::getenv("ZK_LOG_BENCH_OVERLOAD_S");
  const double v = e != nullptr ? std::atof(e) : 3.0;
  return v > 0 ? v : 3.0;
}

template <typename Log, typename Drain>
void overload(benchmark::State& state, const char* key, bool ours, Log log, Drain drain) {
  constexpr int kThreads = 4;
  for (auto _ : state) {
    rss_sampler rss;
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> logged{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        name_thread(t);
        int i = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 64; ++k) log(i++);
        }
        logged.fetch_add(static_cast<unsigned long long>(i));
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(overload_seconds()));
    stop.store(true);
    for (auto& t : ts) t.join();
    drain();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long growth = rss.finish();
    state.PauseTiming();
    const unsigned long long written = check_output(key, logged.load(), ours);
    truncate_out();
    state.ResumeTiming();
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(written) / secs);
    state.counters["logged"] = static_cast<double>(logged.load());
    state.counters["rss_growth_kib"] = static_cast<double>(growth);
    g_fig[key] = static_cast<double>(written) / secs;
    g_fig[std::string(key) + "/rss"] = static_cast<double>(growth);
  }
}

void BM_d_zk_overload(benchmark::State& state) {
  overload(
      state, "d_zk", true, [](int i) { x_log_entry(ZK_LOG_NOTICE, "bench", 42, "value %d and %d", i, i + 1); },
      [] { zk_flush_checked("d_zk"); });
}
BENCHMARK(BM_d_zk_overload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

#if defined(ZK_HAVE_SPDLOG)
void BM_d_spdlog_filesink_overload(benchmark::State& state) {
  overload(
      state, "d_spdlog_file", false, [](int i) { g_spd_file->info("value {} and {}", i, i + 1); },
      [] {
        spdlog::shutdown();
        make_spdlog();
      });
}
BENCHMARK(BM_d_spdlog_filesink_overload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

void print_row(const char* what, const std::string& ours, const std::string& peer, bool higher_is_better,
               const char* target) {
  if (g_fig.count(ours) == 0 || g_fig.count(peer) == 0 || g_fig[peer] == 0) return;
  const double a = g_fig[ours], b = g_fig[peer];
  std::string rss;
  if (g_fig.count(ours + "/rss") != 0 && g_fig.count(peer + "/rss") != 0) {
    rss = std::to_string(static_cast<long>(g_fig[ours + "/rss"])) + " / " +
          std::to_string(static_cast<long>(g_fig[peer + "/rss"]));
  }
  std::printf("%-44s %12.0f %12.0f %7.2fx  %-9s %22s\n", what, a, b, a / b, target, rss.c_str());
  (void)higher_is_better;
}

}  // namespace

int main(int argc, char** argv) {
  // A private run: no control file may change the level while the benchmarks run.
  ::setenv("ZK_LOG_CONTROL", "", 1);
  benchmark::Initialize(&argc, argv);
  const char* path = std::getenv("ZK_LOG_BENCH_FILE");
  struct stat shm;
  if (path == nullptr) path = ::stat("/dev/shm", &shm) == 0 ? "/dev/shm/zk_log_bench.out" : "/tmp/zk_log_bench.out";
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
  zk_flush_checked("start");
  truncate_out();
  // The reporter's context text would land in the checked file: it goes to standard output.
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetErrorStream(&std::cout);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  zk_flush_checked("end");
#if defined(ZK_HAVE_SPDLOG)
  spdlog::shutdown();
  g_spd.reset();
  g_spd_file.reset();
#endif
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  benchmark::Shutdown();

  std::printf("\n%-44s %12s %12s %8s  %-9s %22s\n", "", "zk", "spdlog", "ratio", "target", "RSS growth KiB zk/peer");
  print_row("(b) caller mean ns, 1 thread, vs file sink", "BM_b_zk_passing/1", "BM_b_spdlog_filesink_passing/1", false,
            "<= 0.5x");
  print_row("(b) caller mean ns, 4 threads, vs file sink", "BM_b_zk_passing/4", "BM_b_spdlog_filesink_passing/4",
            false, "<= 0.05x");
  print_row("(b) caller mean ns, 1 thread, vs stderr sink", "BM_b_zk_passing/1", "BM_b_spdlog_passing/1", false, "");
  print_row("(b) caller mean ns, 4 threads, vs stderr sink", "BM_b_zk_passing/4", "BM_b_spdlog_passing/4", false, "");
  print_row("(c) lines/s, 1 thread, vs file sink", "c_zk/1", "c_spdlog_file/1", true, ">= 1.0x");
  print_row("(c) lines/s, 4 threads, vs file sink", "c_zk/4", "c_spdlog_file/4", true, ">= 1.0x");
  print_row("(c) lines/s, 1 thread, vs stderr sink", "c_zk/1", "c_spdlog_stderr/1", true, "");
  print_row("(c) lines/s, 4 threads, vs stderr sink", "c_zk/4", "c_spdlog_stderr/4", true, "");
  print_row("(d) overload lines/s, 4 threads, file sink", "d_zk", "d_spdlog_file", true, ">= 1.0x");
  std::printf("%s\n", g_failed ? "OUTPUT CHECKS FAILED" : "all output checks passed");
  return g_failed ? 1 : 0;
}
