#include "osal/zk_executor_access.h"
#include "zk/asio/tcp/zk_tcp_server.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "osal/zk_callback_guard.h"
#include "asio/tcp/zk_tcp_peer_socket.h"
#include "zk/log/zk_log.h"
#include "zk/osal/zk_executor.h"

namespace zk {
namespace asio {

namespace {

// Listen queue length: the usual system maximum, whatever the build's SOMAXCONN says.
constexpr int kListenBacklog = 128;
// Retry wait after a failed accept (descriptors or memory run out): doubles up to the cap and
// starts again from the first step after the next accepted peer.
constexpr std::chrono::milliseconds kRetryFirst(10);
constexpr std::chrono::milliseconds kRetryMax(1000);
// A failing accept repeats as fast as it retries; its line is written at most this often.
constexpr std::chrono::seconds kRetryLogEvery(1);

const std::shared_ptr<zk_acceptor_socket_param>& checked(const std::shared_ptr<zk_acceptor_socket_param>& param) {
  if (!param || !param->m_executor) throw std::invalid_argument("server without an executor");
  return param;
}

}  // namespace

class zk_tcp_server::zk_tcp_server_context {
 public:
  zk_tcp_server_context(::asio::io_context& io, const accept_hook& hook)
      : m_socket(io), m_retryTimer(io), m_onAccept(hook) {}

  // Used on the executor thread only, apart from construction and destruction (and a close when
  // no loop runs any more).
  zk_tcp_acceptor m_socket;
  ::asio::steady_timer m_retryTimer;
  accept_hook m_onAccept;
  std::chrono::milliseconds m_retryDelay = kRetryFirst;
  std::chrono::steady_clock::time_point m_lastRetryLog{};
  bool m_retryLogged = false;
  // Set by Close: a retry wait that completes afterwards starts nothing.
  bool m_closed = false;
};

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
  acceptor.listen(kListenBacklog);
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
  m_ctx->m_socket.async_accept([weak](const std::error_code& ec, zk_tcp_socket socket) {
    auto self = weak.lock();
    if (!self) return;
    if (ec) {
      self->OnAcceptError(ec);
      return;
    }
    self->m_ctx->m_retryDelay = kRetryFirst;
    zk_tcp_peer_socket peer{std::move(socket)};
    if (!zk_guarded_call("operator()", __LINE__, self->m_ctx->m_onAccept, self->m_param, peer)) {
      x_log_entry(ZK_LOG_ERROR, "operator()", __LINE__, "m_onAccept is needed");
    }
    // A peer the hook left in place is closed when peer goes out of scope.
    if (self->m_ctx->m_socket.is_open()) self->do_accept();
  });
}

void zk_tcp_server::OnAcceptError(const std::error_code& ec) {
  auto& c = *m_ctx;
  const bool cancelled = ec == ::asio::error::operation_aborted || c.m_closed || !c.m_socket.is_open();
  const auto now = std::chrono::steady_clock::now();
  // The loop's end is always reported; a repeating transient failure once a second.
  if (cancelled || !c.m_retryLogged || now - c.m_lastRetryLog >= kRetryLogEvery) {
    x_log_entry(ZK_LOG_ERROR, "operator()", __LINE__, "async_accept on:%p %d %s ec:%d %s", static_cast<void*>(this),
                m_id, m_name.c_str(), ec.value(), ec.message().c_str());
    if (!cancelled) {
      c.m_lastRetryLog = now;
      c.m_retryLogged = true;
    }
  }
  if (cancelled) return;
  // A transient failure (out of descriptors, a peer that reset before it was taken) must not end
  // the loop while the socket stays open and keeps queueing peers: wait, then accept again.
  c.m_retryTimer.expires_after(c.m_retryDelay);
  c.m_retryDelay = std::min(c.m_retryDelay * 2, kRetryMax);
  std::weak_ptr<zk_tcp_server> weak = shared_from_this();
  c.m_retryTimer.async_wait([weak](const std::error_code& wec) {
    auto self = weak.lock();
    if (!self || wec || self->m_ctx->m_closed || !self->m_ctx->m_socket.is_open()) return;
    self->do_accept();
  });
}

void zk_tcp_server::Close() {
  auto self = shared_from_this();
  // Closed when this returns (the port is free again), serialised with the loop's own use of the
  // socket; after the loop has ended it runs right here.
  zk::osal::zk_run_on_loop(*m_param->m_executor, [self] {
    auto& c = *self->m_ctx;
    c.m_closed = true;
    c.m_retryTimer.cancel();
    std::error_code ec;
    if (c.m_socket.is_open()) c.m_socket.close(ec);
    if (ec) ZK_LOGE("close %s", ec.message().c_str());
    // The cancelled accept completes after this step and reports the end of the loop; a step
    // queued behind it keeps the server alive until then (dropped unrun if the loop ends first).
    zk::osal::zk_post(*self->m_param->m_executor, [self] {});
  });
}

}  // namespace asio
}  // namespace zk
