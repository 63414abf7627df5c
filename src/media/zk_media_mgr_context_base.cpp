#include "zk/media/zk_media_mgr_context_base.h"

#include <utility>

#include "zk/asio/stream/zk_mgr_context_base.h"
#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

zk_media_mgr_context_base::zk_media_mgr_context_base(std::shared_ptr<zk_media_cfg_base> cfg)
    : cfg(std::move(cfg)) {}

zk_media_mgr_context_base::~zk_media_mgr_context_base() = default;

int zk_media_mgr_context_base::Idx2Id(int index) const {
  if (index < 0) return index;
  // Masking a larger index would hand out the handle of another channel.
  if (index >= static_cast<int>(kZkMaxSlots)) {
    ZK_LOGE("Invalid index %d", index);
    return -1;
  }
  return zk_mgr_context_base::MakeHandle(ZK_TAG_MEDIA_CHANNEL, index);
}

int zk_media_mgr_context_base::Id2Idx(int id) const {
  if (zk_mgr_context_base::HandleTag(id) != ZK_TAG_MEDIA_CHANNEL) return -1;
  return zk_mgr_context_base::HandleIndex(id);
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
