// Record of a TCP client worker: the peer to connect to and the reconnect delay, on top of the
// common stream record. Filled by the application before OpenWorkerSocket and only read by the
// library afterwards; callbacks run on m_executor. Held by std::shared_ptr.
#pragma once

#include <string>

#include "zk/asio/stream/zk_asio_param_base.h"

namespace zk {
namespace asio {

class ZK_API zk_worker_socket_param : public zk_asio_param_base {
 public:
  ~zk_worker_socket_param() override;

  // Host name or numeric address, and service name or decimal port, of the peer.
  std::string m_remoteAddr;
  std::string m_remotePort;
  // Delay before a new attempt after a failure or a lost connection; 0 never reconnects.
  unsigned m_reconnectMs = 0;
  // TCP keep-alive of the connection, so a peer that vanished without a word (power lost, cable
  // pulled) is detected and reported as a read error: probes start after m_keepAliveIdleS
  // seconds without traffic, repeat every m_keepAliveIntervalS seconds, and m_keepAliveCount
  // unanswered ones end the connection. m_keepAliveIdleS 0 (the default) leaves keep-alive off;
  // the other two at 0 keep the system's values.
  unsigned m_keepAliveIdleS = 0;
  unsigned m_keepAliveIntervalS = 0;
  unsigned m_keepAliveCount = 0;
};

}  // namespace asio
}  // namespace zk
