// Shared set-up of the TCP tests: one running executor, one manager, a recorder that the records'
// callbacks fill (thread-checked), and record builders.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zk/asio/tcp/zk_tcp_mgr.h>

#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

namespace zk_test {

// What the callbacks saw, per handle.
struct tcp_events {
  std::mutex mu;
  std::map<int, std::string> rx;
  std::vector<int> errors;
  std::vector<std::pair<int, int>> accepted;
  std::atomic<int> connecting{0};
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
  std::atomic<int> sent{0};
  std::atomic<bool> wrong_thread{false};
  std::atomic<bool> wrong_user{false};

  std::string Rx(int id) {
    std::lock_guard<std::mutex> lk(mu);
    return rx[id];
  }
  size_t RxSize(int id) {
    std::lock_guard<std::mutex> lk(mu);
    return rx[id].size();
  }
  size_t Errors() {
    std::lock_guard<std::mutex> lk(mu);
    return errors.size();
  }
  std::vector<std::pair<int, int>> Accepted() {
    std::lock_guard<std::mutex> lk(mu);
    return accepted;
  }
};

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

  template <typename P>
  void Fill(P& p) {
    p.m_executor = m_exec;
    p.m_pUser = &m_user;
    auto ev = m_ev;
    auto exec = m_exec.get();
    void* user = &m_user;
    p.v_OnRecv = [ev, exec](int id, const void* d, unsigned n, void*) {
      if (!exec->IsThisThread()) ev->wrong_thread = true;
      std::lock_guard<std::mutex> lk(ev->mu);
      ev->rx[id].append(static_cast<const char*>(d), n);
    };
    p.v_OnError = [ev, exec](int id, void*) {
      if (!exec->IsThisThread()) ev->wrong_thread = true;
      std::lock_guard<std::mutex> lk(ev->mu);
      ev->errors.push_back(id);
    };
    p.v_OnSent = [ev](int, uint32_t, unsigned) { ev->sent++; };
    p.v_OnConnecting = [ev, exec, user](int, void* u) {
      if (!exec->IsThisThread()) ev->wrong_thread = true;
      if (u != user) ev->wrong_user = true;
      ev->connecting++;
    };
    p.v_OnConnected = [ev, exec, user](int, void* u) {
      if (!exec->IsThisThread()) ev->wrong_thread = true;
      if (u != user) ev->wrong_user = true;
      ev->connected++;
    };
    p.v_OnConnectFailed = [ev, user](int, void* u) {
      if (u != user) ev->wrong_user = true;
      ev->failed++;
    };
  }

  std::shared_ptr<zk::asio::zk_worker_socket_param> Client(uint16_t port, unsigned reconnectMs = 0) {
    auto p = std::make_shared<zk::asio::zk_worker_socket_param>();
    Fill(*p);
    p->m_remoteAddr = "127.0.0.1";
    p->m_remotePort = std::to_string(port);
    p->m_reconnectMs = reconnectMs;
    return p;
  }

  std::shared_ptr<zk::asio::zk_acceptor_socket_param> Server(const std::string& port) {
    auto p = std::make_shared<zk::asio::zk_acceptor_socket_param>();
    Fill(*p);
    p->m_listenPort = port;
    auto ev = m_ev;
    auto exec = m_exec.get();
    void* user = &m_user;
    p->v_OnAccepted = [ev, exec, user](int server, int worker, void* u) {
      if (!exec->IsThisThread()) ev->wrong_thread = true;
      if (u != user) ev->wrong_user = true;
      std::lock_guard<std::mutex> lk(ev->mu);
      ev->accepted.emplace_back(server, worker);
    };
    return p;
  }

  // A server on a port the system chose, and that port.
  int OpenServer(uint16_t* port) {
    const uint16_t p = free_port();
    const int id = m_mgr->OpenServerSocket(Server(std::to_string(p)));
    *port = p;
    return id;
  }

  // Waits for the next accepted worker handle (the n-th overall, 1-based).
  int AcceptedWorker(size_t n) {
    if (!wait_until([&] { return m_ev->Accepted().size() >= n; })) return -1;
    return m_ev->Accepted()[n - 1].second;
  }

  unsigned m_workers = 16;
  unsigned m_servers = 4;
  int m_user = 0;
  std::shared_ptr<tcp_events> m_ev = std::make_shared<tcp_events>();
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
