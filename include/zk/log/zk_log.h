// The log entry point of the process: every diagnostic of the library (and of applications that
// want it) goes through x_log_entry. Callable from any thread at any time, also before anything
// else of the library is used; lines reach standard error through the writer thread (zk_log_th.h).
//
// Control file: the first entry of the process, and then an entry at most every ten seconds, reads
// a decimal filter level (0 to 700) from the first line of "/run/zklog", a file any process on the
// machine shares. The environment variable ZK_LOG_CONTROL names another file for a process (and
// the processes it starts); set to an empty value it switches the control file off. Only a regular
// file is read, opened without blocking, so a FIFO or a device there is ignored.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "zk/zk_export.h"

enum ZK_LOG_SEVERITY_LEVEL : int {
  ZK_LOG_FATAL = 0,
  ZK_LOG_ALERT = 100,
  ZK_LOG_CRIT = 200,
  ZK_LOG_ERROR = 300,
  ZK_LOG_WARN = 400,
  ZK_LOG_NOTICE = 500,
  ZK_LOG_INFO = 600,
  ZK_LOG_DEBUG = 700,
};

// Called on the logging thread with every entry (also those above the filter level) while set.
typedef void (*x_log_hook_t)(int level, const char* func, int line, const char* msg);

// The configuration record. The five reserved integers are carried, never interpreted.
struct x_log_cfg {
  int reserved0 = 300;
  int reserved1 = 0;
  int reserved2 = 0;
  int reserved3 = 10;
  int reserved4 = 50;
  x_log_hook_t hook = nullptr;
  bool write_after_hook = true;
};

namespace zk_log {
// Filter level: entries with a greater level produce no line. Initially 500 (NOTICE).
ZK_API extern int slg;
// The active configuration.
ZK_API extern x_log_cfg s_cfg;
ZK_API void InitLog(const x_log_cfg* cfg);
ZK_API void SetLevel(ZK_LOG_SEVERITY_LEVEL level);
}  // namespace zk_log

// Logs one entry; func is the bare name of the calling function. Never fails towards the caller.
ZK_API void x_log_entry(ZK_LOG_SEVERITY_LEVEL level, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Returns once every line queued before the call has been written to standard error, or after
// timeout_ms milliseconds. Returns true when everything was written; false at the timeout (also
// when other threads keep the queue from ever running empty) and on the writer's own thread.
ZK_API bool x_log_flush(unsigned int timeout_ms);
// Bounds the memory of the lines waiting for the writer: a line that would take the queued text
// (each line counted with what holds it in memory: 128 bytes beyond its characters) over the limit
// is dropped and counted instead of waiting, and the writer says "zk_log: <n> lines dropped"
// once it has caught up. The default is 8 MiB; 0 lets the queue grow without bound.
ZK_API void x_log_set_queue_limit(size_t bytes);
ZK_API void x_log_set_filter_level(ZK_LOG_SEVERITY_LEVEL level);
ZK_API void x_log_init(const x_log_cfg* cfg);
ZK_API void x_log_set_hook(x_log_hook_t hook);
ZK_API void x_log_set_hook_ex(x_log_hook_t hook, bool write_after_hook);
// Bounded formatting: a null buffer or a size of 0 or less writes nothing and returns 0; size 1
// stores an empty string and returns 0; otherwise the characters stored (always terminated),
// size - 1 when the text was cut or the formatter failed.
ZK_API int x_log_vsnprintf(char* buf, int size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
ZK_API int x_log_snprintf(char* buf, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

namespace zk {
namespace media {
// Media code's name for x_log_set_hook; returns 0.
ZK_API int zma_set_log_hook(x_log_hook_t hook);
}  // namespace media
}  // namespace zk

// Shorthands used throughout the library: the function name is the compiler's bare name.
// The format is part of __VA_ARGS__, so a call with a format only is standard C++17 (no ##).
#define ZK_LOG(level, ...) x_log_entry((level), __FUNCTION__, __LINE__, __VA_ARGS__)
#define ZK_LOGF(...) ZK_LOG(ZK_LOG_FATAL, __VA_ARGS__)
#define ZK_LOGA(...) ZK_LOG(ZK_LOG_ALERT, __VA_ARGS__)
#define ZK_LOGC(...) ZK_LOG(ZK_LOG_CRIT, __VA_ARGS__)
#define ZK_LOGE(...) ZK_LOG(ZK_LOG_ERROR, __VA_ARGS__)
#define ZK_LOGW(...) ZK_LOG(ZK_LOG_WARN, __VA_ARGS__)
#define ZK_LOGN(...) ZK_LOG(ZK_LOG_NOTICE, __VA_ARGS__)
#define ZK_LOGI(...) ZK_LOG(ZK_LOG_INFO, __VA_ARGS__)
#define ZK_LOGD(...) ZK_LOG(ZK_LOG_DEBUG, __VA_ARGS__)
