// Shared set-up of the TCP tests: one running executor, one manager, and record builders whose
// callbacks fill the shared callback recorder (thread- and user-checked).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zk/asio/tcp/zk_tcp_mgr.h>

#include "support/callback_recorder.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

namespace zk_test {

class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_exec = std::make_shared<test_executor>("tcp_test");
    m_exec->Run();
    m_mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(m_workers, m_servers), m_exec);
  }
  // The order an application stops in, with nothing drained in between: what is still pending
  // when the loop ends is released with it.
  void TearDown() override {
    m_mgr.reset();
    m_exec->Quit();
    m_exec->Join();
  }

  std::shared_ptr<zk::asio::zk_worker_socket_param> Client(uint16_t port, unsigned reconnectMs = 0) {
    auto p = std::make_shared<zk::asio::zk_worker_socket_param>();
    p->m_pUser = &m_user;
    m_rec->attach(*p, m_exec, callback_recorder::client);
    p->m_remoteAddr = "127.0.0.1";
    p->m_remotePort = std::to_string(port);
    p->m_reconnectMs = reconnectMs;
    return p;
  }

  std::shared_ptr<zk::asio::zk_acceptor_socket_param> Server(const std::string& port) {
    auto p = std::make_shared<zk::asio::zk_acceptor_socket_param>();
    p->m_pUser = &m_user;
    m_rec->attach(*p, m_exec, callback_recorder::server);
    p->m_listenPort = port;
    return p;
  }

  // A server on a port the system chose, and that port. Once the server listens it holds the port.
  int OpenServer(uint16_t* port) {
    const reserved_port p;
    EXPECT_TRUE(p.ok());
    const int id = m_mgr->OpenServerSocket(Server(p.text()));
    *port = p.port();
    return id;
  }

  // A client worker connected to a plain listening socket, and the peer's end of it.
  struct connected_client {
    int id = -1;
    int listener = -1;
    uint16_t port = 0;  // the listener's
    int peer = -1;
    ~connected_client() {
      if (peer >= 0) ::close(peer);
      if (listener >= 0) ::close(listener);
    }
  };
  // Opens the client worker of record p towards a new plain listener and accepts its peer, without
  // waiting for v_OnConnected; fills c. False (with the failure reported) when either fails.
  bool AcceptClient(connected_client& c, const std::shared_ptr<zk::asio::zk_worker_socket_param>& p) {
    c.listener = posix_listen(0, &c.port);
    p->m_remotePort = std::to_string(c.port);
    c.id = m_mgr->OpenWorkerSocket(p);
    c.peer = posix_accept(c.listener);
    EXPECT_NE(c.id, -1);
    EXPECT_GE(c.peer, 0);
    return c.id != -1 && c.peer >= 0;
  }
  // Fills c; false (with the failure reported) when the connection is not up within the deadline.
  bool ConnectClient(connected_client& c, unsigned reconnectMs = 0) {
    const int before = m_rec->m_connected.load();
    return AcceptClient(c, Client(0, reconnectMs)) && wait_until([&] { return m_rec->m_connected.load() > before; });
  }

  unsigned m_workers = 16;
  unsigned m_servers = 4;
  int m_user = 0;
  std::shared_ptr<callback_recorder> m_rec = std::make_shared<callback_recorder>();
  std::shared_ptr<test_executor> m_exec;
  std::shared_ptr<zk::asio::zk_tcp_mgr> m_mgr;
};

// Closes a descriptor when the test leaves.
struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace zk_test
