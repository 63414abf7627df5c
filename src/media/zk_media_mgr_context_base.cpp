#include "zk/media/zk_media_mgr_context_base.h"

#include <utility>

#include "zk/asio/stream/zk_mgr_context_base.h"
#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

zk_media_mgr_context_base::zk_media_mgr_context_base(std::shared_ptr<zk_media_cfg_base> cfg)
    : cfg(std::move(cfg)) {
  for (auto& id : m_lastId) id.store(-1, std::memory_order_relaxed);
}

zk_media_mgr_context_base::~zk_media_mgr_context_base() = default;

int zk_media_mgr_context_base::Idx2Id(int index) const {
  if (index < 0) return index;
  // Masking a larger index would hand out the handle of another channel.
  if (index >= static_cast<int>(kZkMaxSlots)) {
    ZK_LOGE("Invalid index %d", index);
    return -1;
  }
  const int id = zk_mgr_context_base::MakeHandle(ZK_TAG_MEDIA_CHANNEL, index);
  m_lastId[static_cast<size_t>(index)].store(id);
  return id;
}

int zk_media_mgr_context_base::Id2Idx(int id) const {
  if (id < 0 || zk_mgr_context_base::HandleTag(id) != ZK_TAG_MEDIA_CHANNEL) return -1;
  const int index = zk_mgr_context_base::HandleIndex(id);
  // The whole handle: one whose index was handed out again since reaches nothing.
  return m_lastId[static_cast<size_t>(index)].load() == id ? index : -1;
}

void zk_media_mgr_context_base::FindAndCall(int id, std::function<void(int, void*)> fn,
                                            void* arg) const {
  if (!fn) {
    ZK_LOGE("no function for ID %x", id);
    return;
  }
  const int index = Id2Idx(id);
  if (index < 0) ZK_LOGE("Invalid ID %x", id);
  fn(index, arg);
}

}  // namespace asio
}  // namespace zk
