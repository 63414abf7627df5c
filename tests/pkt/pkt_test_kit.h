// Test kit of the packet channel tests: a running executor, URLs on every loopback transport,
// records wired to the shared callback recorder, and plain nng sockets as peers that are not
// this library.
#pragma once

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>
#include <nng/protocol/pubsub0/pub.h>
#include <nng/protocol/pubsub0/sub.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zk/asio/pkt/zk_asio_pkt_ch_param.h>
#include <zk/asio/pkt/zk_pkt_ch.h>
#include <zk/asio/stream/zk_mgr_context_base.h>

#include "support/callback_recorder.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/test_executor.h"
#include "support/wait_until.h"

namespace zk_test {

// Fresh URLs of one transport; ipc sockets live in a temporary directory removed at the end, and
// tcp and ws ports are held until then (nng's listeners share a held port, see reserved_port).
class url_maker {
 public:
  explicit url_maker(std::string transport) : m_transport(std::move(transport)) {}
  ~url_maker() {
    if (!m_dir.empty()) {
      for (int i = 0; i < m_n; ++i) ::unlink((m_dir + "/s" + std::to_string(i)).c_str());
      ::rmdir(m_dir.c_str());
    }
  }
  std::string next() {
    const int n = m_n++;
    if (m_transport == "inproc") return "inproc://zk_pkt_" + std::to_string(::getpid()) + "_" + std::to_string(n) + "_" + std::to_string(s_serial++);
    if (m_transport == "ipc") {
      if (m_dir.empty()) {
        char tmpl[] = "/tmp/zk_pkt_XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) m_dir = tmpl;
      }
      return "ipc://" + m_dir + "/s" + std::to_string(n);
    }
    m_ports.push_back(std::make_unique<reserved_port>());
    EXPECT_TRUE(m_ports.back()->ok());
    if (m_transport == "ws") return "ws://127.0.0.1:" + m_ports.back()->text() + "/zk";
    return "tcp://127.0.0.1:" + m_ports.back()->text();
  }

 private:
  std::string m_transport;
  std::string m_dir;
  std::vector<std::unique_ptr<reserved_port>> m_ports;
  int m_n = 0;
  static inline std::atomic<int> s_serial{0};
};

// A channel's record with v_OnRecv and v_OnSent filled by the recorder (thread-checked). The
// record keeps the recorder: a channel may report after the test body has returned.
inline std::shared_ptr<zk::asio::zk_asio_pkt_ch_param> make_param(const std::shared_ptr<zk::osal::zk_executor>& e,
                                                                   const std::shared_ptr<callback_recorder>& r) {
  auto p = std::make_shared<zk::asio::zk_asio_pkt_ch_param>();
  r->attach(*p, e, callback_recorder::recv | callback_recorder::sent);
  return p;
}

// A running executor for the test. At the end, as an application stops: the channels made
// through make() or open() are closed and released, the executor quits and is joined, with no
// wait in between; afterwards no channel may be left.
class pkt_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_exec = std::make_shared<test_executor>("pkt_test");
    m_exec->Run();
  }
  void TearDown() override {
    for (auto& c : m_chs) c->Close(false);
    std::vector<std::weak_ptr<zk::asio::zk_pkt_ch>> weak(m_chs.begin(), m_chs.end());
    m_chs.clear();
    m_exec->Quit();
    m_exec->Join();
    for (auto& w : weak) EXPECT_TRUE(wait_until([&] { return w.expired(); })) << "a channel outlived its executor";
  }

  std::shared_ptr<zk::asio::zk_pkt_ch> make(const std::string& url, bool dial, zk::asio::E_PKT_TYPE type,
                                            const std::shared_ptr<callback_recorder>& r) {
    auto ch = std::make_shared<zk::asio::zk_pkt_ch>(
        make_param(m_exec, r), zk::asio::zk_mgr_context_base::MakeHandle(dial ? 6 : 5, 0), url, dial, type);
    m_chs.push_back(ch);
    return ch;
  }
  std::shared_ptr<zk::asio::zk_pkt_ch> open(const std::string& url, bool dial, zk::asio::E_PKT_TYPE type,
                                            const std::shared_ptr<callback_recorder>& r) {
    auto ch = make(url, dial, type, r);
    EXPECT_TRUE(ch->Open()) << url;
    return ch;
  }

  std::shared_ptr<test_executor> m_exec;
  std::vector<std::shared_ptr<zk::asio::zk_pkt_ch>> m_chs;
};

// A plain nng socket, closed with the object. It counts the pipes nng has attached to it, so a
// test can wait until a peer is connected instead of announcing until something arrives.
class nng_peer {
 public:
  enum kind { pair1, pair1_poly, pub, sub };
  explicit nng_peer(kind k) {
    int rv = k == pair1 ? nng_pair1_open(&m_s)
             : k == pair1_poly ? nng_pair1_open_poly(&m_s)
             : k == pub ? nng_pub0_open(&m_s)
                        : nng_sub0_open(&m_s);
    EXPECT_EQ(rv, 0) << nng_strerror(rv);
    nng_pipe_notify(m_s, NNG_PIPE_EV_ADD_POST, on_pipe_added, this);
    if (k == sub) nng_socket_set(m_s, NNG_OPT_SUB_SUBSCRIBE, "", 0);
    nng_socket_set_ms(m_s, NNG_OPT_RECVTIMEO, 10000);
    nng_socket_set_ms(m_s, NNG_OPT_SENDTIMEO, 10000);
    nng_socket_set_size(m_s, NNG_OPT_RECVMAXSZ, 0);
  }
  ~nng_peer() { close(); }
  nng_peer(const nng_peer&) = delete;
  nng_peer& operator=(const nng_peer&) = delete;

  void close() {
    if (m_open) nng_close(m_s);
    m_open = false;
  }
  // Dials (retrying in the background until a listener is there) or listens.
  int dial(const std::string& url) { return nng_dial(m_s, url.c_str(), nullptr, NNG_FLAG_NONBLOCK); }
  int listen(const std::string& url) { return nng_listen(m_s, url.c_str(), nullptr, 0); }
  int send(const std::string& data) {
    nng_msg* m = nullptr;
    nng_msg_alloc(&m, 0);
    nng_msg_append(m, data.data(), data.size());
    int rv = nng_sendmsg(m_s, m, 0);
    if (rv != 0) nng_msg_free(m);
    return rv;
  }
  // The next message, or rv set to nng's error (timeout after 10 s).
  std::string recv(int* rv = nullptr, uint32_t* pipe = nullptr) {
    nng_msg* m = nullptr;
    int r = nng_recvmsg(m_s, &m, 0);
    if (rv) *rv = r;
    if (r != 0) return {};
    std::string out(static_cast<const char*>(nng_msg_body(m)), nng_msg_len(m));
    if (pipe) *pipe = static_cast<uint32_t>(nng_pipe_id(nng_msg_get_pipe(m)));
    nng_msg_free(m);
    return out;
  }
  nng_socket sock() const { return m_s; }

  // Waits (bounded) until n pipes have been attached to this socket since it was opened. On
  // this side a pipe is up once nng has attached it: what this socket sends from then on goes
  // to that peer (no announce needed), and what the peer sends is read from it.
  bool wait_pipes(int n, std::chrono::milliseconds d = std::chrono::seconds(10)) {
    return wait_until([&] { return m_pipes.load() >= n; }, d);
  }

 private:
  // nng's thread. nng_close waits for the socket's pipes, and with them for this callback.
  static void on_pipe_added(nng_pipe, nng_pipe_ev, void* arg) { static_cast<nng_peer*>(arg)->m_pipes++; }

  std::atomic<int> m_pipes{0};
  nng_socket m_s = NNG_SOCKET_INITIALIZER;
  bool m_open = true;
};

// Pipe ids travel as pointer-sized contexts.
inline void* pipe_ctx(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
inline uint32_t ctx_pipe(void* ctx) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)); }

}  // namespace zk_test
