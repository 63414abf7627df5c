// zk_pkt_ch_mgr: packet channels (zk_pkt_ch) by integer handle in a fixed number of slots; tag 5
// for a listening channel, 6 for a dialing one. Every operation may be called from any thread and
// runs on the caller's thread; each channel's callbacks run on the executor of its own record.
// Owned by the application (std::shared_ptr or by value); its destruction closes every channel.
#pragma once

#include <memory>
#include <string>

// The record first: it brings zk_executor.h, whose io_context must be declared before anything
// opens namespace zk::asio.
#include "zk/asio/pkt/zk_asio_pkt_ch_param.h"
#include "zk/asio/pkt/zk_pkt_type.h"
#include "zk/osal/zk_invokable.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

class ZK_API zk_pkt_ch_mgr : public zk::osal::zk_invokable {
 public:
  // The slot table and its mutex; defined in the source.
  class zk_pkt_ch_mgr_ctx;

  // count slots (at most 256, the indices a handle can carry); executor serves the invokable base.
  zk_pkt_ch_mgr(unsigned int count, std::shared_ptr<zk::osal::zk_executor> executor);
  // Closes every channel still in a slot. Must not race with other calls.
  ~zk_pkt_ch_mgr() override;

  // Puts a new channel into the lowest free slot and opens it (dial true: dial url, false: listen
  // on it). Returns the handle also when the channel failed to open (it keeps its slot until
  // Close); -1 when no slot is free or param or its executor is missing.
  int Open(const std::string& url, bool dial, std::shared_ptr<zk_asio_pkt_ch_param> param, E_PKT_TYPE type);
  // The channel's Write result (length or negated nng code); -1 for a bad handle or empty slot.
  int Write(int handle, const void* data, unsigned int length, void* context);
  // Messages the channel still has to hand to nng; 0 for a bad handle or empty slot.
  int GetSizeInTxQueue(int handle);
  // Frees the slot and closes the channel (outside the manager's lock, so a callback may call the
  // manager meanwhile); when it returns the channel's socket is closed and its URL free. A stale
  // handle (its slot freed or reused since) reaches nothing.
  void Close(int handle);

 private:
  std::unique_ptr<zk_pkt_ch_mgr_ctx> m_ctx;
};

}  // namespace asio
}  // namespace zk
