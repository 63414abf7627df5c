// Record passed to a media manager's OpenLogicChannel: which media channel to open, the executor
// the derived manager runs the channel's callbacks on, and those callbacks. Filled by the
// application before the open; the library reads none of it, the derived manager only reads it.
// Held by std::shared_ptr by the application and the manager's channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// Seen first: it brings the executor header in before namespace zk::asio is opened.
#include "zk/asio/stream/zk_asio_param_base.h"
#include "zk/media/zk_media_frame.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

class ZK_API zk_asio_media_mgr_param : public zk_asio_simple_param_base {
 public:
  ~zk_asio_media_mgr_param() override;

  // Runs the channel's callbacks.
  std::shared_ptr<zk::osal::zk_executor> m_executor;
  // Passed back to both callbacks.
  void* m_pUser = nullptr;
  // The media channel, as tag_zk_media_property::ch_no lists it.
  int32_t m_chNo = -1;
  // A frame of the channel is ready; the frame stays valid as long as it is held.
  std::function<void(int id, std::shared_ptr<zk::media::zk_media_frame> frame, void* user)> v_OnFrame;
  // The channel stopped because of an error.
  std::function<void(int id, void* user)> v_OnError;
};

}  // namespace asio
}  // namespace zk
