// Watches files and directories through inotify and calls back once per event, with the kernel's
// mask and the event's letters; can also poll whether a path exists. Callbacks run on the thread of
// the watcher's own descriptor service ("epoll_svc"), never with the watcher's lock held, so they may
// add and remove watches (but not stop or destroy the watcher, which joins that thread). The caller
// owns the watcher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zk/zk_export.h"

namespace zk {
namespace asio {

// wd: the watch descriptor; name: the event's name ("" when none, the polled path for a poll
// report); letters: one letter per set bit 0..15 of "acew0rmyndDM uox"; mask: the full kernel mask.
typedef int (*zk_notify_cb)(void* wd, void* user, const char* name, const char* letters, int mask);

// One watch.
struct zk_notify_cb_ctx {
  void* user = nullptr;
  zk_notify_cb cb = nullptr;
  std::string poll_path;    // empty: no existence polling
  uint32_t poll_ticks = 0;  // quiet periods between polls; 0 = none
  uint32_t poll_count = 0;
  bool exists = false;  // result of the last poll or refresh
};

class ZK_API zk_inotify {
 public:
  zk_inotify();
  virtual ~zk_inotify();
  zk_inotify(const zk_inotify&) = delete;
  zk_inotify& operator=(const zk_inotify&) = delete;

  // 0 on success; -1 when already started or on failure (then Stop before trying again).
  int Start();
  // 0 when a started watcher was stopped, -1 otherwise. Watch records stay.
  int Stop();
  // letters: nullptr for all events of mask 0xFFF; letters not in the table are ignored. With a
  // polled path and a period, the path's appearance and disappearance are reported as "n" (0x100)
  // and "d" (0x200) about every period quiet seconds. Returns the watch descriptor, 0 on failure.
  int AddWatch(const char* path, const char* letters, void* user, zk_notify_cb cb, const char* poll_path,
               unsigned poll_period);
  // The kernel's result: 0, or -1 when there was no such watch.
  int RemoveWatch(void* wd);

  class zk_inotify_ctx;

 private:
  friend struct zk_inotify_probe;  // internal, for the tests
  std::shared_ptr<zk_inotify_ctx> m_ctx;
};

}  // namespace asio
}  // namespace zk
