/*
 * Small helpers over Linux system calls and the C and C++ runtime: sleeping, monotonic tick
 * counts, the calling thread's kernel id, disk space and build time stamps. Both sleeps split
 * their argument into a timespec for one resuming loop, and the tick functions all scale one
 * steady clock reading. Nothing here keeps state between calls.
 */
#include "zk/osal/zk_osal_utils.h"

#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zk {
namespace osal {
namespace {

void sleep_for(timespec req) {
  // The remainder is written back into req, so an interrupted sleep resumes where it stopped.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

// Counts from the steady clock's own epoch, so only differences between readings mean anything;
// setting the wall clock does not disturb them.
long long steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void sleep_ms(unsigned int ms) {
  if (ms == 0) return;
  // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second or
  // more.
  sleep_for(timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L});
}

void sleep_us(unsigned int us) {
  if (us == 0) return;
  sleep_for(timespec{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L});
}

// Counts units of div milliseconds, so 1000 gives whole seconds; div must not be 0.
unsigned long long get_tickcount64(unsigned int div) {
  const long long ms = steady_ns() / 1000000LL;
  return static_cast<unsigned long long>(ms) / static_cast<unsigned long long>(div);
}

// Keeps the low 32 bits: with div 1 the count wraps after about 49.7 days.
unsigned int get_tickcount32(unsigned int div) { return static_cast<unsigned int>(get_tickcount64(div)); }

long long get_tick_us64() { return steady_ns() / 1000LL; }

int get_current_thread_id() { return static_cast<int>(syscall(SYS_gettid)); }

int zk_df(const char* path, unsigned int* free_kib, unsigned int* total_kib) {
  struct statfs st;
  unsigned int fr = 0;
  unsigned int total = 0;
  if (path != nullptr && statfs(path, &st) == 0) {
    const unsigned long long bsize = static_cast<unsigned long long>(st.f_bsize);
    // Shifting by 10 turns bytes into KiB: 1000 blocks of 4096 bytes give 4000.
    fr = static_cast<unsigned int>((static_cast<unsigned long long>(st.f_bfree) * bsize) >> 10);
    total = static_cast<unsigned int>((static_cast<unsigned long long>(st.f_blocks) * bsize) >> 10);
  }
  if (free_kib != nullptr) *free_kib = fr;
  if (total_kib != nullptr) *total_kib = total;
  return 0;
}

// Appends to out, padding 7 to "07".
void int2str(std::string& out, int value) {
  if (value < 10) out += "0";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  out += buf;
}

// "Jan  5 2024" and "09:03:07" give "20240105090307".
std::string x_get_build_time(const char* date, const char* time) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string result;
  // Fields the texts do not supply stay 0.
  char month_word[32] = {0};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (date != nullptr) std::sscanf(date, "%31s %d %d", month_word, &day, &year);
  // Stays 13 when no month name matches, as with a null date.
  int month = 13;
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(month_word, kMonths[i]) == 0) {
      month = i + 1;
      break;
    }
  }
  if (time != nullptr) std::sscanf(time, "%d:%d:%d", &hour, &minute, &second);
  int2str(result, year);
  int2str(result, month);
  int2str(result, day);
  int2str(result, hour);
  int2str(result, minute);
  int2str(result, second);
  return result;
}

std::string get_build_time(const char* date, const char* time) { return x_get_build_time(date, time); }

}  // namespace osal
}  // namespace zk
