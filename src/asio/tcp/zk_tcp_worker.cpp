#include "osal/zk_executor_access.h"
#include "zk/asio/tcp/zk_tcp_worker.h"

#include <asio/basic_waitable_timer.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <new>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "osal/zk_callback_guard.h"
#include "asio/tcp/zk_tcp_peer_socket.h"
#include "zk/asio/stream/zk_acceptor_socket_param.h"
#include "zk/asio/stream/zk_worker_socket_param.h"
#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

namespace {

// The keep-alive settings of a record (client or server); idle 0 is off.
struct keepalive_settings {
  unsigned idle = 0;
  unsigned interval = 0;
  unsigned count = 0;
};

template <typename Record>
keepalive_settings keepalive_of(const Record* r) {
  if (!r) return {};
  return {r->m_keepAliveIdleS, r->m_keepAliveIntervalS, r->m_keepAliveCount};
}

// The record of a client worker (checked once, at construction).
const zk_worker_socket_param& client_record(const std::shared_ptr<zk_asio_param_base>& p) {
  return static_cast<const zk_worker_socket_param&>(*p);
}

// A client worker's keep-alive comes from its record, an accepted worker's from its server's.
keepalive_settings keepalive_for(const std::shared_ptr<zk_asio_param_base>& p, bool client) {
  if (client) return keepalive_of(&client_record(p));
  return keepalive_of(dynamic_cast<const zk_acceptor_socket_param*>(p.get()));
}

// Executor thread. A failure is logged and the connection goes on without (or with the
// system's) keep-alive.
void apply_keepalive(zk_tcp_socket& s, const keepalive_settings& k) {
  if (k.idle == 0 || !s.is_open()) return;
  using idle_opt = ::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using interval_opt = ::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using count_opt = ::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  std::error_code ec;
  s.set_option(::asio::socket_base::keep_alive(true), ec);
  if (!ec) s.set_option(idle_opt(static_cast<int>(k.idle)), ec);
  if (!ec && k.interval != 0) s.set_option(interval_opt(static_cast<int>(k.interval)), ec);
  if (!ec && k.count != 0) s.set_option(count_opt(static_cast<int>(k.count)), ec);
  if (ec) x_log_entry(ZK_LOG_ERROR, "apply_keepalive", __LINE__, "keepalive %s", ec.message().c_str());
}

using reconnect_timer =
    ::asio::basic_waitable_timer<std::chrono::steady_clock, ::asio::wait_traits<std::chrono::steady_clock>,
                                 ::asio::io_context::executor_type>;

// The reconnect wait and the counter that tells its current arming from superseded ones.
struct reconnect_wait {
  explicit reconnect_wait(::asio::io_context& io) : timer(io) {}
  reconnect_timer timer;
  unsigned gen = 0;
};

// Room for one pending read or connect on a TCP socket with the handlers below: asio 1.22 needs
// 128 and 112 bytes on 64-bit targets, 68 and 56 on 32-bit ARM.
constexpr std::size_t kOpSlotBytes = sizeof(void*) == 8 ? 128 : 72;

}  // namespace

// Everything below is touched on the worker's executor thread only (Open of a client writes the
// endpoint before posting the first attempt). An idle connection keeps one of these per worker,
// so it holds only what the connection needs: the records, which the worker keeps alive through
// m_param, are read where they are used rather than copied.
class zk_tcp_worker::zk_tcp_worker_context {
 public:
  explicit zk_tcp_worker_context(::asio::io_context& io) : m_endpoint(::asio::ip::tcp::v4(), 0), m_socket(io) {}

  explicit zk_tcp_worker_context(zk_tcp_socket&& peer)
      : m_endpoint(::asio::ip::tcp::v4(), 0), m_bAccepted(true), m_connected(true), m_socket(std::move(peer)) {}

  // Handler memory for the first posted attempt, the connect and, once connected, the read: none
  // of them needs it while another does, so an idle connection keeps its pending read inside the
  // worker instead of in a block of its own, and no hole is left where the finished connect's
  // block was. An operation that does not fit, or finds the slot taken, gets the heap. Executor
  // thread only, but for the post in Open, which the post itself hands over; the handlers that use
  // the slot hold the worker, so it outlives their operations.
  void* AllocateOp(std::size_t n, std::size_t align) {
    if (!m_opSlotBusy && n <= sizeof(m_opSlot) && align <= alignof(void*)) {
      m_opSlotBusy = true;
      return m_opSlot;
    }
    return ::operator new(n);
  }
  void FreeOp(void* p) {
    if (p == static_cast<void*>(m_opSlot)) {
      m_opSlotBusy = false;
      return;
    }
    ::operator delete(p);
  }

  ::asio::ip::tcp::endpoint m_endpoint;
  bool m_bAccepted = false;
  // A client worker whose record is a zk_worker_socket_param (the only kind it can connect).
  bool m_client = false;
  // Transmit only on an established connection.
  bool m_connected = false;
  // Set by the final close: no attempt or wait is started afterwards.
  bool m_final = false;
  zk_tcp_socket m_socket;
  // Created by the first ScheduleReconnect: a worker that never waits has none.
  std::unique_ptr<reconnect_wait> m_reconnect;
  // Bumped by every attempt and every socket close (and the wait's by every arming), so a
  // completion that belongs to an older attempt or wait (cancelled by a close or a re-arm) is
  // recognised and does nothing.
  unsigned m_connectGen = 0;
  bool m_opSlotBusy = false;
  alignas(void*) unsigned char m_opSlot[kOpSlotBytes];
};

namespace {

// Puts an operation into its worker's op slot (or, failing that, on the heap).
template <typename T>
struct op_slot_allocator {
  using value_type = T;
  explicit op_slot_allocator(zk_tcp_worker::zk_tcp_worker_context* c) noexcept : ctx(c) {}
  template <typename U>
  op_slot_allocator(const op_slot_allocator<U>& other) noexcept : ctx(other.ctx) {}
  T* allocate(std::size_t n) { return static_cast<T*>(ctx->AllocateOp(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ctx->FreeOp(p); }
  template <typename U>
  bool operator==(const op_slot_allocator<U>& other) const noexcept {
    return ctx == other.ctx;
  }
  template <typename U>
  bool operator!=(const op_slot_allocator<U>& other) const noexcept {
    return ctx != other.ctx;
  }
  zk_tcp_worker::zk_tcp_worker_context* ctx;
};

}  // namespace

zk_tcp_worker::zk_tcp_worker(std::shared_ptr<zk_asio_param_base> param, int id)
    : zk_stream_base(std::move(param), id, std::string()), m_ctx(new zk_tcp_worker_context(m_ioContext)) {
  m_ctx->m_client = dynamic_cast<const zk_worker_socket_param*>(m_param.get()) != nullptr;
}

zk_tcp_worker::zk_tcp_worker(std::shared_ptr<zk_asio_param_base> param, int id, zk_tcp_peer_socket& peer)
    : zk_stream_base(std::move(param), id, std::string()),
      m_ctx(new zk_tcp_worker_context(std::move(peer.m_socket))) {}

zk_tcp_worker::~zk_tcp_worker() = default;

std::shared_ptr<zk_tcp_worker> zk_tcp_worker::Self() {
  return std::static_pointer_cast<zk_tcp_worker>(shared_from_this());
}

bool zk_tcp_worker::Open() {
  if (m_ctx->m_bAccepted) {
    // On the server's executor thread, which is this worker's (they share the record).
    apply_keepalive(m_ctx->m_socket, keepalive_for(m_param, false));
    StartRead();
    return true;
  }
  if (!m_ctx->m_client) {
    ZK_LOGE("not a client record");
    return false;
  }
  const auto& p = client_record(m_param);
  ::asio::ip::tcp::resolver resolver(m_ioContext);
  // Throws std::system_error ("resolve: ...") to the opener, as documented.
  const auto results = resolver.resolve(p.m_remoteAddr, p.m_remotePort, ::asio::ip::resolver_base::flags());
  if (results.empty()) {
    ZK_LOGE("remote address %s:%s", p.m_remoteAddr.c_str(), p.m_remotePort.c_str());
    return false;
  }
  // Written before the post, which hands it to the executor thread; nothing there reads it
  // before the first attempt. The posted step carries only the worker and lives in its op slot
  // (free until the first attempt), so the opener's thread leaves no block behind for the loop
  // thread to free.
  m_ctx->m_endpoint = results.begin()->endpoint();
  auto self = Self();
  zk::osal::zk_post(*m_param->m_executor,
                    ::asio::bind_allocator(op_slot_allocator<void>(m_ctx.get()), [self] { self->StartConnect(); }));
  return true;
}

void zk_tcp_worker::StartRead() {
  auto self = Self();
  zk::osal::zk_post(*m_param->m_executor, [self] { self->ReadBegin(); });
}

void zk_tcp_worker::StartConnect() {
  auto& c = *m_ctx;
  if (c.m_final || !c.m_client) return;
  zk_guarded_call("StartConnect", __LINE__, m_param->v_OnConnecting, GetId(), m_param->m_pUser);
  const unsigned gen = ++c.m_connectGen;
  // The completion holds the worker, whose op slot its operation lives in: a close cancels the
  // attempt, so the reference ends with it; a completion of an attempt that a close or a newer
  // attempt superseded does nothing.
  auto self = Self();
  auto done = [self, gen](const std::error_code& ec) {
    if (self->m_ctx->m_final || gen != self->m_ctx->m_connectGen) return;
    self->OnConnect(ec);
  };
  if (!c.m_socket.is_open()) {
    std::error_code ec;
    c.m_socket.open(c.m_endpoint.protocol(), ec);
    if (ec) {
      zk::osal::zk_post(*m_param->m_executor, [done, ec] { done(ec); });
      return;
    }
    apply_keepalive(c.m_socket, keepalive_for(m_param, true));
  }
  c.m_socket.async_connect(c.m_endpoint, ::asio::bind_allocator(op_slot_allocator<void>(&c), done));
}

void zk_tcp_worker::OnConnect(const std::error_code& ec) {
  auto& c = *m_ctx;
  if (ec) {
    // A failed socket cannot be connected again; the next attempt opens a fresh one.
    CloseSocket();
    zk_guarded_call("operator()", __LINE__, m_param->v_OnConnectFailed, GetId(), m_param->m_pUser);
    if (client_record(m_param).m_reconnectMs != 0) ScheduleReconnect();
    return;
  }
  c.m_connected = true;
  // Bytes written while there was no connection (a failed batch included) go out now.
  auto self = Self();
  zk::osal::zk_post(*m_param->m_executor, [self] { self->WriteBegin(); });
  if (!m_param->v_OnConnected) {
    x_log_entry(ZK_LOG_ERROR, "operator()", __LINE__, "v_OnConnected is needed");
    return;
  }
  zk_guarded_call("operator()", __LINE__, m_param->v_OnConnected, GetId(), m_param->m_pUser);
  StartRead();
}

void zk_tcp_worker::ScheduleReconnect() {
  auto& c = *m_ctx;
  if (c.m_final || !c.m_client) return;
  const unsigned delayMs = client_record(m_param).m_reconnectMs;
  if (delayMs == 0) return;
  if (!c.m_reconnect) c.m_reconnect = std::make_unique<reconnect_wait>(m_ioContext);
  const unsigned gen = ++c.m_reconnect->gen;
  c.m_reconnect->timer.expires_after(std::chrono::milliseconds(delayMs));
  std::weak_ptr<zk_tcp_worker> weak = Self();
  c.m_reconnect->timer.async_wait([weak, gen](const std::error_code& ec) {
    auto self = weak.lock();
    // A wait cancelled by re-arming or by a close is superseded: it neither connects nor
    // re-arms, so cancel and re-arm cannot feed each other.
    if (!self || self->m_ctx->m_final || gen != self->m_ctx->m_reconnect->gen) return;
    if (!ec) {
      self->StartConnect();
    } else {
      self->ScheduleReconnect();
    }
  });
}

void zk_tcp_worker::CloseSocket() {
  auto& c = *m_ctx;
  c.m_connected = false;
  ++c.m_connectGen;
  if (!c.m_socket.is_open()) return;
  std::error_code ec;
  c.m_socket.close(ec);
  if (ec) ZK_LOGE("close %s", ec.message().c_str());
}

bool zk_tcp_worker::Close(bool final) {
  ZK_LOGW("finalClose %d, m_bAccepted =%d", final ? 1 : 0, m_ctx->m_bAccepted ? 1 : 0);
  if (final) {
    // The socket and the timer belong to the executor thread: the close runs there, and has run
    // when this returns. After the loop has ended nothing else uses them, and it runs here.
    auto self = Self();
    zk::osal::zk_run_on_loop(*m_param->m_executor, [self] { self->FinalClose(); });
    return true;
  }
  auto& c = *m_ctx;
  if (c.m_final) return true;
  if (c.m_bAccepted) {
    CloseSocket();
    return true;
  }
  if (!c.m_socket.is_open()) {
    c.m_connected = false;
    return true;
  }
  // The lost connection's socket is closed before the next attempt, which opens a new one.
  CloseSocket();
  if (c.m_client && client_record(m_param).m_reconnectMs != 0) ScheduleReconnect();
  return true;
}

void zk_tcp_worker::FinalClose() {
  auto& c = *m_ctx;
  c.m_final = true;
  if (c.m_reconnect) c.m_reconnect->timer.cancel();
  CloseSocket();
}

void zk_tcp_worker::DoRead() {
  auto self = Self();
  m_ctx->m_socket.async_read_some(::asio::buffer(m_rxBuf), ::asio::bind_allocator(op_slot_allocator<void>(m_ctx.get()),
                                                                              [self](const std::error_code& ec, size_t n) {
                                                                                self->ReadComplete(ec, static_cast<unsigned>(n));
                                                                              }));
}

void zk_tcp_worker::DoWrite(const ::asio::mutable_buffer& buffer) {
  auto self = Self();
  ::asio::async_write(m_ctx->m_socket, buffer, [self](const std::error_code& ec, size_t) { self->WriteComplete(ec); });
}

void zk_tcp_worker::WriteBegin() {
  if (!m_ctx->m_connected) return;
  zk_stream_base::WriteBegin();
}

}  // namespace asio
}  // namespace zk
