#include "zk/asio/tcp/zk_tcp_mgr.h"

#include <asio/ip/tcp.hpp>
#include <exception>
#include <mutex>
#include <vector>

#include "osal/zk_callback_guard.h"
#include "asio/stream/zk_slot_table.h"
#include "asio/tcp/zk_tcp_peer_socket.h"
#include "osal/zk_executor_access.h"
#include "zk/asio/stream/zk_mgr_context_base.h"
#include "zk/asio/tcp/zk_tcp_server.h"
#include "zk/asio/tcp/zk_tcp_worker.h"
#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

class zk_tcp_mgr::zk_tcp_mgr_context : public zk_mgr_context_base,
                                       public std::enable_shared_from_this<zk_tcp_mgr::zk_tcp_mgr_context> {
 public:
  explicit zk_tcp_mgr_context(const zk_tcp_cfg& cfg)
      : m_cfg(cfg.max_workers, cfg.max_servers),
        m_servers(m_mutex, cfg.max_servers, ZK_TAG_TCP_SERVER),
        m_workers(m_mutex, cfg.max_workers, ZK_TAG_TCP_WORKER) {}
  ~zk_tcp_mgr_context() override;

  // The caller holds m_mutex.
  int GetOneWorkerIdx() { return m_workers.FindFree("GetOneWorkerIdx"); }
  int GetOneServerIdx() { return m_servers.FindFree("GetOneServerIdx"); }

  int OpenWorkerSocket(std::shared_ptr<zk_worker_socket_param> param);
  int OpenAcceptorSocket(std::shared_ptr<zk_acceptor_socket_param> param);
  int Write(int id, const void* data, unsigned length);
  int GetSizeInTxQueue(int id);
  void Close(int id);
  // The accept hook of the server serverId; its executor thread.
  int OnAccept(int serverId, const std::shared_ptr<zk_acceptor_socket_param>& param, zk_tcp_peer_socket& peer);

 private:
  std::mutex m_mutex;
  zk_tcp_cfg m_cfg;
  // Declared servers first, so destruction drops the workers, then the servers.
  zk_slot_table<zk_tcp_server> m_servers;
  zk_slot_table<zk_tcp_worker> m_workers;
};

// What is still open when the manager goes is closed as by handle, workers first (index order),
// then servers: no handle reaches these devices any more, and a worker left reading would keep its
// connection, its record and its executor until the loop ends. Outside the lock, as Close.
zk_tcp_mgr::zk_tcp_mgr_context::~zk_tcp_mgr_context() {
  const auto workers = m_workers.TakeAll();
  const auto servers = m_servers.TakeAll();
  try {
    for (const auto& worker : workers) worker->Close(true);
    for (const auto& server : servers) server->Close();
  } catch (const std::exception& e) {
    ZK_LOGE("exception %s", e.what());
  }
}

int zk_tcp_mgr::zk_tcp_mgr_context::OpenWorkerSocket(std::shared_ptr<zk_worker_socket_param> param) {
  std::shared_ptr<zk_tcp_worker> worker;
  int id;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int idx = GetOneWorkerIdx();
    if (idx < 0) return -1;
    id = MakeHandle(ZK_TAG_TCP_WORKER, idx);
    try {
      worker = std::make_shared<zk_tcp_worker>(std::move(param), id);
    } catch (const std::exception& e) {
      ZK_LOGE("exception %s", e.what());
      return id;
    }
    m_workers.Set(idx, id, worker);
  }
  // Name resolution blocks; it runs outside the lock. Its exception reaches the caller, who never
  // learns the handle: give the slot back first.
  try {
    worker->Open();
  } catch (...) {
    m_workers.Take(HandleIndex(id), id);
    throw;
  }
  return id;
}

int zk_tcp_mgr::zk_tcp_mgr_context::OpenAcceptorSocket(std::shared_ptr<zk_acceptor_socket_param> param) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int idx = GetOneServerIdx();
  if (idx < 0) {
    ZK_LOGE("All Server Socket is used!!!");
    return -1;
  }
  const int id = MakeHandle(ZK_TAG_TCP_SERVER, idx);
  std::weak_ptr<zk_tcp_mgr_context> weak = shared_from_this();
  // The hook holds the context weakly: the context owns the server, which owns the hook.
  auto hook = [weak, id](std::shared_ptr<zk_acceptor_socket_param> p, zk_tcp_peer_socket& peer) -> int {
    auto ctx = weak.lock();
    if (!ctx) return -1;  // manager gone: the peer is closed with the completion
    return ctx->OnAccept(id, p, peer);
  };
  std::shared_ptr<zk_tcp_server> server;
  const auto executor = param ? param->m_executor : nullptr;
  try {
    server = std::make_shared<zk_tcp_server>(std::move(param), id, hook);
  } catch (const std::exception& e) {
    ZK_LOGE("listen %s", e.what());
    return -1;
  }
  m_servers.Set(idx, id, server);
  // The first accept starts on the server's loop, like every later one: started here it could
  // meet the loop's teardown.
  if (executor) zk::osal::zk_post(*executor, [server] { server->do_accept(); });
  return id;
}

int zk_tcp_mgr::zk_tcp_mgr_context::OnAccept(int serverId, const std::shared_ptr<zk_acceptor_socket_param>& param,
                                             zk_tcp_peer_socket& peer) {
  std::shared_ptr<zk_tcp_worker> worker;
  int id;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int idx = GetOneWorkerIdx();
    if (idx < 0) {
      std::error_code ec;
      peer.m_socket.close(ec);
      x_log_entry(ZK_LOG_ERROR, "operator()", __LINE__, "All Worker Socket is used!!!");
      return -1;
    }
    id = MakeHandle(ZK_TAG_TCP_WORKER, idx);
    try {
      worker = std::make_shared<zk_tcp_worker>(param, id, peer);
    } catch (const std::exception& e) {
      x_log_entry(ZK_LOG_ERROR, "operator()", __LINE__, "exception %s", e.what());
      return 0;
    }
    m_workers.Set(idx, id, worker);
  }
  worker->Open();
  if (!zk_guarded_call("operator()", __LINE__, param->v_OnAccepted, serverId, id, param->m_pUser)) {
    x_log_entry(ZK_LOG_ERROR, "operator()", __LINE__, "v_OnAccepted is needed");
  }
  return 0;
}

int zk_tcp_mgr::zk_tcp_mgr_context::Write(int id, const void* data, unsigned length) {
  static const zk_handle_texts texts{"Write", "Write", "tring to write to invalid Worker %x"};
  return m_workers.Call(id, texts, -1, [&](zk_tcp_worker& w) { return w.Write(data, length, nullptr); });
}

int zk_tcp_mgr::zk_tcp_mgr_context::GetSizeInTxQueue(int id) {
  static const zk_handle_texts texts{"GetSizeInTxQueue", "GetSizeInTxQueue", "tring to close invalid Worker %x"};
  const auto worker = m_workers.Find(id, texts);
  return worker ? worker->GetSizeInTxQueue() : 0;
}

void zk_tcp_mgr::zk_tcp_mgr_context::Close(int id) {
  if (m_servers.OwnsTag(id)) {
    static const zk_handle_texts texts{"Close", "Close", "tring to close invalid Server %x"};
    if (const auto server = m_servers.Remove(id, texts)) server->Close();
  } else {
    static const zk_handle_texts texts{"Close", "Close", "tring to close invalid Worker %x"};
    if (const auto worker = m_workers.Remove(id, texts)) worker->Close(true);
  }
}

zk_tcp_mgr::zk_tcp_mgr(const zk_tcp_cfg& cfg, std::shared_ptr<zk::osal::zk_executor> executor)
    : zk_invokable(std::move(executor)), m_ctx(std::make_shared<zk_tcp_mgr_context>(cfg)) {}

zk_tcp_mgr::~zk_tcp_mgr() { m_ctx.reset(); }

int zk_tcp_mgr::OpenWorkerSocket(std::shared_ptr<zk_worker_socket_param> param) {
  return m_ctx->OpenWorkerSocket(std::move(param));
}

int zk_tcp_mgr::OpenServerSocket(std::shared_ptr<zk_acceptor_socket_param> param) {
  return m_ctx->OpenAcceptorSocket(std::move(param));
}

int zk_tcp_mgr::Write(int id, const void* data, unsigned length) { return m_ctx->Write(id, data, length); }

int zk_tcp_mgr::GetSizeInTxQueue(int id) { return m_ctx->GetSizeInTxQueue(id); }

void zk_tcp_mgr::Close(int id) { m_ctx->Close(id); }

}  // namespace asio
}  // namespace zk
