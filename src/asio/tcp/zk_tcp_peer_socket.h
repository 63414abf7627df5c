// Internal: an accepted peer connection handed from the server's accept completion to the accept
// hook, which may move the socket into a worker. Executor thread of the server only.
#pragma once

#include <asio/ip/tcp.hpp>

#include "zk/asio/tcp/zk_tcp_worker.h"

namespace zk {
namespace asio {

struct zk_tcp_peer_socket {
  ::asio::ip::tcp::socket m_socket;
};

}  // namespace asio
}  // namespace zk
