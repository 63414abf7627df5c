#include "zk/log/zk_log.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log/zk_log_link.h"
#include "zk/log/zk_log_th.h"
#include "zk/osal/zk_osal_utils.h"

namespace zk_log {
int slg = ZK_LOG_NOTICE;
x_log_cfg s_cfg;

void InitLog(const x_log_cfg* cfg) {
  if (cfg == nullptr) return;
  // Field by field, so entries racing with the change see whole words.
  s_cfg.reserved0 = cfg->reserved0;
  s_cfg.reserved1 = cfg->reserved1;
  s_cfg.reserved2 = cfg->reserved2;
  s_cfg.reserved3 = cfg->reserved3;
  s_cfg.reserved4 = cfg->reserved4;
  __atomic_store_n(&s_cfg.write_after_hook, cfg->write_after_hook, __ATOMIC_RELEASE);
  __atomic_store_n(&s_cfg.hook, cfg->hook, __ATOMIC_RELEASE);
}

void SetLevel(ZK_LOG_SEVERITY_LEVEL level) { __atomic_store_n(&slg, static_cast<int>(level), __ATOMIC_RELAXED); }
}  // namespace zk_log

namespace {

const char* const kLevelNames[9] = {"FATAL ", "ALERT ", "CRIT  ", "ERROR ", "WARN  ",
                                    "NOTICE", "INFO  ", "DEBUG ", "UNKNOW"};
const char* const kControlFile = "/run/zklog";

std::atomic<unsigned int> g_last_check{0};

unsigned int coarse_monotonic_seconds() {
  // The coarse clock is enough for a ten-second check and costs less than the precise one.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<unsigned int>(ts.tv_sec);
}

// The control file of this process: ZK_LOG_CONTROL names it (an empty value: none), otherwise
// the machine-wide one. Read at every check, so a process may set it before its first line.
const char* control_file_path() {
  const char* env = std::getenv("ZK_LOG_CONTROL");
  return env != nullptr ? env : kControlFile;
}

void check_control_file() {
  const char* const path = control_file_path();
  if (path[0] == '\0' || ::access(path, F_OK) != 0) return;
  // Non-blocking, and regular files only: a FIFO or device there must not stall the logging thread.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  struct stat st;
  char line[64];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      n = ::read(fd, line, sizeof line - 1);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n <= 0) return;
  line[n] = '\0';
  char* const nl = std::strchr(line, '\n');
  if (nl != nullptr) *nl = '\0';
  if (line[0] == '\0') return;
  int value = 0;
  if (std::sscanf(line, "%d", &value) == 1 && static_cast<unsigned int>(value) <= 700u) {
    x_log_set_filter_level(static_cast<ZK_LOG_SEVERITY_LEVEL>(value));
  }
}

// Per-thread caches: the formatted wall-clock second and the thread's name, both refreshed at
// most once a second, so a passing entry makes no system call for them in the common case.
struct thread_line_cache {
  time_t date_sec = -1;
  char date[24] = {0};
  unsigned int name_sec = 0;
  bool name_valid = false;
  char name[24] = {0};
};
thread_local thread_line_cache t_cache;

const char* cached_date() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != t_cache.date_sec) {
    // A coarse reading may lag the precise second slightly; take the precise one when it turns.
    time_t now = std::time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    std::strftime(t_cache.date, sizeof t_cache.date, "%Y-%m-%d %H:%M:%S", &tmv);
    t_cache.date_sec = ts.tv_sec;
  }
  return t_cache.date;
}

const char* cached_thread_name(unsigned int now_sec) {
  if (!t_cache.name_valid || now_sec != t_cache.name_sec) {
    char buf[16] = {0};
    if (::prctl(PR_GET_NAME, buf, 0, 0, 0) == 0) {
      std::memcpy(t_cache.name, buf, sizeof buf);
      t_cache.name[15] = '\0';
    } else {
      std::snprintf(t_cache.name, sizeof t_cache.name, "%d", zk::osal::get_current_thread_id());
    }
    t_cache.name_sec = now_sec;
    t_cache.name_valid = true;
  }
  return t_cache.name;
}

// Decimal text without the formatter (this runs twice for every line), kept at the end of buf.
struct decimal_text {
  char buf[24];
  const char* begin;
  size_t size() const { return static_cast<size_t>(buf + sizeof buf - begin); }
  explicit decimal_text(long long v) {
    char* const end = buf + sizeof buf;
    char* p = end;
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      *--p = static_cast<char>('0' + u % 10u);
      u /= 10u;
    } while (u != 0);
    if (v < 0) *--p = '-';
    begin = p;
  }
};

}  // namespace

void zk_log::link::thread_renamed() { t_cache.name_valid = false; }

void x_log_entry(ZK_LOG_SEVERITY_LEVEL level, const char* func, int line, const char* fmt, ...) {
  const unsigned int now = coarse_monotonic_seconds();
  const unsigned int last = g_last_check.load(std::memory_order_relaxed);
  if (last == 0 || now - last >= 10u) {
    g_last_check.store(now == 0 ? 1u : now, std::memory_order_relaxed);
    check_control_file();
  }

  const int filter = __atomic_load_n(&zk_log::slg, __ATOMIC_RELAXED);
  const x_log_hook_t hook = __atomic_load_n(&zk_log::s_cfg.hook, __ATOMIC_ACQUIRE);
  if (static_cast<int>(level) > filter && hook == nullptr) return;
  // The writer's queue is full: the line would be dropped, so it is not even composed.
  if (hook == nullptr && zk_log::link::queue_full()) return;

  char msg[1024];
  msg[0] = '\0';
  va_list ap;
  va_start(ap, fmt);
  x_log_vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // Measured rather than taken from the formatter, whose count is unreliable after an error.
  const size_t msg_len = strnlen(msg, sizeof msg - 1);

  if (hook != nullptr) {
    hook(static_cast<int>(level), func, line, msg);
    const bool write_after = __atomic_load_n(&zk_log::s_cfg.write_after_hook, __ATOMIC_ACQUIRE);
    if (!(static_cast<int>(level) <= filter && write_after)) return;
  }

  unsigned int idx = static_cast<unsigned int>(static_cast<int>(level) / 100);
  if (idx >= 9u) idx = 8u;

  timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const long long mono_ms = static_cast<long long>(mono.tv_sec) * 1000LL + mono.tv_nsec / 1000000L;

  const char* const date = cached_date();
  const size_t date_len = std::strlen(date);
  const char* const name = cached_thread_name(now);
  const size_t name_len = std::strlen(name);
  const char* const fn = func != nullptr ? func : "";
  const size_t fn_len = std::strlen(fn);
  const decimal_text ms_text(mono_ms);
  const decimal_text line_text(line);
  // Composed on the stack (the queue copies it); only a line with a very long function name
  // needs the heap.
  const size_t total =
      date_len + 1 + 6 + 2 + name_len + 4 + ms_text.size() + 2 + msg_len + 2 + fn_len + 2 + line_text.size() + 2;
  char stack_line[1280];
  std::string heap_line;
  if (total > sizeof stack_line) heap_line.assign(total, '\0');
  char* const start = total > sizeof stack_line ? &heap_line[0] : stack_line;
  char* p = start;
  auto put = [&p](const char* text, size_t len) {
    std::memcpy(p, text, len);
    p += len;
  };
  put(date, date_len);
  put(" ", 1);
  put(kLevelNames[idx], 6);
  put("T[", 2);
  put(name, name_len);
  put("]  [", 4);
  put(ms_text.begin, ms_text.size());
  put("] ", 2);
  put(msg, msg_len);
  put("  ", 2);
  put(fn, fn_len);
  put(" (", 2);
  put(line_text.begin, line_text.size());
  put(")\n", 2);
  zk_log::link::queue_line(start, total);
}

void x_log_set_filter_level(ZK_LOG_SEVERITY_LEVEL level) { zk_log::SetLevel(level); }

void x_log_init(const x_log_cfg* cfg) { zk_log::InitLog(cfg); }

void x_log_set_hook(x_log_hook_t hook) { x_log_set_hook_ex(hook, true); }

void x_log_set_hook_ex(x_log_hook_t hook, bool write_after_hook) {
  __atomic_store_n(&zk_log::s_cfg.write_after_hook, write_after_hook, __ATOMIC_RELEASE);
  __atomic_store_n(&zk_log::s_cfg.hook, hook, __ATOMIC_RELEASE);
}

int x_log_vsnprintf(char* buf, int size, const char* fmt, va_list ap) {
  if (buf == nullptr || size <= 0) return 0;
  if (size == 1) {
    buf[0] = '\0';
    return 0;
  }
  const int n = std::vsnprintf(buf, static_cast<size_t>(size), fmt, ap);
  if (n < 0) {
    buf[0] = '\0';  // the formatter leaves the buffer undefined after an error
    return size - 1;
  }
  if (n >= size) return size - 1;
  return n;
}

int x_log_snprintf(char* buf, int size, const char* fmt, ...) {
  if (buf == nullptr || size <= 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  const int n = x_log_vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

namespace zk {
namespace media {
int zma_set_log_hook(x_log_hook_t hook) {
  x_log_set_hook(hook);
  return 0;
}
}  // namespace media
}  // namespace zk
