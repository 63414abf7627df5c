// Packet channels: whole messages over an nng pair, replies addressed by the sender's pipe.
#include <zk/zk_asio.h>

#include <atomic>
#include <memory>
#include <string>

#include "demo.h"

void pkt_tour() {
  using namespace zk::asio;
  ZK_LOGN("== packets: a pair listener answers a pair dialer over inproc://zk_demo");
  auto loop = std::make_shared<demo_loop>("demo_pkt");
  loop->Run();
  auto mgr = std::make_shared<zk_pkt_ch_mgr>(4, loop);
  std::weak_ptr<zk_pkt_ch_mgr> weak_mgr = mgr;
  auto listener_id = std::make_shared<std::atomic<int>>(-1);

  auto listener = std::make_shared<zk_asio_pkt_ch_param>();
  listener->m_executor = loop;
  // The context of a received message names its pipe; writing with it answers that peer only.
  listener->v_OnRecv = [weak_mgr, listener_id](int, const void* data, unsigned len, void* pipe) {
    const std::string reply = "pong to " + std::string(static_cast<const char*>(data), len);
    if (auto m = weak_mgr.lock()) m->Write(*listener_id, reply.data(), static_cast<unsigned>(reply.size()), pipe);
  };
  *listener_id = mgr->Open("inproc://zk_demo", false, listener, PKT_TYPE_PAIR);

  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto dialer = std::make_shared<zk_asio_pkt_ch_param>();
  dialer->m_executor = loop;
  dialer->v_OnRecv = [answered](int, const void* data, unsigned len, void*) {
    ZK_LOGN("dialer got: %.*s", static_cast<int>(len), static_cast<const char*>(data));
    *answered = true;
  };
  const int dialer_id = mgr->Open("inproc://zk_demo", true, dialer, PKT_TYPE_PAIR);

  // A polyamorous pair drops what it cannot deliver; ask again until the answer comes.
  const std::string ping = "ping";
  for (int i = 0; i < 50 && !*answered; ++i) {
    mgr->Write(dialer_id, ping.data(), static_cast<unsigned>(ping.size()), nullptr);
    zk::osal::sleep_ms(100);
  }
  mgr->Close(dialer_id);
  mgr->Close(*listener_id);
  mgr.reset();
  loop->Quit();
  loop->Join();
  ZK_LOGN("== packets: %s", *answered ? "answered, channels closed" : "no answer within 5 s");
}
