// zk_tcp_server: a listening TCP socket (0.0.0.0:m_listenPort) with an endless accept loop that
// hands every peer to the accept hook installed by zk_tcp_mgr. Accept completions and the hook run
// on the executor of the record; Close may be called from any thread, runs on that executor and
// returns once the socket is closed. Owned by std::shared_ptr through the manager's slot.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "zk/asio/stream/zk_acceptor_socket_param.h"
#include "zk/osal/zk_invokable.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

struct zk_tcp_peer_socket;

class ZK_API zk_tcp_server : public zk::osal::zk_invokable, public std::enable_shared_from_this<zk_tcp_server> {
 public:
  // The acceptor and the hook; in src/asio/tcp/zk_tcp_server.cpp.
  class zk_tcp_server_context;
  // Takes the peer by reference and may move it into a worker; a peer left in place is closed.
  using accept_hook = std::function<int(std::shared_ptr<zk_acceptor_socket_param>, zk_tcp_peer_socket&)>;

  // Opens, sets SO_REUSEADDR, binds and listens (backlog 128); a failing step throws
  // std::system_error whose text begins "open", "set_option", "bind" or "listen".
  zk_tcp_server(std::shared_ptr<zk_acceptor_socket_param> param, int id, const accept_hook& onAccept);
  // Closes the listening socket if it is still open.
  ~zk_tcp_server() override;

  // Starts the accept loop. Closing ends it (one ERROR line with the cancellation); any other
  // accept error (out of descriptors, say) is logged at most once a second and accepting resumes
  // after a wait of 10 ms, doubling up to 1 s.
  void do_accept();
  // Any thread: closes the listening socket and cancels a retry wait. When it returns the port
  // is free; after the executor's loop has ended it closes on the calling thread.
  void Close();

 private:
  // Executor thread: a failed accept; retries unless the server was closed.
  void OnAcceptError(const std::error_code& ec);

  int m_id;
  std::string m_name;
  std::shared_ptr<zk_acceptor_socket_param> m_param;
  std::unique_ptr<zk_tcp_server_context> m_ctx;
};

}  // namespace asio
}  // namespace zk
