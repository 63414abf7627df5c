// Descriptor service against what a user would write without it, side by side in one run:
//  - readiness dispatch on 1 and 32 always-readable pipes: the service's thread against a plain
//    epoll loop thread, both calling a function per ready descriptor;
//  - registration round trip: FdAdd posted until applied (seen by its first callback, which posts
//    the FdDel) against epoll_ctl add and delete on the calling thread; once single, once a burst
//    of 32 registrations per round trip. For scale, also against the cheapest hand-off to a loop
//    thread a user would write (a locked queue and an eventfd wake-up), observed the same way, and
//    the same loop woken through a local datagram socket pair instead.
// Ratios are printed after the table (service / plain for rates, service / direct for times).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zk/asio/svc/zk_fd_epoll_svc.h>
#include <zk/log/zk_log.h>

using zk::asio::zk_fd_epoll_svc;

namespace {

std::atomic<uint64_t> g_dispatched{0};

int count_cb(const void*, int, int events) {
  if (events != 0) g_dispatched.fetch_add(1, std::memory_order_relaxed);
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

// Waits on this thread until the dispatch counter moved on by n.
void await_dispatches(uint64_t n) {
  const uint64_t target = g_dispatched.load(std::memory_order_relaxed) + n;
  while (g_dispatched.load(std::memory_order_relaxed) < target) {
  }
}

constexpr uint64_t kDispatchBatch = 4096;

void BM_Dispatch_Service(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  pipes p(n);
  zk_fd_epoll_svc svc(false);
  for (int fd : p.rd) svc.FdAdd(fd, EPOLLIN, nullptr, count_cb, 0);
  svc.Start();
  await_dispatches(kDispatchBatch);  // warm
  for (auto _ : state) await_dispatches(kDispatchBatch);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDispatchBatch));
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
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<plain_entry> entries(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    entries[static_cast<size_t>(i)] = plain_entry{count_cb, nullptr, p.rd[static_cast<size_t>(i)]};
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
  await_dispatches(kDispatchBatch);
  for (auto _ : state) await_dispatches(kDispatchBatch);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDispatchBatch));
  quit.store(true);
  loop.join();
  ::close(ep);
}

struct applied_flag {
  zk_fd_epoll_svc* svc;
  std::atomic<bool> seen{false};
};

// First call after the add was applied: post the delete (applied before the next wait) and report.
int applied_cb(const void* ctx, int fd, int events) {
  auto* f = static_cast<applied_flag*>(const_cast<void*>(ctx));
  if (events == 0 || f->seen.load(std::memory_order_relaxed)) return 0;
  f->svc->FdDel(fd);
  f->seen.store(true, std::memory_order_release);
  return 0;
}

int quiet_cb(const void*, int, int) { return 0; }

void BM_Register_Service(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  auto owner = std::make_unique<zk_fd_epoll_svc>(false);
  zk_fd_epoll_svc& svc = *owner;
  svc.Start();
  const int marker = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // readable: announces the add
  std::vector<int> quiet;
  for (int i = 1; i < burst; ++i) quiet.push_back(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  applied_flag f{&svc};
  for (auto _ : state) {
    f.seen.store(false, std::memory_order_relaxed);
    for (int fd : quiet) {
      svc.FdAdd(fd, EPOLLIN, nullptr, quiet_cb, 0);
      svc.FdDel(fd);
    }
    svc.FdAdd(marker, EPOLLIN, &f, applied_cb, 0);
    while (!f.seen.load(std::memory_order_acquire)) {
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * burst);
  owner.reset();  // the descriptors outlive the service (the last delete may still be in flight)
  for (int fd : quiet) ::close(fd);
  ::close(marker);
}

void BM_Register_DirectEpollCtl(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  for (int i = 0; i < burst; ++i) fds.push_back(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  for (auto _ : state) {
    for (int fd : fds) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    }
  }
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
  std::vector<int> adds;  // descriptors to add; each is deleted again at its first event
  std::atomic<bool> quit{false};
  std::atomic<bool> seen{false};
  int marker = -1;
  std::thread th;

  explicit queue_loop(bool use_dgram) : dgram(use_dgram) {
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
        } else if (fd == marker && !seen.load(std::memory_order_relaxed)) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          seen.store(true, std::memory_order_release);
        }
      }
    }
  }
};

void register_via_loop(benchmark::State& state, bool dgram) {
  const int burst = static_cast<int>(state.range(0));
  queue_loop q(dgram);
  q.marker = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  std::vector<int> quiet;
  for (int i = 1; i < burst; ++i) quiet.push_back(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  for (auto _ : state) {
    q.seen.store(false, std::memory_order_relaxed);
    for (int fd : quiet) q.post(fd);
    q.post(q.marker);
    while (!q.seen.load(std::memory_order_acquire)) {
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * burst);
  for (int fd : quiet) ::close(fd);
  ::close(q.marker);
}

void BM_Register_PlainLoopQueue(benchmark::State& state) { register_via_loop(state, false); }
void BM_Register_PlainLoopDgramWake(benchmark::State& state) { register_via_loop(state, true); }

BENCHMARK(BM_Dispatch_Service)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_Dispatch_PlainEpoll)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_Register_Service)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_Register_DirectEpollCtl)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_Register_PlainLoopQueue)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_Register_PlainLoopDgramWake)->Arg(1)->Arg(32)->UseRealTime();

// Keeps each run's time per item so the ratios can be printed after the table.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark; a single run stands for itself.
    for (const auto& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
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

void print_ratio(const ratio_reporter& rep, const char* what, const std::string& ours, const std::string& peer,
                 bool as_time) {
  const auto a = rep.rate.find(ours), b = rep.rate.find(peer);
  if (a == rep.rate.end() || b == rep.rate.end() || a->second <= 0 || b->second <= 0) return;
  if (as_time) {
    std::printf("%-50s service/peer time per registration = %.2fx\n", what, b->second / a->second);
  } else {
    std::printf("%-50s service/plain dispatch rate = %.2fx\n", what, a->second / b->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n");
  print_ratio(rep, "dispatch, 1 pipe", "BM_Dispatch_Service/1/real_time", "BM_Dispatch_PlainEpoll/1/real_time", false);
  print_ratio(rep, "dispatch, 32 pipes", "BM_Dispatch_Service/32/real_time", "BM_Dispatch_PlainEpoll/32/real_time",
              false);
  print_ratio(rep, "registration round trip, single", "BM_Register_Service/1/real_time",
              "BM_Register_DirectEpollCtl/1/real_time", true);
  print_ratio(rep, "registration round trip, burst of 32", "BM_Register_Service/32/real_time",
              "BM_Register_DirectEpollCtl/32/real_time", true);
  print_ratio(rep, "round trip vs hand-written loop, single", "BM_Register_Service/1/real_time",
              "BM_Register_PlainLoopQueue/1/real_time", true);
  print_ratio(rep, "round trip vs hand-written loop, burst of 32", "BM_Register_Service/32/real_time",
              "BM_Register_PlainLoopQueue/32/real_time", true);
  print_ratio(rep, "round trip vs same loop woken by datagram, single", "BM_Register_Service/1/real_time",
              "BM_Register_PlainLoopDgramWake/1/real_time", true);
  print_ratio(rep, "round trip vs same loop woken by datagram, 32", "BM_Register_Service/32/real_time",
              "BM_Register_PlainLoopDgramWake/32/real_time", true);
  benchmark::Shutdown();
  return 0;
}
