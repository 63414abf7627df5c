// zk_tcp_worker: the stream device of one TCP connection, either a client (resolves, connects,
// reconnects after m_reconnectMs) or a peer accepted by a zk_tcp_server. Created and closed by
// zk_tcp_mgr; owned by std::shared_ptr (the manager's slot and every pending operation). Every
// completion and callback runs on the executor of its record; Write may come from any thread.
//
// What the worker promises about the bytes given to Write:
// - Order: bytes go out in the order Write accepted them (per writing thread; writes of several
//   threads interleave only at Write boundaries), as one byte stream, without framing.
// - A failed write: the whole batch that was in flight returns to the head of the queue, ahead
//   of later bytes, and a client that reconnects (m_reconnectMs) sends it again on the new
//   connection. Part of that batch may have reached the old peer already, so the new peer can
//   see a repeated tail of it. An accepted worker does not reconnect; its bytes stay queued.
// - A peer that dies: v_OnSent and a successful write mean the kernel took the bytes, not that
//   the peer read them. Whatever sat in the kernel's send buffer, or on the wire, when the
//   connection died is lost without an error, also for a client that reconnects. A peer that
//   vanishes silently is only noticed by keep-alive (m_keepAliveIdleS in the record) or by a
//   write that fails.
// - So when every record matters, acknowledge records in the application protocol and send
//   again what was not acknowledged after a reconnect.
#pragma once

#include <memory>

#include "zk/asio/stream/zk_stream_base.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

// An accepted peer connection on its way from the server to a worker; defined for library code
// in src/asio/tcp/zk_tcp_peer_socket.h.
struct zk_tcp_peer_socket;

class ZK_API zk_tcp_worker : public zk_stream_base {
 public:
  // Endpoint, socket, reconnect timer and connection state; in src/asio/tcp/zk_tcp_worker.cpp.
  class zk_tcp_worker_context;

  // Client worker; param must be a zk_worker_socket_param.
  zk_tcp_worker(std::shared_ptr<zk_asio_param_base> param, int id);
  // Accepted worker: takes over the peer's socket; param is the server's record.
  zk_tcp_worker(std::shared_ptr<zk_asio_param_base> param, int id, zk_tcp_peer_socket& peer);
  ~zk_tcp_worker() override;

  // Accepted: posts the first read. Client: resolves on the calling thread (a resolver error
  // throws std::system_error "resolve: ...") and posts the first connection attempt.
  bool Open() override;
  // Any thread. Final: runs on the executor and returns when the socket is closed for good (no
  // attempt or wait follows); after the executor's loop has ended it closes on the calling
  // thread. The caller must not hold a lock that this worker's callbacks take.
  // Non-final (executor thread, after an I/O error): closes the socket and, for a client with a
  // reconnect delay, arms the reconnect wait. Always true.
  bool Close(bool final) override;
  void DoRead() override;
  void DoWrite(const ::asio::mutable_buffer& buffer) override;
  // Executor thread: transmits only while connected; queued bytes wait for the connection.
  void WriteBegin() override;

  // Posts ReadBegin to the executor.
  void StartRead();
  // Executor thread: one connection attempt.
  void StartConnect();
  // Executor thread: (re)arms the reconnect wait.
  void ScheduleReconnect();

 private:
  std::shared_ptr<zk_tcp_worker> Self();
  void OnConnect(const std::error_code& ec);
  void CloseSocket();
  void FinalClose();

  std::unique_ptr<zk_tcp_worker_context> m_ctx;
};

}  // namespace asio
}  // namespace zk
