// tcp_echo: a TCP echo server and a client that reconnects, both driven by handle.
//
//   tcp_echo server <port> [--seconds N]          echo every byte back until N s or SIGINT/SIGTERM
//   tcp_echo client <port> [--count N] [--interval MS] [--seconds N]
//                                                 send "msg 0".."msg N-1" to 127.0.0.1, each
//                                                 after the echo of the one before (checked
//                                                 every MS ms, default 100); exit 0 when all
//                                                 came back, 1 when N s passed first
//
// The client keeps its connection up by itself: with m_reconnectMs set, a lost server is dialled
// again every 200 ms, and the message that was in flight is sent again once it is back.
#include <zk/zk_asio.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace zk::asio;

namespace {

// One loop thread for the manager and every device. OnSignal runs on that thread: returning 1
// says "handled", so SIGINT/SIGTERM end main's wait instead of the process.
class echo_loop : public zk::osal::zk_executor {
 public:
  echo_loop() : zk_executor("echo", false) {}
  bool OnThreadStart() override { return true; }
  void OnTimer(const void*, void*) override {}
  int OnSignal(int signo) override {
    ZK_LOGN("signal %d: stopping", signo);
    stop = true;
    return 1;
  }
  std::atomic<bool> stop{false};
};

unsigned arg_value(int argc, char** argv, const char* name, unsigned fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  return fallback;
}

int run_server(const std::string& port, unsigned seconds) {
  auto loop = std::make_shared<echo_loop>();
  loop->HookSignal(std::vector<int>{SIGINT, SIGTERM});  // before Run
  loop->Run();
  auto tcp = std::make_shared<zk_tcp_mgr>(zk_tcp_cfg(16, 1), loop);
  std::weak_ptr<zk_tcp_mgr> weak = tcp;  // callbacks must not keep the manager alive

  auto rec = std::make_shared<zk_acceptor_socket_param>();
  rec->m_executor = loop;
  rec->m_listenPort = port;
  rec->m_rxBufSize = 4096;
  rec->v_OnAccepted = [](int server, int worker, void*) { ZK_LOGN("server %x accepted worker %x", server, worker); };
  // Every accepted worker shares these callbacks; id names the worker.
  rec->v_OnRecv = [weak](int id, const void* data, unsigned len, void*) {
    if (auto m = weak.lock()) m->Write(id, data, len);
  };
  // A peer that went away: close the worker, or it keeps its slot for good.
  rec->v_OnError = [weak](int id, void*) {
    ZK_LOGN("worker %x gone", id);
    if (auto m = weak.lock()) m->Close(id);
  };
  const int server = tcp->OpenServerSocket(rec);
  if (server == -1) {
    std::fprintf(stderr, "cannot listen on port %s\n", port.c_str());
    loop->Quit();
    loop->Join();
    return 1;
  }
  std::printf("listening on %s\n", port.c_str());
  std::fflush(stdout);
  for (unsigned i = 0; i < seconds * 10 && !loop->stop; ++i) zk::osal::sleep_ms(100);

  // The library's stop order: close by handle, release the manager, Quit, Join, release.
  tcp->Close(server);
  tcp.reset();
  loop->Quit();
  loop->Join();
  std::printf("server stopped\n");
  return 0;
}

int run_client(const std::string& port, unsigned count, unsigned seconds, unsigned interval_ms) {
  auto loop = std::make_shared<echo_loop>();
  loop->Run();
  auto tcp = std::make_shared<zk_tcp_mgr>(zk_tcp_cfg(1, 0), loop);

  // Shared between the loop thread (callbacks) and main: next is the message waiting for its
  // echo, sent the one already written on the current connection (-1: none), rx the bytes of
  // the echo so far. Only the loop thread touches rx.
  struct state {
    std::string rx;
    std::atomic<unsigned> next{0};
    std::atomic<int> sent{-1};
    std::atomic<bool> connected{false};
    std::atomic<unsigned> connects{0};
  };
  auto st = std::make_shared<state>();

  auto rec = std::make_shared<zk_worker_socket_param>();
  rec->m_executor = loop;
  rec->m_remoteAddr = "127.0.0.1";
  rec->m_remotePort = port;
  rec->m_reconnectMs = 200;  // a lost or refused connection is tried again after 200 ms
  rec->v_OnConnected = [st](int, void*) {
    std::printf("connected (%u)\n", ++st->connects);
    std::fflush(stdout);
    st->rx.clear();  // a half-received echo from before the loss is not coming any more
    st->sent = -1;   // so main sends the awaited message (again) on this connection
    st->connected = true;
  };
  rec->v_OnRecv = [st](int, const void* data, unsigned len, void*) {
    st->rx.append(static_cast<const char*>(data), len);
    size_t eol;
    while ((eol = st->rx.find('\n')) != std::string::npos) {
      const std::string line = st->rx.substr(0, eol);
      st->rx.erase(0, eol + 1);
      if (line == "msg " + std::to_string(st->next.load())) {
        std::printf("echo: %s\n", line.c_str());
        std::fflush(stdout);
        ++st->next;
      }
    }
  };
  // A read error: the worker closes its socket and, with m_reconnectMs set, dials again.
  rec->v_OnError = [st](int id, void*) {
    st->connected = false;
    ZK_LOGN("connection %x lost, reconnecting", id);
  };
  // A name resolution error would throw std::system_error here; "127.0.0.1" cannot fail.
  const int h = tcp->OpenWorkerSocket(rec);

  // Write may be called from any thread. Only write while connected: bytes written while
  // disconnected are queued without limit (GetSizeInTxQueue shows how many) and go out after
  // the reconnect, which is not what an echo client wants.
  const unsigned step_ms = interval_ms > 0 ? interval_ms : 1;
  for (unsigned waited = 0; waited < seconds * 1000 && st->next < count; waited += step_ms) {
    const unsigned n = st->next;
    if (st->connected && st->sent != static_cast<int>(n)) {
      const std::string msg = "msg " + std::to_string(n) + "\n";
      tcp->Write(h, msg.data(), static_cast<unsigned>(msg.size()));
      st->sent = static_cast<int>(n);
    }
    zk::osal::sleep_ms(step_ms);
  }
  const bool ok = st->next >= count;

  // Stop order: close by handle, release the manager, Quit, Join, release the executor.
  tcp->Close(h);
  tcp.reset();
  loop->Quit();
  loop->Join();
  std::printf("%s: %u of %u echoed, %u connection(s)\n", ok ? "done" : "timeout", st->next.load(), count,
              st->connects.load());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "server") != 0 && std::strcmp(argv[1], "client") != 0)) {
    std::fprintf(stderr, "usage: %s server <port> [--seconds N] | client <port> [--count N] [--interval MS] [--seconds N]\n", argv[0]);
    return 2;
  }
  const unsigned seconds = arg_value(argc, argv, "--seconds", 30);
  int rc;
  if (std::strcmp(argv[1], "server") == 0) {
    rc = run_server(argv[2], seconds);
  } else {
    rc = run_client(argv[2], arg_value(argc, argv, "--count", 10), seconds, arg_value(argc, argv, "--interval", 100));
  }
  x_log_flush(1000);  // the last log lines, before the process ends
  return rc;
}
