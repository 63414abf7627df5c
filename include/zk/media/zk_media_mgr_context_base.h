// Base of a media manager's context: forms and decodes the tag-1 handles of its logical channels
// from the process-wide sequence counter, and routes a handle to a function by index. It has no
// lock and no table: a derived context keeps its own channel table and guards it. It remembers
// the last handle formed for each index (atomically), so a handle reaches its index only until
// the next handle for that index is formed. Any thread may call it; FindAndCall runs the function
// on the caller's thread. Owned by the derived manager.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>

#include "zk/media/zk_media_cfg_base.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

class ZK_API zk_media_mgr_context_base {
 public:
  explicit zk_media_mgr_context_base(std::shared_ptr<zk_media_cfg_base> cfg);
  virtual ~zk_media_mgr_context_base();

  // The handle of channel index, with a fresh sequence number; it becomes the one handle of that
  // index (the previous one goes stale). A negative index is returned as it is and draws none. An
  // index above 255 has no room in a handle: ERROR "Invalid index %d", -1.
  int Idx2Id(int index) const;
  // The index in a media handle that is the last one formed for its index, else -1: a stale
  // handle (its index handed out again since) gets the answer of a handle that is not a media
  // handle. No table size is examined: the derived context compares the index with its table.
  int Id2Idx(int id) const;
  // Calls fn(Id2Idx(id), arg) once, on this thread; a handle that is not a media handle, or is
  // stale, logs ERROR "Invalid ID %x" first and reaches fn with index -1. An empty fn is refused
  // with ERROR "no function for ID %x" and not called.
  void FindAndCall(int id, std::function<void(int, void*)> fn, void* arg) const;

  std::shared_ptr<zk_media_cfg_base> cfg;

 private:
  // The last handle formed for each index, -1 before the first.
  mutable std::array<std::atomic<int>, 256> m_lastId;
};

}  // namespace asio
}  // namespace zk
