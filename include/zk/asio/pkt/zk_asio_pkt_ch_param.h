// Record of a packet channel: the common stream record (executor, v_OnRecv, v_OnSent); a channel
// reads nothing else. Filled by the application before zk_pkt_ch_mgr::Open and only read by the
// library afterwards; callbacks run on m_executor. Held by std::shared_ptr.
#pragma once

#include "zk/asio/stream/zk_asio_param_base.h"

namespace zk {
namespace asio {

class ZK_API zk_asio_pkt_ch_param : public zk_asio_param_base {
 public:
  ~zk_asio_pkt_ch_param() override;
};

}  // namespace asio
}  // namespace zk
