// Stopping in either order users write it, for each TCP device kind, with no drain step in
// between: (a) close by handle, release the manager, Quit, Join, release the executor; (b) Quit,
// Join, then close by handle and release. A close by handle has closed when it returns, also
// after the loop has ended, and a device the application left open closes with its manager;
// afterwards the executor is gone and no socket is left behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tcp/tcp_fixture.h"

using namespace zk_test;

namespace {

// client_reconnected: a client whose peer went away with its listener and came back on the same
// port, so the worker has lost a connection, waited, been refused and reconnected.
// client_connecting: a client whose connect is still pending (its handshake is never answered).
// worker_left_open: the server is closed but its accepted worker is not when the manager goes.
enum class kind { client_reading, client_reconnected, client_connecting, accepted_worker, worker_left_open, server };

struct stop_case {
  const char* name;
  kind what;
  bool close_before_quit;
};

// Records whose callbacks hold only the recorder, never the executor.
void fill(zk::asio::zk_asio_param_base& p, const std::shared_ptr<zk::osal::zk_executor>& exec,
          const std::shared_ptr<callback_recorder>& ev) {
  ev->attach(p, exec,
             callback_recorder::recv | callback_recorder::error | callback_recorder::connecting |
                 callback_recorder::connected | callback_recorder::connect_failed);
}

TEST(TcpStop, EitherOrderClosesEverythingAndReleasesTheExecutor) {
  const stop_case cases[] = {
      {"client with a read outstanding, close first", kind::client_reading, true},
      {"client with a read outstanding, quit first", kind::client_reading, false},
      {"client that reconnected, close first", kind::client_reconnected, true},
      {"client that reconnected, quit first", kind::client_reconnected, false},
      {"client with a connect pending, close first", kind::client_connecting, true},
      {"client with a connect pending, quit first", kind::client_connecting, false},
      {"accepted worker, close first", kind::accepted_worker, true},
      {"accepted worker, quit first", kind::accepted_worker, false},
      {"manager released with an accepted worker open, close first", kind::worker_left_open, true},
      {"manager released with an accepted worker open, quit first", kind::worker_left_open, false},
      {"server, close first", kind::server, true},
      {"server, quit first", kind::server, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clients' peer listens on a held port: while it is away (the reconnect row) no other
    // socket takes the port, and the client's attempts cannot come out of it and reach themselves.
    const reserved_port lhold;
    ASSERT_TRUE(lhold.ok());
    const uint16_t lport = lhold.port();
    const bool pending = c.what == kind::client_connecting;
    const int lfd = posix_listen(lport, nullptr, pending ? 0 : 128);
    fd_guard gl{lfd};
    ASSERT_GE(lfd, 0);
    // For the server rows: afterwards a connect must be refused, not reach another test's listener.
    const reserved_port hold;
    ASSERT_TRUE(hold.ok());
    const size_t sockets = open_socket_count();
    // Fills the queue of a backlog-0 listener, so the client's handshake goes unanswered.
    fd_guard filler{pending ? posix_connect(lport) : -1};
    if (pending) {
      ASSERT_GE(filler.fd, 0);
    }

    auto ev = std::make_shared<callback_recorder>();
    auto exec = std::make_shared<test_executor>("tcp_stop");
    exec->Run();
    const std::weak_ptr<zk::osal::zk_executor> weak_exec = exec;
    auto mgr = std::make_shared<zk::asio::zk_tcp_mgr>(zk::asio::zk_tcp_cfg(4, 1), exec);
    std::vector<int> handles;
    int peer = -1;
    uint16_t sport = 0;
    if (pending || c.what == kind::client_reading || c.what == kind::client_reconnected) {
      auto p = std::make_shared<zk::asio::zk_worker_socket_param>();
      fill(*p, exec, ev);
      p->m_remoteAddr = "127.0.0.1";
      p->m_remotePort = std::to_string(lport);
      p->m_reconnectMs = 50;
      const int id = mgr->OpenWorkerSocket(p);
      ASSERT_NE(id, -1);
      handles.push_back(id);
      if (pending) {
        ASSERT_TRUE(wait_until([&] { return ev->m_connecting.load() == 1; }));
      } else {
        peer = posix_accept(lfd);
        ASSERT_TRUE(wait_until([&] { return ev->m_connected.load() == 1; }));
        if (c.what == kind::client_reconnected) {
          // The peer leaves and stops listening; the client is refused until it listens again.
          ::close(peer);
          ::close(gl.fd);
          gl.fd = -1;
          ASSERT_TRUE(wait_until([&] { return ev->error_count() == 1u && ev->m_connect_failed.load() >= 1; }));
          gl.fd = posix_listen(lport, nullptr);
          ASSERT_GE(gl.fd, 0);
          peer = posix_accept(gl.fd);
          ASSERT_TRUE(wait_until([&] { return ev->m_connected.load() == 2; }));
        }
        ASSERT_TRUE(send_all(peer, "r", 1));
        ASSERT_TRUE(wait_until([&] { return ev->received(id) == "r"; }));  // the next read is outstanding
      }
    } else {
      auto p = std::make_shared<zk::asio::zk_acceptor_socket_param>();
      fill(*p, exec, ev);
      sport = hold.port();
      p->m_listenPort = hold.text();
      p->v_OnAccepted = [ev](int server, int worker, void*) {
        ev->on_accepted(server, worker);
      };
      const int server = mgr->OpenServerSocket(p);
      ASSERT_NE(server, -1);
      if (c.what == kind::accepted_worker || c.what == kind::worker_left_open) {
        peer = posix_connect(sport);
        ASSERT_TRUE(wait_until([&] { return ev->accepted_workers().size() == 1; }));
        const int worker = ev->accepted_workers()[0].second;
        // Left open, the worker goes with the manager.
        if (c.what == kind::accepted_worker) handles.push_back(worker);
        ASSERT_TRUE(send_all(peer, "r", 1));
        ASSERT_TRUE(wait_until([&] { return ev->received(worker) == "r"; }));
      }
      handles.push_back(server);
    }
    fd_guard gp{peer};

    if (c.close_before_quit) {
      for (const int h : handles) mgr->Close(h);
      mgr.reset();
      // No handle reaches a device left open any more: it closes with its manager, while the loop
      // still runs.
      if (c.what == kind::worker_left_open) {
        EXPECT_TRUE(peer_closed(peer, std::chrono::seconds(5)));
      }
      exec->Quit();
      exec->Join();
      exec.reset();
    } else {
      exec->Quit();
      exec->Join();
      // No loop runs any more: the close happens on this thread, and has happened on return.
      for (const int h : handles) mgr->Close(h);
      mgr.reset();
      exec.reset();
    }
    if (pending) {
      // The attempt was cut off by the close, not answered: it reports nothing.
      EXPECT_EQ(ev->m_connected.load(), 0);
      EXPECT_EQ(ev->m_connect_failed.load(), 0);
      ::close(filler.fd);
      filler.fd = -1;
    } else if (peer >= 0) {
      EXPECT_TRUE(peer_closed(peer, std::chrono::seconds(5)));
    } else {
      const int fd = posix_connect(sport);
      EXPECT_LT(fd, 0) << "the port still listens";
      if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(weak_exec.expired());
    if (peer >= 0) ::close(peer);
    gp.fd = -1;
    EXPECT_TRUE(wait_until([&] { return open_socket_count() == sockets; }, std::chrono::seconds(5)))
        << open_socket_count() << " vs " << sockets << "\n" << fd_listing();
  }
}

}  // namespace
