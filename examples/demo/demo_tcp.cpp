// TCP by handle: a server that echoes, and a client that connects, sends and hears the echo.
#include <zk/zk_asio.h>

#include <atomic>
#include <memory>
#include <string>

#include "demo.h"

void tcp_tour() {
  using namespace zk::asio;
  ZK_LOGN("== tcp: an echo server and a client on 127.0.0.1, both driven by handle");
  auto loop = std::make_shared<demo_loop>("demo_net");
  loop->Run();
  auto mgr = std::make_shared<zk_tcp_mgr>(zk_tcp_cfg(4, 1), loop);
  // Callbacks run on the loop thread and may outlive this function's use of the manager.
  std::weak_ptr<zk_tcp_mgr> weak_mgr = mgr;

  auto server = std::make_shared<zk_acceptor_socket_param>();
  server->m_executor = loop;
  server->m_listenPort = "39555";
  server->v_OnAccepted = [](int server_id, int worker_id, void*) {
    ZK_LOGN("server %x accepted worker %x", static_cast<unsigned>(server_id), static_cast<unsigned>(worker_id));
  };
  // Every accepted worker reports through the server's record; the id tells them apart.
  server->v_OnRecv = [weak_mgr](int id, const void* data, unsigned len, void*) {
    if (auto m = weak_mgr.lock()) m->Write(id, data, len);
  };
  const int server_id = mgr->OpenServerSocket(server);

  auto echoed = std::make_shared<std::atomic<bool>>(false);
  auto client = std::make_shared<zk_worker_socket_param>();
  client->m_executor = loop;
  client->m_remoteAddr = "127.0.0.1";
  client->m_remotePort = "39555";
  client->m_reconnectMs = 200;  // until the server listens, try again every 200 ms
  client->v_OnConnected = [weak_mgr](int id, void*) {
    ZK_LOGN("client %x connected, sending", static_cast<unsigned>(id));
    const std::string hello = "hello over loopback";
    if (auto m = weak_mgr.lock()) m->Write(id, hello.data(), static_cast<unsigned>(hello.size()));
  };
  client->v_OnRecv = [echoed](int id, const void* data, unsigned len, void*) {
    ZK_LOGN("client %x heard back: %.*s", static_cast<unsigned>(id), static_cast<int>(len),
            static_cast<const char*>(data));
    *echoed = true;
  };
  const int client_id = mgr->OpenWorkerSocket(client);

  for (int i = 0; i < 250 && !*echoed; ++i) zk::osal::sleep_ms(20);
  mgr->Close(client_id);
  mgr->Close(server_id);
  mgr.reset();
  loop->Quit();
  loop->Join();
  ZK_LOGN("== tcp: %s", *echoed ? "echo received, all closed" : "no echo within 5 s");
}
