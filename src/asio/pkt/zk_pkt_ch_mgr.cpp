/*
 * Keeps message channels in a slot table and addresses them by integer handle. Open builds a
 * channel in a free slot under the mutex and starts it after unlocking; Write, the queue query and
 * Close then find it through the table. Destroying the manager closes the channels still in their
 * slots.
 */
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
  // Listening and dialling channels share one table of count slots, so both kinds draw on the same
  // limit.
  explicit zk_pkt_ch_mgr_ctx(unsigned int count) : m_slots(m_mutex, count, ZK_TAG_PKT_LISTEN, ZK_TAG_PKT_DIAL) {}
  ~zk_pkt_ch_mgr_ctx() override {
    m_slots.ForEach([](const std::shared_ptr<zk_pkt_ch>& ch) {
      // A reference of its own keeps the channel alive until Close returns, whatever happens to
      // the slot.
      std::shared_ptr<zk_pkt_ch> hold = ch;
      hold->Close(false);
    });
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
    // The tag records the channel's direction, while the index alone picks the slot.
    handle = zk_mgr_context_base::MakeHandle(dial ? ZK_TAG_PKT_DIAL : ZK_TAG_PKT_LISTEN, index);
    try {
      ch = std::make_shared<zk_pkt_ch>(std::move(param), handle, url, dial, type);
    } catch (const std::exception& e) {
      ZK_LOGE("exception %s", e.what());
      return handle;
    }
    m_ctx->m_slots.Set(index, handle, ch);
  }
  // A Close by handle may overtake this call; the channel's own state lock settles the order, and
  // a channel closed first stays shut.
  ch->Open();
  return handle;
}

int zk_pkt_ch_mgr::Write(int handle, const void* data, unsigned int length, void* context) {
  static const zk_handle_texts texts{"Write", "Write", "tring to write to invalid Worker %x"};
  // A 10-byte message returns 10 once queued, not once sent. Null data with a non-zero length
  // returns -NNG_EINVAL.
  return m_ctx->m_slots.Call(handle, texts, -1, [&](zk_pkt_ch& ch) { return ch.Write(data, length, context); });
}

int zk_pkt_ch_mgr::GetSizeInTxQueue(int handle) {
  static const zk_handle_texts texts{"GetSizeInTxQueue", "GetSizeInTxQueue", "tring to write to invalid Worker %x"};
  const auto ch = m_ctx->m_slots.Find(handle, texts);
  // Counts messages, not bytes, including the one in flight: three queued and one in flight give
  // 4.
  return ch ? ch->GetMsgsInTxQueue() : 0;
}

void zk_pkt_ch_mgr::Close(int handle) {
  static const zk_handle_texts texts{"Close", "Close", "tring to close invalid Server %x"};
  // Closed outside the manager's lock, so a channel that ends here does not end under it.
  if (const auto ch = m_ctx->m_slots.Remove(handle, texts)) ch->Close(false);
}

}  // namespace asio
}  // namespace zk
