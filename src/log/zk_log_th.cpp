#include "zk/log/zk_log_th.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <concurrentqueue/concurrentqueue.h>

#include "zk/log/x_log_event.h"
#include "zk/log/zk_log.h"

namespace {
constexpr size_t kBatch = 500;

// Orders the queue operation before the sleeping-flag check on both sides. ThreadSanitizer does
// not model fences (and GCC refuses them there); a missed wake-up costs at most the writer's
// one-second timeout.
inline void full_fence() {
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}
}  // namespace

struct zk_log_th::zk_log_th_ctx {
  moodycamel::ConcurrentQueue<std::string> queue;
  // Set by the writer just before it blocks; a producer that clears it owes a wake-up.
  std::atomic<bool> sleeping{false};
  // Drains are numbered when they start; drains_done holds the number of the last one finished.
  std::atomic<unsigned long long> drains_started{0};
  std::atomic<unsigned long long> drains_done{0};
  std::atomic<int> flush_waiters{0};
  std::mutex flush_mu;
  std::condition_variable flush_cv;
  // Writers abandoned by earlier forks, kept reachable so leak checkers see no leak.
  std::shared_ptr<zk_log_th>* abandoned = nullptr;
};

std::shared_ptr<zk_log_th> s_spLogTh;

namespace {

// The producers' view of the writer: a plain pointer read without touching s_spLogTh, counts of
// producers inside log_trace (the destructor waits for them before the final drain; spread over
// cache lines so concurrent loggers do not contend on one word), and a flag that the writer is
// gone for good, after which lines go straight to standard error.
std::atomic<zk_log_th*> g_writer{nullptr};
std::atomic<bool> g_gone{false};
pthread_mutex_t g_create_mu = PTHREAD_MUTEX_INITIALIZER;
// Held by the destructor from the moment the writer is gone until its final drain is written, so
// a direct line never overtakes a queued line of the same thread.
pthread_mutex_t g_direct_mu = PTHREAD_MUTEX_INITIALIZER;
std::shared_ptr<zk_log_th>* g_abandoned = nullptr;

constexpr unsigned kShards = 16;
struct alignas(64) producer_shard {
  std::atomic<int> in_flight{0};
};
producer_shard g_shards[kShards];
std::atomic<unsigned> g_next_shard{0};
thread_local unsigned t_shard = 0;  // 1 + shard index once assigned

std::atomic<int>& my_in_flight() {
  if (t_shard == 0) t_shard = 1 + g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return g_shards[t_shard - 1].in_flight;
}

bool producers_in_flight() {
  for (auto& s : g_shards) {
    if (s.in_flight.load() != 0) return true;
  }
  return false;
}

void write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void write_direct(const std::string& line) {
  pthread_mutex_lock(&g_direct_mu);
  write_all(STDERR_FILENO, line.data(), line.size());
  pthread_mutex_unlock(&g_direct_mu);
}

// Writes the lines whole and in order with as few system calls as the kernel allows.
void write_lines(std::string* lines, size_t count) {
  iovec iov[kBatch];
  for (size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<char*>(lines[i].data());
    iov[i].iov_len = lines[i].size();
  }
  size_t first = 0;
  while (first < count) {
    const ssize_t n = ::writev(STDERR_FILENO, iov + first, static_cast<int>(count - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing to report to: standard error itself failed
    }
    size_t done = static_cast<size_t>(n);
    while (first < count && done >= iov[first].iov_len) {
      done -= iov[first].iov_len;
      ++first;
    }
    if (first < count && done > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
}

zk_log_th* create_writer() {
  pthread_mutex_lock(&g_create_mu);
  zk_log_th* w = g_writer.load(std::memory_order_acquire);
  std::shared_ptr<zk_log_th> failed;
  if (w == nullptr && !g_gone.load()) {
    try {
      auto sp = std::make_shared<zk_log_th>();
      sp->m_ctx->abandoned = g_abandoned;
      sp->openEventFd();
      sp->m_running = true;
      zk_log_th* raw = sp.get();
      try {
        sp->m_thread = std::make_shared<std::thread>([raw] { raw->DealLogThread(); });
      } catch (...) {
        sp->m_running = false;
        failed = std::move(sp);
        throw;
      }
      s_spLogTh = sp;
      g_writer.store(raw, std::memory_order_release);
      w = raw;
    } catch (const std::exception&) {
      // No thread or memory to be had: the caller writes its line directly, a later line tries
      // again. Logging must neither throw nor leave this mutex locked.
      w = nullptr;
    }
  }
  pthread_mutex_unlock(&g_create_mu);
  failed.reset();  // its destructor prints notices: not under the mutex
  return w;
}

void fork_prepare() { pthread_mutex_lock(&g_create_mu); }
void fork_parent() { pthread_mutex_unlock(&g_create_mu); }
// The child has no writer thread: abandon the parent's writer (its lines are the parent's to
// write) without running its destructor, and let the child's first line create its own.
void fork_child() {
  if (s_spLogTh) g_abandoned = new std::shared_ptr<zk_log_th>(std::move(s_spLogTh));
  s_spLogTh.reset();
  g_writer.store(nullptr);
  for (auto& s : g_shards) s.in_flight.store(0);
  pthread_mutex_unlock(&g_create_mu);  // taken by this thread in fork_prepare
  // Another thread may have held it at the fork (writer exiting); it does not exist here.
  pthread_mutex_init(&g_direct_mu, nullptr);
}

struct fork_guard_installer {
  fork_guard_installer() { pthread_atfork(fork_prepare, fork_parent, fork_child); }
} g_fork_guard;

}  // namespace

zk_log_th::zk_log_th() : m_ctx(new zk_log_th_ctx) {}

zk_log_th::~zk_log_th() {
  const bool current = g_writer.load() == this;
  bool stuck_producer = false;
  if (current) {
    pthread_mutex_lock(&g_direct_mu);
    g_gone.store(true);
    g_writer.store(nullptr);
    // Producers that already hold the pointer finish their enqueue before the final drain. The
    // wait is bounded: a thread cancelled inside log_trace must not hang the exit.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (producers_in_flight() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    stuck_producer = producers_in_flight();
  }
  std::shared_ptr<x_log_event> event = m_event;  // the thread releases m_event on its way out
  m_running = false;
  std::printf("zk_log:log th reset\n");
  std::fflush(stdout);
  if (event) event->Set();
  if (m_thread && m_thread->joinable()) {
    if (m_thread->get_id() == std::this_thread::get_id()) {
      m_thread->detach();
    } else {
      m_thread->join();
    }
  }
  if (current) pthread_mutex_unlock(&g_direct_mu);
  if (stuck_producer) (void)m_ctx.release();  // it may still touch the queue: leave it allocated
  m_thread.reset();
  event.reset();
  m_event.reset();
}

void zk_log_th::openEventFd() {
  m_event = std::shared_ptr<x_log_event>(new x_log_event, [](x_log_event* e) {
    delete e;
    std::printf("zk_log:eventfd reset\n");
    std::fflush(stdout);
  });
  if (m_event->Open()) {
    m_eventFd = m_event->m_fd;
    std::printf("async zk_log:FD:%d\n", m_eventFd);
  } else {
    std::printf("zk_log:!!!Creat Eventfd failed,fail channel\n");
  }
  std::fflush(stdout);
}

void zk_log_th::DealLog(bool force) {
  if (!force && !m_running) return;
  zk_log_th_ctx& ctx = *m_ctx;
  const unsigned long long id = ctx.drains_started.fetch_add(1) + 1;
  std::string lines[kBatch];
  for (;;) {
    const size_t n = ctx.queue.try_dequeue_bulk(lines, kBatch);
    if (n == 0) break;
    write_lines(lines, n);
    for (size_t i = 0; i < n; ++i) std::string().swap(lines[i]);
  }
  ctx.drains_done.store(id);
  if (ctx.flush_waiters.load() > 0) {
    { std::lock_guard<std::mutex> lk(ctx.flush_mu); }
    ctx.flush_cv.notify_all();
  }
}

void zk_log_th::DealLogThread() {
  pthread_setname_np(pthread_self(), "zk_log");
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep >= 0 && m_eventFd > 0) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = m_eventFd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, m_eventFd, &ev);
  }
  zk_log_th_ctx& ctx = *m_ctx;
  while (m_running) {
    DealLog(false);
    ctx.sleeping.store(true);
    full_fence();
    if (ctx.queue.size_approx() != 0) {
      ctx.sleeping.store(false);
      continue;
    }
    if (!m_running) break;
    epoll_event ev{};
    const int rc = ep >= 0 ? ::epoll_wait(ep, &ev, 1, 1000) : -1;
    ctx.sleeping.store(false);
    if (rc < 0) {
      const int err = errno;
      std::printf("zk_log:epoll_wait %d errno %d %s\n", rc, err, std::strerror(err));
      std::fflush(stdout);
      if (ep < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::printf("zk_log: DealLogThread end\n");
  std::fflush(stdout);
  DealLog(true);
  if (ep >= 0) ::close(ep);
  if (m_event) {
    std::printf("zk_log:eventfd close\n");
    std::fflush(stdout);
    m_event.reset();
  }
}

void log_trace(std::string line) {
  std::atomic<int>& in_flight = my_in_flight();
  in_flight.fetch_add(1);
  zk_log_th* w = g_writer.load();
  if (w == nullptr) w = create_writer();
  if (w == nullptr) {
    in_flight.fetch_sub(1);
    write_direct(line);
    return;
  }
  zk_log_th::zk_log_th_ctx& ctx = *w->m_ctx;
  ctx.queue.enqueue(std::move(line));
  full_fence();
  // Wake the writer only when it may be asleep; its one-second timeout bounds any miss.
  if (ctx.sleeping.load(std::memory_order_relaxed) && ctx.sleeping.exchange(false) && w->m_event) {
    w->m_event->Set();
  }
  in_flight.fetch_sub(1, std::memory_order_release);
}

bool x_log_flush(unsigned int timeout_ms) {
  std::atomic<int>& in_flight = my_in_flight();
  in_flight.fetch_add(1);  // keeps the writer from being destroyed under us
  zk_log_th* w = g_writer.load();
  if (w == nullptr || (w->m_thread && w->m_thread->get_id() == std::this_thread::get_id())) {
    in_flight.fetch_sub(1);
    return w == nullptr;
  }
  zk_log_th::zk_log_th_ctx& ctx = *w->m_ctx;
  ctx.flush_waiters.fetch_add(1);
  // The first drain to start after this point sees every line queued before the call (the
  // read-modify-write orders it before that drain's own increment).
  const unsigned long long target = ctx.drains_started.fetch_add(0) + 1;
  if (w->m_event) w->m_event->Set();
  bool done;
  {
    std::unique_lock<std::mutex> lk(ctx.flush_mu);
    done = ctx.flush_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                 [&] { return ctx.drains_done.load() >= target; });
  }
  ctx.flush_waiters.fetch_sub(1);
  in_flight.fetch_sub(1);
  return done;
}
