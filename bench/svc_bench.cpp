// Descriptor service against what a user would write without it, side by side in one run. The
// headline is the single registration round trip: FdAdd posted from a caller thread until the
// service has applied it (seen by its first callback, which posts the FdDel), against the same
// round trip through the cheapest hand-off to a loop thread a user would write (a locked queue
// and an eventfd wake-up). Also:
//  - the same round trip with a burst of 32 registrations, and against the same hand-written loop
//    woken through a local datagram socket pair instead, and epoll_ctl add and delete on the
//    calling thread (no hand-off at all), for scale;
//  - readiness dispatch on 1 and 32 always-readable pipes: the service's thread against a plain
//    epoll loop thread, both calling a function per ready descriptor.
// Every caller waits for its loop by blocking on an eventfd (no busy waiting), the same waiter on
// both sides, so the figures are round trips of two sleeping threads, as in an application. Each
// benchmark checks what it produced (every round trip applied once, the delete in effect before
// the next add, dispatches counted) and fails the run otherwise. Ratios and the peak resident
// size follow the table.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zk/asio/svc/zk_fd_epoll_svc.h>
#include <zk/log/zk_log.h>

using zk::asio::zk_fd_epoll_svc;

namespace {

// One loop thread wakes one waiting caller: the caller sleeps in read() on a blocking eventfd.
class waiter {
 public:
  waiter() : m_fd(::eventfd(0, EFD_CLOEXEC)) {
    if (m_fd < 0) std::abort();
  }
  ~waiter() { ::close(m_fd); }
  waiter(const waiter&) = delete;
  waiter& operator=(const waiter&) = delete;
  void post() {
    const uint64_t one = 1;
    (void)!::write(m_fd, &one, sizeof one);
  }
  void wait() {
    uint64_t v;
    while (::read(m_fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) {
    }
  }

 private:
  int m_fd;
};

// Dispatch counting: the loop wakes the caller once the count has reached the caller's goal.
struct dispatch_goal {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> target{0};
  std::atomic<bool> armed{false};
  waiter done;

  // Caller: waits until n more dispatches happened.
  void await(uint64_t n) {
    target.store(count.load() + n);
    armed.store(true);
    done.wait();
  }
  void dispatched() {
    const uint64_t c = count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (c >= target.load(std::memory_order_relaxed) && armed.load(std::memory_order_relaxed) && armed.exchange(false)) {
      done.post();
    }
  }
};

int count_cb(const void* ctx, int, int events) {
  if (events != 0) static_cast<dispatch_goal*>(const_cast<void*>(ctx))->dispatched();
  return 0;
}

struct pipes {
  std::vector<int> rd, wr;
  explicit pipes(int n) {
    for (int i = 0; i < n; ++i) {
      int p[2];
      if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
      // One byte that nobody reads: the descriptor stays readable.
      if (::write(p[1], "x", 1) != 1) std::abort();
      rd.push_back(p[0]);
      wr.push_back(p[1]);
    }
  }
  ~pipes() {
    for (int fd : rd) ::close(fd);
    for (int fd : wr) ::close(fd);
  }
};

constexpr uint64_t kDispatchBatch = 4096;

void run_dispatch(benchmark::State& state, dispatch_goal& goal) {
  goal.await(kDispatchBatch);  // warm
  const uint64_t start = goal.count.load();
  for (auto _ : state) goal.await(kDispatchBatch);
  const uint64_t counted = goal.count.load() - start;
  if (counted < static_cast<uint64_t>(state.iterations()) * kDispatchBatch) {
    state.SkipWithError("fewer dispatches than waited for");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDispatchBatch));
}

void BM_Dispatch_Service(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  pipes p(n);
  dispatch_goal goal;
  zk_fd_epoll_svc svc(false);
  for (int fd : p.rd) svc.FdAdd(fd, EPOLLIN, &goal, count_cb, 0);
  svc.Start();
  run_dispatch(state, goal);
}

// The loop a user would write: one epoll set, a function pointer and context per descriptor.
struct plain_entry {
  int (*cb)(const void*, int, int);
  const void* ctx;
  int fd;
};

void BM_Dispatch_PlainEpoll(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  pipes p(n);
  dispatch_goal goal;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<plain_entry> entries(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    entries[static_cast<size_t>(i)] = plain_entry{count_cb, &goal, p.rd[static_cast<size_t>(i)]};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &entries[static_cast<size_t>(i)];
    ::epoll_ctl(ep, EPOLL_CTL_ADD, p.rd[static_cast<size_t>(i)], &ev);
  }
  std::atomic<bool> quit{false};
  std::thread loop([&] {
    epoll_event evs[32];
    while (!quit.load(std::memory_order_relaxed)) {
      const int k = ::epoll_wait(ep, evs, 32, 1000);
      for (int i = 0; i < k; ++i) {
        auto* e = static_cast<plain_entry*>(evs[i].data.ptr);
        e->cb(e->ctx, e->fd, static_cast<int>(evs[i].events));
      }
    }
  });
  run_dispatch(state, goal);
  quit.store(true);
  loop.join();
  ::close(ep);
}

// The marker of a registration round trip: readable from the start, so its first callback
// announces that the add was applied.
struct round_trip {
  zk_fd_epoll_svc* svc = nullptr;
  std::atomic<bool> seen{false};
  std::atomic<uint64_t> applied{0};  // first calls, one per round trip
  std::atomic<uint64_t> late{0};     // calls after the delete was posted: the delete did not hold
  waiter done;

  void start() { seen.store(false, std::memory_order_relaxed); }
  // Loop side, at a call for the marker; true at the first call of this round trip.
  bool first_call() {
    if (seen.load(std::memory_order_relaxed)) {
      late.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    seen.store(true, std::memory_order_relaxed);
    applied.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void check(benchmark::State& state, int burst) const {
    if (applied.load() != static_cast<uint64_t>(state.iterations()) || late.load() != 0) {
      state.SkipWithError("round trips lost, repeated or not deleted");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * burst);
  }
};

// First call after the add was applied: post the delete (applied before the next wait) and report.
int applied_cb(const void* ctx, int fd, int events) {
  auto* rt = static_cast<round_trip*>(const_cast<void*>(ctx));
  if (events == 0 || !rt->first_call()) return 0;
  rt->svc->FdDel(fd);
  rt->done.post();
  return 0;
}

int quiet_cb(const void*, int, int) { return 0; }

void BM_Register_Service(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  auto owner = std::make_unique<zk_fd_epoll_svc>(false);
  zk_fd_epoll_svc& svc = *owner;
  svc.Start();
  const int marker = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  std::vector<int> quiet;
  for (int i = 1; i < burst; ++i) quiet.push_back(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  round_trip rt;
  rt.svc = &svc;
  for (auto _ : state) {
    rt.start();
    for (int fd : quiet) {
      svc.FdAdd(fd, EPOLLIN, nullptr, quiet_cb, 0);
      svc.FdDel(fd);
    }
    svc.FdAdd(marker, EPOLLIN, &rt, applied_cb, 0);
    rt.done.wait();
  }
  owner.reset();  // joins: the last delete has been applied or dropped
  rt.check(state, burst);
  for (int fd : quiet) ::close(fd);
  ::close(marker);
}

void BM_Register_DirectEpollCtl(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  for (int i = 0; i < burst; ++i) fds.push_back(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  int failed = 0;
  for (auto _ : state) {
    for (int fd : fds) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      failed += ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0;
      failed += ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr) != 0;
    }
  }
  if (failed != 0) state.SkipWithError("epoll_ctl failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * burst);
  for (int fd : fds) ::close(fd);
  ::close(ep);
}

// A loop thread that takes registrations from a locked queue, woken by an eventfd or, to show
// what the wake-up through a local datagram socket costs by itself, by one datagram.
struct queue_loop {
  const bool dgram;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int wake = -1;
  int wake_tx = -1;
  std::mutex mu;
  std::vector<int> adds;  // descriptors to add; each but the marker is deleted again at once
  std::atomic<bool> quit{false};
  round_trip* rt = nullptr;
  int marker = -1;
  std::thread th;

  queue_loop(bool use_dgram, round_trip* r, int m) : dgram(use_dgram), rt(r), marker(m) {
    if (dgram) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
      wake = sv[0];
      wake_tx = sv[1];
    } else {
      wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
    th = std::thread([this] { run(); });
  }
  ~queue_loop() {
    quit.store(true);
    post(-1);
    th.join();
    ::close(wake);
    if (wake_tx >= 0) ::close(wake_tx);
    ::close(ep);
  }
  void post(int fd) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (fd >= 0) adds.push_back(fd);
    }
    const uint64_t one = 1;
    if (dgram) {
      (void)!::send(wake_tx, &one, sizeof one, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      (void)!::write(wake, &one, sizeof one);
    }
  }
  void run() {
    epoll_event evs[32];
    std::vector<int> batch;
    while (!quit.load()) {
      const int k = ::epoll_wait(ep, evs, 32, 1000);
      for (int i = 0; i < k; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == wake) {
          uint64_t v;
          while (::read(wake, &v, sizeof v) > 0 && dgram) {
          }
          {
            std::lock_guard<std::mutex> lk(mu);
            batch.swap(adds);
          }
          for (int a : batch) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = a;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, a, &ev);
            if (a != marker) ::epoll_ctl(ep, EPOLL_CTL_DEL, a, nullptr);
          }
          batch.clear();
        } else if (fd == marker && rt->first_call()) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          rt->done.post();
        }
      }
    }
  }
};

void register_via_loop(benchmark::State& state, bool dgram) {
  const int burst = static_cast<int>(state.range(0));
  const int marker = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  std::vector<int> quiet;
  for (int i = 1; i < burst; ++i) quiet.push_back(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  round_trip rt;
  {
    queue_loop q(dgram, &rt, marker);
    for (auto _ : state) {
      rt.start();
      for (int fd : quiet) q.post(fd);
      q.post(marker);
      rt.done.wait();
    }
  }
  rt.check(state, burst);
  for (int fd : quiet) ::close(fd);
  ::close(marker);
}

void BM_Register_PlainLoopQueue(benchmark::State& state) { register_via_loop(state, false); }
void BM_Register_PlainLoopDgramWake(benchmark::State& state) { register_via_loop(state, true); }

BENCHMARK(BM_Register_Service)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_Register_PlainLoopQueue)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_Register_PlainLoopDgramWake)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_Register_DirectEpollCtl)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_Dispatch_Service)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_Dispatch_PlainEpoll)->Arg(1)->Arg(32)->UseRealTime();

// Keeps each run's rate so the ratios can be printed after the table.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark; a single run stands for itself.
    for (const auto& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      if (r.error_occurred) continue;
      const auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.run_name.str();
      if (median || medians.count(name) == 0) rate[name] = it->second.value;
      if (median) medians.insert(name);
    }
  }
  std::map<std::string, double> rate;
  std::set<std::string> medians;
};

std::string run_of(const char* bench, int arg) { return std::string(bench) + "/" + std::to_string(arg) + "/real_time"; }

// Time per item in microseconds, or a negative value when the run is missing.
double us_per_item(const ratio_reporter& rep, const std::string& run) {
  const auto it = rep.rate.find(run);
  return it == rep.rate.end() || it->second <= 0 ? -1.0 : 1e6 / it->second;
}

void print_time_ratio(const ratio_reporter& rep, const char* what, const std::string& ours, const std::string& peer) {
  const double a = us_per_item(rep, ours), b = us_per_item(rep, peer);
  if (a < 0 || b < 0) return;
  std::printf("%-52s service %9.2f us, peer %9.2f us per registration, service/peer = %.2fx\n", what, a, b, a / b);
}

void print_rate_ratio(const ratio_reporter& rep, const char* what, const std::string& ours, const std::string& peer) {
  const auto a = rep.rate.find(ours), b = rep.rate.find(peer);
  if (a == rep.rate.end() || b == rep.rate.end() || a->second <= 0 || b->second <= 0) return;
  std::printf("%-52s service %9.3f M/s, plain %9.3f M/s, service/plain = %.2fx\n", what, a->second / 1e6,
              b->second / 1e6, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n");
  const double headline = us_per_item(rep, run_of("BM_Register_Service", 1));
  const double peer = us_per_item(rep, run_of("BM_Register_PlainLoopQueue", 1));
  if (headline > 0 && peer > 0) {
    std::printf("HEADLINE single registration round trip: service %.2f us, hand-written loop %.2f us, ratio %.2fx\n\n",
                headline, peer, headline / peer);
  }
  print_time_ratio(rep, "round trip vs hand-written loop, burst of 32", run_of("BM_Register_Service", 32),
                   run_of("BM_Register_PlainLoopQueue", 32));
  print_time_ratio(rep, "round trip vs same loop woken by datagram, single", run_of("BM_Register_Service", 1),
                   run_of("BM_Register_PlainLoopDgramWake", 1));
  print_time_ratio(rep, "round trip vs same loop woken by datagram, 32", run_of("BM_Register_Service", 32),
                   run_of("BM_Register_PlainLoopDgramWake", 32));
  print_time_ratio(rep, "round trip vs epoll_ctl on the caller, single", run_of("BM_Register_Service", 1),
                   run_of("BM_Register_DirectEpollCtl", 1));
  print_time_ratio(rep, "round trip vs epoll_ctl on the caller, 32", run_of("BM_Register_Service", 32),
                   run_of("BM_Register_DirectEpollCtl", 32));
  print_rate_ratio(rep, "dispatch, 1 pipe", run_of("BM_Dispatch_Service", 1), run_of("BM_Dispatch_PlainEpoll", 1));
  print_rate_ratio(rep, "dispatch, 32 pipes", run_of("BM_Dispatch_Service", 32), run_of("BM_Dispatch_PlainEpoll", 32));
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) std::printf("peak resident size %ld KiB\n", ru.ru_maxrss);
  benchmark::Shutdown();
  return 0;
}
