/*
 * Packs tag, index and a shared, wrapping 16-bit sequence into one handle: tag 1, index 2,
 * sequence 5 give 0x01020005.
 */
#include "zk/asio/stream/zk_mgr_context_base.h"

namespace zk {
namespace asio {

std::atomic<uint16_t> zk_mgr_context_base::m_seq{0};

zk_mgr_context_base::~zk_mgr_context_base() = default;

int zk_mgr_context_base::MakeHandle(int tag, int index) {
  const uint16_t seq = m_seq.fetch_add(1);
  return (tag << 24) | ((index << 16) & 0xFF0000) | static_cast<int>(seq);
}

}  // namespace asio
}  // namespace zk
