// uart_tcp_bridge: bridges one serial line to TCP clients. Bytes from the line go to every
// connected client, bytes from any client go to the line. Built on the library's UART and TCP
// managers and its logging only; one executor runs the line, the server and every client.
//
//   uart_tcp_bridge <device> <tcp-port> [baud]   bridge until SIGINT or SIGTERM
//   uart_tcp_bridge --demo                       a pseudo-terminal bridged to a loopback client
#include <zk/osal/zk_executor.h>

#include <poll.h>
#include <pty.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zk/asio/stream/zk_acceptor_socket_param.h>
#include <zk/asio/stream/zk_worker_socket_param.h>
#include <zk/asio/tcp/zk_tcp_cfg.h>
#include <zk/asio/tcp/zk_tcp_mgr.h>
#include <zk/asio/uart/zk_asio_uart_param.h>
#include <zk/asio/uart/zk_uart_mgr.h>
#include <zk/log/zk_log.h>

using zk::asio::zk_acceptor_socket_param;
using zk::asio::zk_asio_uart_param;
using zk::asio::zk_tcp_cfg;
using zk::asio::zk_tcp_mgr;
using zk::asio::zk_uart_mgr;
using zk::asio::zk_worker_socket_param;
using zk::osal::zk_executor;
using zk::osal::zk_mq_msg;

namespace {

constexpr unsigned kMaxClients = 16;

class bridge_executor : public zk_executor {
 public:
  explicit bridge_executor(const char* name) : zk_executor(name, false) {}
  bool OnThreadStart() override { return true; }
  void OnTimer(const void*, void*) override {}
};

// Runs fn on the executor's thread and waits for it (bounded).
bool run_on(zk_executor& e, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  e.Invoke(
      [fn, done](const zk_mq_msg&) {
        fn();
        done->set_value();
        return 0;
      },
      zk_mq_msg{});
  return fut.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// The line, the server and the set of clients. Every callback runs on the executor; the client
// set and the handles are touched there only (Start runs before any callback can).
class bridge {
 public:
  bridge(std::shared_ptr<zk_executor> exec, const std::string& device)
      : m_exec(exec), m_paths{device}, m_uart(m_paths, exec), m_tcp(zk_tcp_cfg(kMaxClients, 1), exec) {}

  bool Start(const std::string& port, int baud) {
    auto line = std::make_shared<zk_asio_uart_param>();
    line->m_executor = m_exec;
    line->baud_rate = baud;
    line->character_size = 8;
    line->stop_bits = 1;
    line->parity = 0;
    line->v_OnRecv = [this](int, const void* data, unsigned length, void*) {
      if (m_stopping) return;
      for (int client : m_clients) m_tcp.Write(client, data, length);
    };
    line->v_OnError = [this](int, void*) {
      if (!m_stopping) ZK_LOGE("serial line %s failed", m_paths[0].c_str());
    };
    m_line = m_uart.Open(0, line);
    // A port that holds no open line reports every flush as failed; the port logged the cause.
    if (m_line < 0 || m_uart.Flush(m_line) != 0) {
      ZK_LOGE("cannot open %s", m_paths[0].c_str());
      return false;
    }

    auto server = std::make_shared<zk_acceptor_socket_param>();
    server->m_executor = m_exec;
    server->m_listenPort = port;
    server->v_OnAccepted = [this](int, int client, void*) {
      if (m_stopping) return;
      m_clients.insert(client);
      m_count = m_clients.size();
      ZK_LOGN("client %x connected, %zu in all", client, m_clients.size());
    };
    server->v_OnRecv = [this](int, const void* data, unsigned length, void*) {
      if (!m_stopping) m_uart.Write(m_line, data, length);
    };
    // A client that went away (or failed) is closed for good and forgotten.
    server->v_OnError = [this](int client, void*) {
      if (m_stopping) return;
      m_clients.erase(client);
      m_count = m_clients.size();
      m_tcp.Close(client);
      ZK_LOGN("client %x gone, %zu left", client, m_clients.size());
    };
    m_server = m_tcp.OpenServerSocket(server);
    if (m_server < 0) {
      ZK_LOGE("cannot listen on port %s", port.c_str());
      m_uart.Close(m_line);
      return false;
    }
    ZK_LOGN("bridging %s at %d baud to TCP port %s", m_paths[0].c_str(), baud, port.c_str());
    return true;
  }

  // Executor thread: closes everything; later callbacks see m_stopping and do nothing.
  void Stop() {
    m_stopping = true;
    if (m_line >= 0) m_uart.Close(m_line);
    for (int client : m_clients) m_tcp.Close(client);
    m_clients.clear();
    if (m_server >= 0) m_tcp.Close(m_server);
  }

  size_t Clients() const { return m_count; }

 private:
  std::shared_ptr<zk_executor> m_exec;
  std::vector<std::string> m_paths;
  zk_uart_mgr m_uart;
  zk_tcp_mgr m_tcp;
  int m_line = -1;
  int m_server = -1;
  std::set<int> m_clients;
  std::atomic<size_t> m_count{0};
  std::atomic<bool> m_stopping{false};
};

// Stops the bridge on its executor and lets the closes and their completions run, so that no
// callback refers to the bridge any more when the caller releases it.
void stop(bridge& b, zk_executor& exec) {
  run_on(exec, [&b] { b.Stop(); });
  for (int i = 0; i < 4; ++i) run_on(exec, [] {});
}

void shut_down(bridge& b, const std::shared_ptr<zk_executor>& exec) {
  stop(b, *exec);
  exec->Quit();
  exec->Join();
}

template <typename Pred>
bool wait_for(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string read_for(int fd, size_t n) {
  std::string out;
  char buf[256];
  wait_for([&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) out.append(buf, static_cast<size_t>(got));
    }
    return out.size() >= n;
  });
  return out;
}

// The whole bridge on a pseudo-terminal: the demo writes on the pty's far end and talks to the
// bridge through a TCP client of its own on 127.0.0.1.
int demo() {
  int master = -1;
  int slave = -1;
  char name[128] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    ZK_LOGE("openpty failed");
    return 1;
  }
  auto exec = std::make_shared<bridge_executor>("bridge");
  exec->Run();
  auto b = std::make_unique<bridge>(exec, name);
  std::string port;
  bool started = false;
  for (int p = 15570; p < 15580 && !started; ++p) {
    port = std::to_string(p);
    started = b->Start(port, 115200);
    if (!started) {
      stop(*b, *exec);
      b = std::make_unique<bridge>(exec, name);
    }
  }
  int rc = 1;
  if (started) {
    // The demo's own client, on the same executor.
    zk_tcp_mgr clients(zk_tcp_cfg(1, 0), exec);
    auto got = std::make_shared<std::string>();
    auto got_mu = std::make_shared<std::mutex>();
    auto connected = std::make_shared<std::atomic<bool>>(false);
    auto cp = std::make_shared<zk_worker_socket_param>();
    cp->m_executor = exec;
    cp->m_remoteAddr = "127.0.0.1";
    cp->m_remotePort = port;
    cp->v_OnConnected = [connected](int, void*) { *connected = true; };
    cp->v_OnRecv = [got, got_mu](int, const void* data, unsigned length, void*) {
      std::lock_guard<std::mutex> lock(*got_mu);
      got->append(static_cast<const char*>(data), length);
    };
    const int client = clients.OpenWorkerSocket(cp);
    const std::string down = "hello from the line\n";
    const std::string up = "hello from tcp\n";
    if (wait_for([&] { return connected->load() && b->Clients() == 1; })) {
      if (::write(master, down.data(), down.size()) == static_cast<ssize_t>(down.size())) {
        wait_for([&] {
          std::lock_guard<std::mutex> lock(*got_mu);
          return got->size() >= down.size();
        });
      }
      clients.Write(client, up.data(), static_cast<unsigned>(up.size()));
      const std::string line_got = read_for(master, up.size());
      std::string tcp_got;
      {
        std::lock_guard<std::mutex> lock(*got_mu);
        tcp_got = *got;
      }
      ZK_LOGN("line -> client: %s", tcp_got == down ? "arrived" : "missing");
      ZK_LOGN("client -> line: %s", line_got == up ? "arrived" : "missing");
      rc = (tcp_got == down && line_got == up) ? 0 : 1;
    } else {
      ZK_LOGE("the demo client did not connect");
    }
    run_on(*exec, [&] { clients.Close(client); });
  }
  shut_down(*b, exec);
  b.reset();
  ::close(master);
  ::close(slave);
  x_log_flush(1000);
  return rc;
}

int bridge_until_signal(const std::string& device, const std::string& port, int baud) {
  // Blocked here, before any thread exists, so the signals wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto exec = std::make_shared<bridge_executor>("bridge");
  exec->Run();
  auto b = std::make_unique<bridge>(exec, device);
  int rc = 1;
  if (b->Start(port, baud)) {
    int signo = 0;
    sigwait(&stop, &signo);
    ZK_LOGN("signal %d, stopping", signo);
    rc = 0;
  }
  shut_down(*b, exec);
  b.reset();
  x_log_flush(1000);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--demo") return demo();
  if (argc < 3 || argc > 4) {
    ZK_LOGE("usage: %s <device> <tcp-port> [baud] | --demo", argv[0]);
    x_log_flush(1000);
    return 2;
  }
  const int baud = argc == 4 ? std::atoi(argv[3]) : 115200;
  return bridge_until_signal(argv[1], argv[2], baud);
}
