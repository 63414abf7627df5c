#include "zk/log/zk_log_th.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <concurrentqueue/concurrentqueue.h>

#include "log/zk_log_link.h"
#include "log/zk_stderr_sink.h"
#include "osal/zk_backoff.h"
#include "zk/log/x_log_event.h"
#include "zk/log/zk_log.h"

namespace {
constexpr size_t kBatch = 500;
// The exit's final drain ends when standard error has taken nothing for kStallMs, or after
// kExitCapMs in all; what is left then is counted in one line instead of hanging the exit.
constexpr int kStallMs = 1000;
constexpr int kExitCapMs = 5000;
// The destructor's view of the same bound: a writer thread that has shown no progress for this
// long is stuck in a blocking write and is left behind rather than joined.
constexpr int kGiveUpMarginMs = 500;
// A line written directly (no writer) may wait this long for standard error, and once one has
// timed out, later ones only try.
constexpr int kDirectMs = 500;
constexpr int kNoEpollYet = -2;
// After a pass that wrote lines the writer naps this long before it drains again, without telling
// the producers it sleeps: a steady stream of lines then costs them no wake-up call and goes out
// in larger batches. Only a pass that found nothing lets it sleep without a timeout.
constexpr int kNapMs = 1;
// Under a lasting overload the count of dropped lines is still told at least this often.
constexpr long long kDropReportMs = 1000;
constexpr size_t kDefaultLimit = size_t{8} << 20;
// Lines taken off the queue at once by a drain on a thread other than the writer (DealLog, the
// exit's final drain, a producer after the end): these run on stacks of any size.
constexpr size_t kSmallBatch = 32;

// One queued line. A line of up to kInline bytes, nearly every line, is kept inside the queue's
// own storage, which the queue recycles block by block: queueing it allocates nothing, and the
// writer frees nothing that a producer allocated (a heap shared that way costs the producers a
// slow allocation for every line). A longer line keeps its text on the heap.
class queued_line {
 public:
  static constexpr size_t kInline = 240;

  queued_line() = default;
  // A line that needs the heap and finds no memory is left empty (and then dropped).
  queued_line(const char* data, size_t len) {
    if (len > kInline) {
      heap_ = static_cast<char*>(std::malloc(len));
      if (heap_ == nullptr) return;
      std::memcpy(heap_, data, len);
    } else {
      std::memcpy(text_, data, len);
    }
    len_ = len;
  }
  queued_line(queued_line&& o) noexcept { take(o); }
  queued_line& operator=(queued_line&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  queued_line(const queued_line&) = delete;
  queued_line& operator=(const queued_line&) = delete;
  // Writes nothing to the line: a slot the writer has emptied is then only read on that core, and
  // the producer that fills it next does not have to take it back from there.
  ~queued_line() { std::free(heap_); }

  const char* data() const { return heap_ != nullptr ? heap_ : text_; }
  size_t size() const { return len_; }
  bool on_heap() const { return heap_ != nullptr; }
  void reset() {
    std::free(heap_);
    heap_ = nullptr;
    len_ = 0;
  }

 private:
  // A short source keeps its length and text (it is only destroyed or assigned after this).
  void take(queued_line& o) {
    len_ = o.len_;
    heap_ = o.heap_;
    if (heap_ == nullptr) {
      std::memcpy(text_, o.text_, len_);
    } else {
      o.heap_ = nullptr;
      o.len_ = 0;
    }
  }

  size_t len_ = 0;
  char* heap_ = nullptr;
  char text_[kInline];
};

}  // namespace

// Everything the writer thread and the producers touch, so that either can outlive the writer
// object: the destructor leaves this behind (never freed) when a producer stalled inside
// log_trace or the thread is stuck in a write.
struct zk_log_th::zk_log_th_ctx {
  moodycamel::ConcurrentQueue<queued_line> queue;
  // The thread loops while set (mirrors m_running, which the thread does not read).
  std::atomic<bool> running{false};
  // Drains are numbered when they start; drains_done holds the number of the last one finished.
  std::atomic<unsigned long long> drains_started{0};
  std::atomic<unsigned long long> drains_done{0};
  std::atomic<int> flush_waiters{0};
  std::mutex flush_mu;
  std::condition_variable flush_cv;
  // The wake-up event (also m_event); fixed before the thread starts, kept while this lives.
  std::shared_ptr<x_log_event> event;
  // The writer thread, fixed before the writer is published.
  std::thread::id thread_id;
  pthread_t native{};
  // Bookkeeping of the bounded exit: a count that moves with every write of the thread, the lines
  // of the batch in hand, and the flags of the end.
  std::atomic<unsigned long long> progress{0};
  std::atomic<size_t> batch_left{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> given_up{false};
  // Set once the final drain is over: a producer that queued a line after it writes the queue
  // out itself.
  std::atomic<bool> closed{false};
  // A crash handler is draining: the thread starts no new batch; writing says one is in hand.
  std::atomic<bool> crash_stop{false};
  std::atomic<bool> writing{false};
  // The thread's epoll instance (-1: none could be made).
  int epoll_fd = kNoEpollYet;
  // A writer that is tried again after a failed start prints nothing.
  std::atomic<bool> quiet{false};
  // When the writer last told the count of dropped lines (writer thread only).
  long long last_drop_report = 0;
  // Writers abandoned by earlier forks, kept reachable so leak checkers see no leak.
  std::shared_ptr<zk_log_th>* abandoned = nullptr;
  // The state left behind before this one (see g_left_behind).
  zk_log_th_ctx* left_before = nullptr;
};

std::shared_ptr<zk_log_th> s_spLogTh;

namespace {

using writer_ctx = zk_log_th::zk_log_th_ctx;

// The producers' view of the writer: its state, read without touching s_spLogTh, counts of
// producers inside log_trace (the destructor waits for them before the final drain; spread over
// cache lines so concurrent loggers do not contend on one word), and a flag that the writer is
// gone for good, after which lines go straight to standard error.
std::atomic<writer_ctx*> g_ctx{nullptr};
std::atomic<bool> g_gone{false};
pthread_mutex_t g_create_mu = PTHREAD_MUTEX_INITIALIZER;
// Held by the destructor from the moment the writer is gone until its final drain is written, so
// a direct line never overtakes a queued line of the same thread.
pthread_mutex_t g_direct_mu = PTHREAD_MUTEX_INITIALIZER;
std::shared_ptr<zk_log_th>* g_abandoned = nullptr;
// Writer states left allocated at exit for a producer or a writer thread that may still touch
// them, kept reachable (a chain through left_before) so leak checkers see no leak.
std::atomic<writer_ctx*> g_left_behind{nullptr};
// A failed start is tried again at most once a second, and only the first one prints notices.
bool g_start_failed = false;
long long g_last_start_ms = 0;
// A direct write timed out: later ones do not wait (guarded by g_direct_mu).
bool g_direct_stalled = false;

constexpr unsigned kShards = 16;
struct alignas(64) producer_shard {
  std::atomic<int> in_flight{0};
  // Lines dropped at the limit, collected by the writer for its report.
  std::atomic<unsigned long long> dropped{0};
};
producer_shard g_shards[kShards];
std::atomic<unsigned> g_next_shard{0};
thread_local unsigned t_shard = 0;  // 1 + shard index once assigned
// Crash handlers draining the queue; no thread-local storage may be touched there.
std::atomic<int> g_crash_in_flight{0};

producer_shard& my_shard() {
  if (t_shard == 0) t_shard = 1 + g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return g_shards[t_shard - 1];
}

std::atomic<int>& my_in_flight() { return my_shard().in_flight; }

// Queued bytes and sleep share one word: bit 0 is set while the writer sleeps without a timeout,
// the bits above count twice the bytes of the lines queued and not yet written (a signed count:
// the writer may subtract a line before its producer has added it, and the carry of the count
// never reaches bit 0). Producers and the writer change the word only with read-modify-writes,
// which all take their place in one order of that word:
//  - a producer enqueues its line, then adds its cost; the writer subtracts it after writing it;
//  - the writer goes to sleep only by turning the word from exactly 0 (every added line written)
//    into kAsleep, and clears the flag when it wakes;
//  - the producer whose add reads exactly kAsleep is the first since the writer went to sleep: it
//    sets the event. A later add reads a non-zero count and need not: that first wake-up is still
//    to come or has come, and the writer does not sleep again before the word is back to 0, that
//    is before the later line too is written (it was enqueued before its add).
// So a line whose add comes after the writer's sleep always has its wake-up, and one whose add
// comes before either was written before the sleep or keeps the writer from sleeping: no wake-up
// can be missed, and the writer needs no timeout. Every add releases the line's enqueue and every
// read-modify-write of the writer acquires, so the writer that acts on an add also sees its line.
// No fences: the argument rests on the order of the word alone, which ThreadSanitizer models too.
constexpr unsigned long long kAsleep = 1;
constexpr unsigned long long kOne = 2;  // one byte in the count
struct alignas(64) admission_word {
  std::atomic<unsigned long long> v{0};
};
// The queued bytes a word says (negative for a moment: see above).
long long queued_bytes(unsigned long long word) { return static_cast<long long>(word) >> 1; }
admission_word g_admitted;
std::atomic<size_t> g_limit{kDefaultLimit};

// What a queued line is counted for: its slot in the queue's block, and for a long line its text
// on the heap with the heap's header and rounding, so that the process grows by about the limit
// and not more.
constexpr size_t kHeapOverhead = 32;
size_t line_cost(size_t len) { return sizeof(queued_line) + (len > queued_line::kInline ? len + kHeapOverhead : 0); }
size_t line_cost(const queued_line& line) { return line_cost(line.size()); }

void count_drop() { my_shard().dropped.fetch_add(1, std::memory_order_relaxed); }

unsigned long long take_dropped() {
  unsigned long long n = 0;
  for (auto& s : g_shards) {
    if (s.dropped.load(std::memory_order_relaxed) != 0) n += s.dropped.exchange(0);
  }
  return n;
}

std::string drop_report(unsigned long long dropped) {
  char text[64];
  std::snprintf(text, sizeof text, "zk_log: %llu lines dropped\n", dropped);
  return text;
}

bool producers_in_flight() {
  for (auto& s : g_shards) {
    if (s.in_flight.load() != 0) return true;
  }
  return g_crash_in_flight.load() != 0;
}

void writer_notice(const writer_ctx& ctx, const char* text) {
  if (!ctx.quiet) zk_log::link::notice(text);
}

void write_direct_locked(const char* data, size_t len) {
  zk_log::link::stderr_sink sink;
  g_direct_stalled = !sink.write_text(data, len, g_direct_stalled ? 0 : kDirectMs);
}

void write_direct(const char* data, size_t len) {
  pthread_mutex_lock(&g_direct_mu);
  write_direct_locked(data, len);
  pthread_mutex_unlock(&g_direct_mu);
}

// Writes the lines whole and in order with as few system calls as the kernel allows.
void write_lines(writer_ctx& ctx, const queued_line* lines, size_t count) {
  iovec iov[kBatch];
  for (size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<char*>(lines[i].data());
    iov[i].iov_len = lines[i].size();
  }
  size_t first = 0;
  while (first < count) {
    const ssize_t n = ::writev(STDERR_FILENO, iov + first, static_cast<int>(count - first));
    if (ctx.given_up.load()) return;  // the exit went on without this thread
    ctx.progress.fetch_add(1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing to report to: standard error itself failed
    }
    size_t done = static_cast<size_t>(n);
    while (first < count && done >= iov[first].iov_len) {
      done -= iov[first].iov_len;
      ++first;
    }
    ctx.batch_left.store(count - first);
    if (first < count && done > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
}

void report_lost(size_t lost) {
  char text[96];
  std::snprintf(text, sizeof text, "zk_log:%zu lines not written at exit, standard error blocked\n", lost);
  zk_log::link::notice(text);
}

// Tells the lines dropped since the last report, in the stream of lines.
void report_drops(writer_ctx& ctx, long long now) {
  if (now != 0) ctx.last_drop_report = now;
  const unsigned long long dropped = take_dropped();
  if (dropped == 0) return;
  const std::string text = drop_report(dropped);
  const queued_line line(text.data(), text.size());
  write_lines(ctx, &line, 1);
}

// Writes what is queued; the batches of a running writer, or the final drain when forced.
// lines is room for up to cap (at most kBatch) lines. Returns the number of lines written.
size_t drain(writer_ctx& ctx, bool force, queued_line* lines, size_t cap) {
  if (!force && !ctx.running.load()) return 0;
  const unsigned long long id = ctx.drains_started.fetch_add(1) + 1;
  size_t total = 0;
  for (;;) {
    ctx.writing.store(true);
    if (ctx.crash_stop.load() || ctx.given_up.load()) {
      ctx.writing.store(false);
      break;
    }
    const size_t n = ctx.queue.try_dequeue_bulk(lines, cap);
    if (n == 0) {
      ctx.writing.store(false);
      report_drops(ctx, 0);  // caught up
      break;
    }
    ctx.batch_left.store(n);
    write_lines(ctx, lines, n);
    ctx.batch_left.store(0);
    ctx.writing.store(false);
    size_t cost = 0;
    for (size_t i = 0; i < n; ++i) {
      cost += line_cost(lines[i]);
      lines[i].reset();
    }
    g_admitted.v.fetch_sub(cost * kOne);  // after the write: the batch in hand counts too
    total += n;
    // A lasting overload, that never lets the queue run empty, still tells its drops.
    if (n == cap) {
      const long long now = zk_log::link::now_ms();
      if (now - ctx.last_drop_report >= kDropReportMs) report_drops(ctx, now);
    }
  }
  ctx.drains_done.store(id);
  if (ctx.flush_waiters.load() > 0) {
    { std::lock_guard<std::mutex> lk(ctx.flush_mu); }
    ctx.flush_cv.notify_all();
  }
  return total;
}

// Writes out the queue through a sink that cannot block beyond the bounds; returns whether
// everything queued was written (else the loss has been reported).
bool drain_bounded(writer_ctx& ctx, int stall_ms, long long deadline_ms) {
  zk_log::link::stderr_sink sink;
  queued_line lines[kSmallBatch];
  iovec iov[kSmallBatch];
  for (;;) {
    const size_t n = ctx.queue.try_dequeue_bulk(lines, kSmallBatch);
    if (n == 0) {
      const unsigned long long dropped = take_dropped();
      if (dropped != 0) {
        const std::string text = drop_report(dropped);
        sink.write_text(text.data(), text.size(), stall_ms);
      }
      return true;
    }
    size_t cost = 0;
    for (size_t i = 0; i < n; ++i) {
      iov[i].iov_base = const_cast<char*>(lines[i].data());
      iov[i].iov_len = lines[i].size();
      cost += line_cost(lines[i]);
    }
    g_admitted.v.fetch_sub(cost * kOne);
    const size_t written = sink.write(iov, n, stall_ms, deadline_ms);
    ctx.progress.fetch_add(1);
    if (written < n) {
      if (iov[written].iov_len != lines[written].size()) sink.write_text("\n", 1, 0);  // end the cut line
      report_lost(n - written + ctx.queue.size_approx());
      return false;
    }
    for (size_t i = 0; i < n; ++i) lines[i].reset();
  }
}

// The writer thread's body. Works through its state only: the writer object may be gone once
// the loop has ended.
// The writer's epoll instance, watching the wake-up event. Made before the thread starts, so the
// writer's descriptors all exist once the first line has been queued.
void make_epoll(writer_ctx& ctx) {
  const int event_fd = ctx.event ? ctx.event->m_fd : -1;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep >= 0 && event_fd > 0) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = event_fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, event_fd, &ev);
  } else if (ep < 0) {
    // Without an epoll instance the thread waits in poll instead; said once.
    char text[128];
    std::snprintf(text, sizeof text, "zk_log:epoll_create1 errno %d %s\n", errno, std::strerror(errno));
    writer_notice(ctx, text);
  }
  ctx.epoll_fd = ep;
}

void writer_thread(writer_ctx& ctx) {
  pthread_setname_np(pthread_self(), "zk_log");
  // Standard error may be a pipe whose reader has gone: the writes of this thread, which runs no
  // application code, then fail instead of ending the process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  if (ctx.epoll_fd == kNoEpollYet) make_epoll(ctx);
  const int event_fd = ctx.event ? ctx.event->m_fd : -1;
  const int ep = ctx.epoll_fd;
  // Without a wake-up event only a timeout can bring the writer back to new lines.
  const int sleep_ms = event_fd > 0 ? -1 : 1000;
  // The batch in hand, kept for the thread's life (too large for every stack a thread may have).
  std::unique_ptr<queued_line[]> batch(new (std::nothrow) queued_line[kBatch]);
  queued_line small[kSmallBatch];
  queued_line* const lines = batch ? batch.get() : small;
  const size_t cap = batch ? kBatch : kSmallBatch;
  while (ctx.running.load()) {
    const size_t wrote = drain(ctx, false, lines, cap);
    if (ctx.given_up.load()) return;
    // Sleep only when every counted line is written (see g_admitted); otherwise a nap: after a
    // pass that wrote lines, or while the word says lines are still owed (one queued after this
    // pass, or one written before its producer had counted it).
    unsigned long long idle = 0;
    const bool asleep = wrote == 0 && g_admitted.v.compare_exchange_strong(idle, kAsleep);
    if (!ctx.running.load()) {
      if (asleep) g_admitted.v.fetch_and(~kAsleep);
      break;
    }
    const int timeout = asleep ? sleep_ms : kNapMs;
    int rc;
    if (ep >= 0) {
      epoll_event ev{};
      rc = ::epoll_wait(ep, &ev, 1, timeout);
    } else {
      // poll is level-triggered: the counter is read to clear it.
      pollfd p{event_fd, POLLIN, 0};
      rc = ::poll(&p, event_fd > 0 ? 1 : 0, timeout);
      if (rc > 0) ctx.event->Reset();
    }
    if (asleep) g_admitted.v.fetch_and(~kAsleep);
    if (rc < 0) {
      const int err = errno;
      char text[128];
      std::snprintf(text, sizeof text, "zk_log:epoll_wait %d errno %d %s\n", rc, err, std::strerror(err));
      writer_notice(ctx, text);
    }
  }
  if (ctx.given_up.load()) return;
  writer_notice(ctx, "zk_log: DealLogThread end\n");
  ctx.writing.store(true);
  if (!ctx.crash_stop.load()) drain_bounded(ctx, kStallMs, zk_log::link::now_ms() + kExitCapMs);
  ctx.writing.store(false);
  ctx.drains_done.store(ctx.drains_started.fetch_add(1) + 1);
  if (ctx.flush_waiters.load() > 0) {
    { std::lock_guard<std::mutex> lk(ctx.flush_mu); }
    ctx.flush_cv.notify_all();
  }
  if (ep >= 0) ::close(ep);
  if (ctx.event) writer_notice(ctx, "zk_log:eventfd close\n");
  ctx.finished.store(true);
}

// Waits for the writer thread to end while it makes progress, within the exit's bound.
bool wait_finished(writer_ctx& ctx) {
  const long long start = zk_log::link::now_ms();
  long long last_move = start;
  unsigned long long seen = ctx.progress.load();
  while (!ctx.finished.load()) {
    const long long now = zk_log::link::now_ms();
    const unsigned long long p = ctx.progress.load();
    if (p != seen) {
      seen = p;
      last_move = now;
    }
    if (now - last_move > kStallMs + kGiveUpMarginMs || now - start > kExitCapMs + kGiveUpMarginMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

writer_ctx* create_writer() {
  pthread_mutex_lock(&g_create_mu);
  writer_ctx* ctx = g_ctx.load(std::memory_order_acquire);
  std::shared_ptr<zk_log_th> failed;
  const long long now = zk_log::link::now_ms();
  if (ctx == nullptr && !g_gone.load() && !(g_start_failed && now - g_last_start_ms < 1000)) {
    g_last_start_ms = now;
    try {
      auto sp = std::make_shared<zk_log_th>();
      sp->m_ctx->abandoned = g_abandoned;
      sp->m_ctx->quiet = g_start_failed;
      sp->openEventFd();
      sp->m_running = true;
      sp->m_ctx->running = true;
      writer_ctx* const raw = sp->m_ctx.get();
      make_epoll(*raw);
      try {
        sp->m_thread = std::make_shared<std::thread>([raw] { writer_thread(*raw); });
      } catch (...) {
        sp->m_running = false;
        raw->running = false;
        if (raw->epoll_fd >= 0) ::close(raw->epoll_fd);
        failed = std::move(sp);
        throw;
      }
      raw->thread_id = sp->m_thread->get_id();
      raw->native = sp->m_thread->native_handle();
      if (raw->quiet && sp->m_event && sp->m_event->m_fd > 0) {
        // Started after all: say so once now.
        char text[48];
        std::snprintf(text, sizeof text, "async zk_log:FD:%d\n", sp->m_eventFd);
        zk_log::link::notice(text);
      }
      raw->quiet = false;
      s_spLogTh = sp;
      g_ctx.store(raw, std::memory_order_release);
      ctx = raw;
      g_start_failed = false;
    } catch (const std::exception&) {
      // No thread or memory to be had: the caller writes its line directly, a later line tries
      // again. Logging must neither throw nor leave this mutex locked.
      ctx = nullptr;
      g_start_failed = true;
    }
  }
  pthread_mutex_unlock(&g_create_mu);
  failed.reset();  // its destructor prints notices: not under the mutex
  return ctx;
}

// A producer queued a line after the final drain: it writes the queue out itself.
void drain_late(writer_ctx& ctx) {
  pthread_mutex_lock(&g_direct_mu);
  drain_bounded(ctx, g_direct_stalled ? 0 : kDirectMs, zk_log::link::now_ms() + kDirectMs);
  pthread_mutex_unlock(&g_direct_mu);
}

void fork_prepare() { pthread_mutex_lock(&g_create_mu); }
void fork_parent() { pthread_mutex_unlock(&g_create_mu); }
// The child has no writer thread: abandon the parent's writer (its lines are the parent's to
// write) without running its destructor, and let the child's first line create its own.
void fork_child() {
  if (s_spLogTh) g_abandoned = new std::shared_ptr<zk_log_th>(std::move(s_spLogTh));
  s_spLogTh.reset();
  g_ctx.store(nullptr);
  for (auto& s : g_shards) {
    s.in_flight.store(0);
    s.dropped.store(0);
  }
  g_admitted.v.store(0);  // the parent's queue is not the child's
  g_crash_in_flight.store(0);
  g_start_failed = false;
  pthread_mutex_unlock(&g_create_mu);  // taken by this thread in fork_prepare
  // Another thread may have held it at the fork (writer exiting); it does not exist here.
  pthread_mutex_init(&g_direct_mu, nullptr);
}

struct fork_guard_installer {
  fork_guard_installer() { pthread_atfork(fork_prepare, fork_parent, fork_child); }
} g_fork_guard;

// Room for the lines a crash handler takes off the queue: lines are moved in and never destroyed
// (a long one would free memory, which a handler must not), as the process is ending anyway.
constexpr size_t kCrashBatch = 64;
alignas(queued_line) unsigned char g_crash_slots[kCrashBatch * sizeof(queued_line)];

}  // namespace

size_t zk_log::link::crash_drain(int timeout_ms) {
  g_crash_in_flight.fetch_add(1);
  const long long deadline = now_ms() + timeout_ms;
  size_t lost = 0;
  writer_ctx* const ctx = g_ctx.load();
  if (ctx != nullptr) {
    ctx->crash_stop.store(true);
    // Let the batch the writer has in hand go out first, unless this is the writer itself.
    if (!pthread_equal(pthread_self(), ctx->native)) {
      const timespec ms{0, 1000000};
      while (ctx->writing.load() && now_ms() < deadline) nanosleep(&ms, nullptr);
    }
    stderr_sink sink;
    queued_line* const slots = reinterpret_cast<queued_line*>(g_crash_slots);
    iovec iov[kCrashBatch];
    for (;;) {
      for (size_t i = 0; i < kCrashBatch; ++i) new (&slots[i]) queued_line();
      const size_t n = ctx->queue.try_dequeue_bulk(slots, kCrashBatch);
      if (n == 0) break;
      for (size_t i = 0; i < n; ++i) {
        iov[i].iov_base = const_cast<char*>(slots[i].data());
        iov[i].iov_len = slots[i].size();
      }
      const long long left = deadline - now_ms();
      const size_t written = sink.write(iov, n, left > 0 ? static_cast<int>(left) : 0, deadline);
      if (written < n) {
        lost = n - written + ctx->queue.size_approx();
        break;
      }
    }
  }
  g_crash_in_flight.fetch_sub(1);
  return lost;
}

zk_log_th::zk_log_th() : m_ctx(new zk_log_th_ctx) {}

zk_log_th::~zk_log_th() {
  writer_ctx* const ctx = m_ctx.get();
  const bool current = g_ctx.load() == ctx;
  bool stuck_producer = false;
  if (current) {
    pthread_mutex_lock(&g_direct_mu);
    g_gone.store(true);
    g_ctx.store(nullptr);
    // Producers that already hold the state finish their enqueue before the final drain. The
    // wait is bounded: a thread cancelled or stopped inside log_trace must not hang the exit.
    // One pass that finds every count at zero is enough: a producer counted after it has seen
    // g_ctx empty and never touches the state, so it must not be taken for a stuck one.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    stuck_producer = producers_in_flight();
    for (zk::osal::zk_backoff backoff; stuck_producer && std::chrono::steady_clock::now() < give_up;) {
      backoff.Pause();
      stuck_producer = producers_in_flight();
    }
  }
  // Told before the flag clears: the writer may see it cleared at once and print its own end.
  writer_notice(*ctx, "zk_log:log th reset\n");
  m_running = false;
  ctx->running.store(false);
  if (ctx->event) ctx->event->Set();
  bool thread_left = false;
  if (m_thread && m_thread->joinable()) {
    if (m_thread->get_id() == std::this_thread::get_id()) {
      m_thread->detach();
    } else if (wait_finished(*ctx)) {
      m_thread->join();
    } else {
      // Blocked in a write that standard error never takes: joining would hang the exit.
      ctx->given_up.store(true);
      m_thread->detach();
      thread_left = true;
      report_lost(ctx->queue.size_approx() + ctx->batch_left.load());
    }
  }
  if (current) {
    // A stalled producer may still queue a line: from now on it writes the queue out itself, and
    // whatever it queued before seeing the flag is written here.
    ctx->closed.store(true);
    g_admitted.v.fetch_add(0);  // orders closed against every producer's add (see log_trace)
    if (!thread_left) drain_bounded(*ctx, g_direct_stalled ? 0 : kDirectMs, zk_log::link::now_ms() + kDirectMs);
    pthread_mutex_unlock(&g_direct_mu);
  }
  // Left allocated for whoever may still touch it (its wake-up event stays open with it).
  if (stuck_producer || thread_left) {
    writer_ctx* const left = m_ctx.release();
    left->left_before = g_left_behind.exchange(left);
  }
  m_thread.reset();
  m_event.reset();
}

void zk_log_th::openEventFd() {
  const bool quiet = m_ctx->quiet;
  m_event = std::shared_ptr<x_log_event>(new x_log_event, [quiet](x_log_event* e) {
    delete e;
    if (!quiet) zk_log::link::notice("zk_log:eventfd reset\n");
  });
  char text[64];
  if (m_event->Open()) {
    m_eventFd = m_event->m_fd;
    std::snprintf(text, sizeof text, "async zk_log:FD:%d\n", m_eventFd);
  } else {
    std::snprintf(text, sizeof text, "zk_log:!!!Creat Eventfd failed,fail channel\n");
  }
  m_ctx->event = m_event;
  writer_notice(*m_ctx, text);
}

void zk_log_th::DealLog(bool force) {
  queued_line lines[kSmallBatch];
  drain(*m_ctx, force || m_running, lines, kSmallBatch);
}

void zk_log_th::DealLogThread() { writer_thread(*m_ctx); }

void log_trace(std::string line) { zk_log::link::queue_line(line.data(), line.size()); }

void zk_log::link::queue_line(const char* data, size_t len) {
  std::atomic<int>& in_flight = my_in_flight();
  in_flight.fetch_add(1);
  writer_ctx* ctx = g_ctx.load();
  if (ctx == nullptr) ctx = create_writer();
  if (ctx == nullptr) {
    in_flight.fetch_sub(1);
    write_direct(data, len);
    return;
  }
  // The limit is checked with a plain load, so an overload costs the dropping threads no
  // contended write; lines queued at the same moment by other threads may pass it by one each.
  const size_t cost = line_cost(len);
  const size_t limit = g_limit.load(std::memory_order_relaxed);
  if (limit != 0 && queued_bytes(g_admitted.v.load(std::memory_order_relaxed)) + static_cast<long long>(cost) >
                        static_cast<long long>(limit)) {
    count_drop();
    // A line longer than the whole limit, while the writer sleeps: wake it for the report.
    if (g_admitted.v.load(std::memory_order_relaxed) == kAsleep && ctx->event) ctx->event->Set();
    in_flight.fetch_sub(1);
    return;
  }
  queued_line line(data, len);
  if ((line.size() != len) || !ctx->queue.enqueue(std::move(line))) {
    in_flight.fetch_sub(1);  // no memory for it: lost, as the caller must not be told
    return;
  }
  const unsigned long long before = g_admitted.v.fetch_add(cost * kOne);  // see g_admitted
  // The destructor sets closed before its own read-modify-write of the word: either it sees this
  // line in its final drain, or this thread sees closed.
  if (ctx->closed.load(std::memory_order_relaxed)) {
    // Stalled past the writer's end: the final drain may have missed this line.
    drain_late(*ctx);
    in_flight.fetch_sub(1);
    return;
  }
  if (before == kAsleep && ctx->event) ctx->event->Set();
  in_flight.fetch_sub(1, std::memory_order_release);
}

void x_log_set_queue_limit(size_t bytes) { g_limit.store(bytes, std::memory_order_relaxed); }

bool zk_log::link::queue_full() {
  const size_t limit = g_limit.load(std::memory_order_relaxed);
  if (limit == 0 || queued_bytes(g_admitted.v.load(std::memory_order_relaxed)) < static_cast<long long>(limit)) {
    return false;
  }
  count_drop();
  return true;
}

bool x_log_flush(unsigned int timeout_ms) {
  std::atomic<int>& in_flight = my_in_flight();
  in_flight.fetch_add(1);  // keeps the writer from being destroyed under us
  writer_ctx* const ctx = g_ctx.load();
  if (ctx == nullptr || ctx->thread_id == std::this_thread::get_id()) {
    in_flight.fetch_sub(1);
    return ctx == nullptr;
  }
  ctx->flush_waiters.fetch_add(1);
  // The first drain to start after this point sees every line queued before the call (the
  // read-modify-write orders it before that drain's own increment).
  const unsigned long long target = ctx->drains_started.fetch_add(0) + 1;
  if (ctx->event) ctx->event->Set();
  bool done;
  {
    std::unique_lock<std::mutex> lk(ctx->flush_mu);
    done = ctx->flush_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                  [&] { return ctx->drains_done.load() >= target; });
  }
  ctx->flush_waiters.fetch_sub(1);
  in_flight.fetch_sub(1);
  return done;
}
