#include "zk/asio/pkt/zk_pkt_ch_mgr.h"

#include <exception>
#include <mutex>
#include <utility>

#include "asio/stream/zk_slot_table.h"
#include "zk/asio/pkt/zk_asio_pkt_ch_param.h"
#include "zk/asio/pkt/zk_pkt_ch.h"
#include "zk/asio/stream/zk_mgr_context_base.h"
#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

class zk_pkt_ch_mgr::zk_pkt_ch_mgr_ctx : public zk_mgr_context_base {
 public:
  explicit zk_pkt_ch_mgr_ctx(unsigned int count) : m_slots(count) {}
  ~zk_pkt_ch_mgr_ctx() override {
    m_slots.ForEach([](const std::shared_ptr<zk_pkt_ch>& ch) {
      std::shared_ptr<zk_pkt_ch> hold = ch;
      hold->Close(false);
    });
  }

  // A handle reaches the table only with a channel tag and an index inside the table.
  bool Valid(int handle) const {
    const int tag = HandleTag(handle);
    return (tag == ZK_TAG_PKT_LISTEN || tag == ZK_TAG_PKT_DIAL) && m_slots.InRange(HandleIndex(handle));
  }

  std::shared_ptr<zk_pkt_ch> Get(int handle) {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_slots.Get(HandleIndex(handle));
  }

  std::mutex m_mutex;
  zk_slot_table<zk_pkt_ch> m_slots;
};

zk_pkt_ch_mgr::zk_pkt_ch_mgr(unsigned int count, std::shared_ptr<zk::osal::zk_executor> executor)
    : zk_invokable(std::move(executor)), m_ctx(new zk_pkt_ch_mgr_ctx(count)) {}

zk_pkt_ch_mgr::~zk_pkt_ch_mgr() { m_ctx.reset(); }

int zk_pkt_ch_mgr::Open(const std::string& url, bool dial, std::shared_ptr<zk_asio_pkt_ch_param> param,
                        E_PKT_TYPE type) {
  // The channel binds itself to the record's executor; without one it could not exist.
  if (!param || !param->m_executor) {
    ZK_LOGE("Invalid param");
    return -1;
  }
  std::shared_ptr<zk_pkt_ch> ch;
  int handle = -1;
  {
    std::lock_guard<std::mutex> lk(m_ctx->m_mutex);
    const int index = m_ctx->m_slots.FindFree("GetOneIdx");
    if (index < 0) return -1;
    handle = zk_mgr_context_base::MakeHandle(dial ? ZK_TAG_PKT_DIAL : ZK_TAG_PKT_LISTEN, index);
    try {
      ch = std::make_shared<zk_pkt_ch>(std::move(param), handle, url, dial, type);
    } catch (const std::exception& e) {
      ZK_LOGE("exception %s", e.what());
      return handle;
    }
    m_ctx->m_slots.Set(index, ch);
  }
  ch->Open();
  return handle;
}

int zk_pkt_ch_mgr::Write(int handle, const void* data, unsigned int length, void* context) {
  if (!m_ctx->Valid(handle)) {
    ZK_LOGE("Invalid ID %x", handle);
    return -1;
  }
  std::shared_ptr<zk_pkt_ch> ch = m_ctx->Get(handle);
  if (!ch) {
    ZK_LOGE("tring to write to invalid Worker %x", handle);
    return -1;
  }
  return ch->Write(data, length, context);
}

int zk_pkt_ch_mgr::GetSizeInTxQueue(int handle) {
  if (!m_ctx->Valid(handle)) {
    ZK_LOGE("Invalid ID %x", handle);
    return 0;
  }
  std::shared_ptr<zk_pkt_ch> ch = m_ctx->Get(handle);
  if (!ch) {
    ZK_LOGE("tring to write to invalid Worker %x", handle);
    return 0;
  }
  return ch->GetMsgsInTxQueue();
}

void zk_pkt_ch_mgr::Close(int handle) {
  if (!m_ctx->Valid(handle)) {
    ZK_LOGE("Invalid ID %x", handle);
    return;
  }
  std::shared_ptr<zk_pkt_ch> ch;
  {
    std::lock_guard<std::mutex> lk(m_ctx->m_mutex);
    ch = m_ctx->m_slots.Take(zk_mgr_context_base::HandleIndex(handle));
    if (!ch) {
      ZK_LOGE("tring to close invalid Server %x", handle);
      return;
    }
    ch->Close(false);
  }
  // The manager's reference goes outside the lock, so a channel that ends here does not end
  // under it.
  ch.reset();
}

}  // namespace asio
}  // namespace zk
