// Record of a TCP server and of every worker it accepts: the listening port and the accept
// callback, on top of the common stream record (whose v_OnRecv, v_OnError and v_OnSent serve all
// accepted workers). Filled before OpenServerSocket, then only read; callbacks run on m_executor.
#pragma once

#include <string>

#include "zk/asio/stream/zk_asio_param_base.h"

namespace zk {
namespace asio {

class ZK_API zk_acceptor_socket_param : public zk_asio_param_base {
 public:
  ~zk_acceptor_socket_param() override;

  // Not read by the library; free for the application's own bookkeeping.
  std::string m_reserved0;
  std::string m_reserved1;
  unsigned m_reserved2 = 0;

  // A peer was accepted and is now the worker worker_id of server server_id.
  std::function<void(int server_id, int worker_id, void* user)> v_OnAccepted;
  // Decimal TCP port to listen on (all IPv4 addresses); text that is not a number means 0, a
  // port the system chooses. Only the low 16 bits of the number count.
  std::string m_listenPort;
  // TCP keep-alive of every accepted connection; as in zk_worker_socket_param (0: off).
  unsigned m_keepAliveIdleS = 0;
  unsigned m_keepAliveIntervalS = 0;
  unsigned m_keepAliveCount = 0;
};

}  // namespace asio
}  // namespace zk
