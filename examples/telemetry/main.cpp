// telemetry: one process, three nng channels over ipc:// on this machine:
//   - a publisher that sends a sample every 100 ms (10 Hz) from an executor timer,
//   - two subscribers that count what reaches them,
//   - a request/reply pair: a client asks "status?", a server answers on the pipe it came from.
//
//   telemetry [--samples N] [--seconds S] [--dir D]
//     exit 0 once both subscribers have N samples (default 20) and N replies have come back,
//     1 when S seconds (default 10) pass first. The sockets live in D (default /tmp).
//
// Delivery: publish/subscribe and a polyamorous pair drop what they cannot deliver (no peer yet,
// a full buffer), so the publisher does not care who listens and the client asks again until
// its answer comes: count what you need on the receiving side, not on the sending side.
#include <zk/zk_asio.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace zk::asio;

namespace {

// The loop thread that runs the timer and every channel's callbacks. OnTimer runs on it; on_tick
// is set before the timer starts and not changed afterwards.
class telemetry_loop : public zk::osal::zk_executor {
 public:
  telemetry_loop() : zk_executor("telemetry", false) {}
  bool OnThreadStart() override { return true; }
  void OnTimer(const void*, void*) override {
    if (on_tick) on_tick();
  }
  std::function<void()> on_tick;
};

unsigned arg_value(int argc, char** argv, const char* name, unsigned fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  return fallback;
}

const char* arg_text(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned want = arg_value(argc, argv, "--samples", 20);
  const unsigned seconds = arg_value(argc, argv, "--seconds", 10);
  const std::string dir = arg_text(argc, argv, "--dir", "/tmp");
  const std::string pid = std::to_string(::getpid());
  const std::string pub_url = "ipc://" + dir + "/zk_telemetry_pub_" + pid;
  const std::string rr_url = "ipc://" + dir + "/zk_telemetry_rr_" + pid;

  auto loop = std::make_shared<telemetry_loop>();
  loop->Run();
  auto mgr = std::make_shared<zk_pkt_ch_mgr>(8, loop);
  std::weak_ptr<zk_pkt_ch_mgr> weak = mgr;  // callbacks must not keep the manager alive

  // Publisher: listens; every message goes to every subscriber connected at that moment.
  auto pub_rec = std::make_shared<zk_asio_pkt_ch_param>();
  pub_rec->m_executor = loop;
  const int pub = mgr->Open(pub_url, false, pub_rec, PKT_TYPE_PUBSUB);

  // Two subscribers: dial and receive everything (empty topic).
  std::atomic<unsigned> got[2] = {{0}, {0}};
  int sub[2];
  for (int i = 0; i < 2; ++i) {
    auto rec = std::make_shared<zk_asio_pkt_ch_param>();
    rec->m_executor = loop;
    rec->v_OnRecv = [&got, i](int, const void* data, unsigned len, void*) {
      if (++got[i] == 1) std::printf("subscriber %d first sample: %.*s\n", i, static_cast<int>(len), static_cast<const char*>(data));
    };
    sub[i] = mgr->Open(pub_url, true, rec, PKT_TYPE_PUBSUB);
  }

  // Request/reply: the server answers on the pipe (context) of the request.
  std::atomic<int> server_id{-1};
  auto server_rec = std::make_shared<zk_asio_pkt_ch_param>();
  server_rec->m_executor = loop;
  std::atomic<unsigned> published{0};
  server_rec->v_OnRecv = [weak, &server_id, &published](int, const void*, unsigned, void* pipe) {
    const std::string reply = "status: " + std::to_string(published.load()) + " samples published";
    if (auto m = weak.lock()) m->Write(server_id, reply.data(), static_cast<unsigned>(reply.size()), pipe);
  };
  server_id = mgr->Open(rr_url, false, server_rec, PKT_TYPE_PAIR);

  std::atomic<unsigned> replies{0};
  auto client_rec = std::make_shared<zk_asio_pkt_ch_param>();
  client_rec->m_executor = loop;
  client_rec->v_OnRecv = [&replies](int, const void* data, unsigned len, void*) {
    if (++replies == 1) std::printf("first reply: %.*s\n", static_cast<int>(len), static_cast<const char*>(data));
  };
  const int client = mgr->Open(rr_url, true, client_rec, PKT_TYPE_PAIR);

  // 10 Hz: the timer runs on the loop thread and publishes a sample and asks for the status.
  // StartTimer must be called on the loop thread, so it is invoked there.
  loop->on_tick = [weak, pub, client, &published]() {
    auto m = weak.lock();
    if (!m) return;
    const std::string sample = "sample " + std::to_string(published++) + " t=" + std::to_string(zk::osal::get_tickcount64(1000000));
    m->Write(pub, sample.data(), static_cast<unsigned>(sample.size()), nullptr);
    const char ask[] = "status?";
    m->Write(client, ask, sizeof ask - 1, nullptr);
  };
  loop->Invoke(
      [&loop](const zk::osal::zk_mq_msg&) {
        loop->StartTimer(nullptr, 100, true);  // 100 ms; intervals are unsigned short milliseconds
        return 0;
      },
      zk::osal::zk_mq_msg{});

  bool ok = false;
  for (unsigned i = 0; i < seconds * 10 && !ok; ++i) {
    zk::osal::sleep_ms(100);
    ok = got[0] >= want && got[1] >= want && replies >= want;
  }

  // Stop order: close by handle, release the manager, Quit, Join, release the executor. Quit
  // drops the timer; the callbacks above hold only a weak reference to the manager.
  for (int h : {client, server_id.load(), sub[0], sub[1], pub}) mgr->Close(h);
  mgr.reset();
  loop->Quit();
  loop->Join();
  loop->on_tick = nullptr;
  std::printf("%s: published %u, subscribers got %u and %u, %u replies\n", ok ? "done" : "timeout",
              published.load(), got[0].load(), got[1].load(), replies.load());
  x_log_flush(1000);
  return ok ? 0 : 1;
}
