#include "zk/asio/tcp/zk_tcp_server.h"

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cstdlib>

#include "osal/zk_callback_guard.h"
#include "asio/tcp/zk_tcp_peer_socket.h"
#include "zk/log/zk_log.h"
#include "zk/osal/zk_executor.h"

namespace zk {
namespace asio {

class zk_tcp_server::zk_tcp_server_context {
 public:
  zk_tcp_server_context(::asio::io_context& io, const accept_hook& hook) : m_socket(io), m_onAccept(hook) {}

  // Used on the executor thread only, apart from construction and destruction.
  ::asio::ip::tcp::acceptor m_socket;
  accept_hook m_onAccept;
};

namespace {

const std::shared_ptr<zk_acceptor_socket_param>& checked(const std::shared_ptr<zk_acceptor_socket_param>& param) {
  if (!param || !param->m_executor) throw std::invalid_argument("server without an executor");
  return param;
}

}  // namespace

zk_tcp_server::zk_tcp_server(std::shared_ptr<zk_acceptor_socket_param> param, int id, const accept_hook& onAccept)
    : zk_invokable(checked(param)->m_executor),
      m_id(id),
      m_ctx(new zk_tcp_server_context(param->m_executor->GetSysContext(), onAccept)) {
  // No validation, as documented: text that is not a number is port 0; the low 16 bits count.
  const long value = std::strtol(param->m_listenPort.c_str(), nullptr, 10);
  const auto port = static_cast<unsigned short>(static_cast<unsigned long>(value) & 0xFFFFu);
  const ::asio::ip::tcp::endpoint endpoint(::asio::ip::address_v4::any(), port);
  auto& acceptor = m_ctx->m_socket;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(::asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(::asio::socket_base::max_listen_connections);
  m_param = std::move(param);
}

zk_tcp_server::~zk_tcp_server() {
  std::error_code ec;
  if (m_ctx->m_socket.is_open()) m_ctx->m_socket.close(ec);
}

void zk_tcp_server::do_accept() {
  // The completion holds the server only weakly: a server released by its manager is not kept
  // listening by its own pending accept, and a completion that finds it gone does nothing.
  std::weak_ptr<zk_tcp_server> weak = shared_from_this();
  m_ctx->m_socket.async_accept([weak](const std::error_code& ec, ::asio::ip::tcp::socket socket) {
    auto self = weak.lock();
    if (!self) return;
    if (ec) {
      x_log_entry(ZK_LOG_ERROR, "operator()", __LINE__, "async_accept on:%p %d %s ec:%d %s",
                  static_cast<void*>(self.get()), self->m_id, self->m_name.c_str(), ec.value(), ec.message().c_str());
      return;
    }
    zk_tcp_peer_socket peer{std::move(socket)};
    if (!zk_guarded_call("operator()", __LINE__, self->m_ctx->m_onAccept, self->m_param, peer)) {
      x_log_entry(ZK_LOG_ERROR, "operator()", __LINE__, "m_onAccept is needed");
    }
    // A peer the hook left in place is closed when peer goes out of scope.
    if (self->m_ctx->m_socket.is_open()) self->do_accept();
  });
}

void zk_tcp_server::Close() {
  auto self = shared_from_this();
  ::asio::post(m_ctx->m_socket.get_executor(), [self] {
    std::error_code ec;
    if (self->m_ctx->m_socket.is_open()) self->m_ctx->m_socket.close(ec);
    if (ec) ZK_LOGE("close %s", ec.message().c_str());
    // The cancelled accept completes after this step; one more step queued behind it keeps the
    // server alive so that completion still reports the end of the loop.
    ::asio::post(self->m_ctx->m_socket.get_executor(), [self] {});
  });
}

}  // namespace asio
}  // namespace zk
