// Sleeping, monotonic tick counts, the kernel thread id, a disk-space query and a compact build
// time stamp. Plain functions, safe on any thread.
#pragma once

#include <string>

#include "zk/zk_export.h"

namespace zk {
namespace osal {

// Sleep the whole time even when signals interrupt the sleep; 0 returns at once.
ZK_API void sleep_ms(unsigned int ms);
ZK_API void sleep_us(unsigned int us);
// Monotonic milliseconds divided by div (which must not be 0); the 32-bit form wraps.
ZK_API unsigned int get_tickcount32(unsigned int div);
ZK_API unsigned long long get_tickcount64(unsigned int div);
// Monotonic microseconds.
ZK_API long long get_tick_us64();
// The kernel's id of the calling thread (gettid), not the pthread handle.
ZK_API int get_current_thread_id();
// Free (including root-reserved) and total size of path's file system in KiB. Always returns 0;
// when statfs fails both outputs are set to 0.
ZK_API int zk_df(const char* path, unsigned int* free_kib, unsigned int* total_kib);
// Appends the decimal text of value, with a "0" in front when value < 10.
ZK_API void int2str(std::string& out, int value);
// "Mar  7 2021" and "09:05:30" (the compiler's __DATE__ and __TIME__) give "20210307090530".
ZK_API std::string x_get_build_time(const char* date, const char* time);
ZK_API std::string get_build_time(const char* date, const char* time);

}  // namespace osal
}  // namespace zk
