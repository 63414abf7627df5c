// Device handles and the base of every manager context. A handle is a positive int:
// bits 24..30 type tag, 16..23 slot index, 0..15 a sequence number drawn from one process-wide
// counter; -1 means no handle. Safe to use from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "zk/zk_export.h"

namespace zk {
namespace asio {

// Type tags of the managers' handles.
enum zk_handle_tag : int {
  ZK_TAG_MEDIA_CHANNEL = 1,
  ZK_TAG_TCP_SERVER = 2,
  ZK_TAG_TCP_WORKER = 3,
  ZK_TAG_FD_DEVICE = 4,
  ZK_TAG_PKT_LISTEN = 5,
  ZK_TAG_PKT_DIAL = 6,
  ZK_TAG_UART = 7,
};

// A handle has room for 256 slot indices; larger tables would make slots reachable only through
// a truncated index, so managers clamp their slot counts to this.
constexpr unsigned kZkMaxSlots = 256;

class ZK_API zk_mgr_context_base {
 public:
  virtual ~zk_mgr_context_base();

  // Draws the next sequence number (wrapping at 65536) and forms a handle.
  static int MakeHandle(int tag, int index);
  static int HandleTag(int handle) { return (handle >> 24) & 0x7F; }
  static int HandleIndex(int handle) { return (handle >> 16) & 0xFF; }

  // The process-wide sequence counter shared by all managers.
  static std::atomic<uint16_t> m_seq;
};

}  // namespace asio
}  // namespace zk
