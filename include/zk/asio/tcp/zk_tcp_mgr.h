// zk_tcp_mgr: the application's entry to TCP. Opens client workers and servers from parameter
// records, turns every accepted peer into a worker, and writes to, queries and closes them by
// handle (tag 3 workers, tag 2 servers). Every operation may be called from any thread and runs on
// it; callbacks run on the executors the records name. Owned by the application (shared_ptr).
#pragma once

#include <memory>

#include "zk/asio/stream/zk_acceptor_socket_param.h"
#include "zk/asio/stream/zk_worker_socket_param.h"
#include "zk/asio/tcp/zk_tcp_cfg.h"
#include "zk/osal/zk_invokable.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

class ZK_API zk_tcp_mgr : public zk::osal::zk_invokable {
 public:
  // Mutex and slot tables; in src/asio/tcp/zk_tcp_mgr.cpp.
  class zk_tcp_mgr_context;

  // executor is the manager's own; workers and servers run on the executors of their records.
  zk_tcp_mgr(const zk_tcp_cfg& cfg, std::shared_ptr<zk::osal::zk_executor> executor);
  // Closes every worker and server still open, as Close by handle does (waiting for their loops
  // while they run), so the caller must not hold a lock that their callbacks take.
  ~zk_tcp_mgr() override;

  // A client worker: its handle, or -1 when no slot is free. A name resolution error throws
  // std::system_error to the caller (the worker keeps its slot).
  int OpenWorkerSocket(std::shared_ptr<zk_worker_socket_param> param);
  // A server listening on param->m_listenPort: its handle, or -1.
  int OpenServerSocket(std::shared_ptr<zk_acceptor_socket_param> param);
  // Queues bytes on a worker: length, or -1.
  int Write(int id, const void* data, unsigned length);
  // Bytes waiting on a worker, or 0.
  int GetSizeInTxQueue(int id);
  // Closes a worker or a server for good and frees its slot.
  void Close(int id);

 private:
  std::shared_ptr<zk_tcp_mgr_context> m_ctx;
};

}  // namespace asio
}  // namespace zk
