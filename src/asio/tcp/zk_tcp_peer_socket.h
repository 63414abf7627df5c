// Internal: an accepted peer connection handed from the server's accept completion to the accept
// hook, which may move the socket into a worker. Executor thread of the server only.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "zk/asio/tcp/zk_tcp_worker.h"

namespace zk {
namespace asio {

// Sockets and acceptors bound to the io context's own executor rather than the type-erased
// any_io_executor: 40 bytes instead of 88 per socket, and every pending operation on it drops
// two type-erased executor copies (a pending read of an idle connection shrinks by a third).
using zk_tcp_socket = ::asio::basic_stream_socket<::asio::ip::tcp, ::asio::io_context::executor_type>;
using zk_tcp_acceptor = ::asio::basic_socket_acceptor<::asio::ip::tcp, ::asio::io_context::executor_type>;

struct zk_tcp_peer_socket {
  zk_tcp_socket m_socket;
};

}  // namespace asio
}  // namespace zk
