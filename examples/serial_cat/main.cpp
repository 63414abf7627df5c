// serial_cat: copies what arrives on a serial line to standard output.
//
//   serial_cat <device> [--baud N] [--bytes N] [--seconds N]
//     8 data bits, no parity, one stop bit at N baud (default 115200); stops after N bytes
//     (default: never), N seconds (default 30) or SIGINT/SIGTERM. Exit 0 unless the device
//     could not be opened (or fewer bytes than --bytes arrived in time).
// Standard output carries the line's bytes only: the library writes its log lines and notices
// to standard error.
#include <zk/zk_asio.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace zk::asio;

namespace {

class line_loop : public zk::osal::zk_executor {
 public:
  line_loop() : zk_executor("serial", false) {}
  bool OnThreadStart() override { return true; }
  void OnTimer(const void*, void*) override {}
  int OnSignal(int) override {
    stop = true;
    return 1;  // handled: main closes the port and returns
  }
  std::atomic<bool> stop{false};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <device> [--baud N] [--bytes N] [--seconds N]\n", argv[0]);
    return 2;
  }
  int baud = 115200;
  unsigned long want = 0;
  unsigned seconds = 30;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--baud") == 0) baud = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--bytes") == 0) want = std::strtoul(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
  }

  auto loop = std::make_shared<line_loop>();
  loop->HookSignal(std::vector<int>{SIGINT, SIGTERM});
  loop->Run();
  std::vector<std::string> paths{argv[1]};  // Open picks a device by its index in this list
  auto uart = std::make_shared<zk_uart_mgr>(paths, loop);

  std::atomic<unsigned long> got{0};
  auto rec = std::make_shared<zk_asio_uart_param>();
  rec->m_executor = loop;
  rec->baud_rate = baud;
  rec->character_size = 8;
  rec->stop_bits = 1;
  rec->parity = 0;
  // On the loop thread; data is valid for the call only.
  rec->v_OnRecv = [&got](int, const void* data, unsigned len, void*) {
    (void)!::write(STDOUT_FILENO, data, len);
    got += len;
  };
  rec->v_OnError = [](int id, void*) { ZK_LOGW("line %x: read error, port closed", id); };

  // Open returns a handle also when the device could not be opened (the port logs ERROR
  // "exception open: ..." then). Flush tells: 0 only for a port with an open device.
  const int h = uart->Open(0, rec);
  if (h == -1 || uart->Flush(h) != 0) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    uart->Close(h);
    uart.reset();
    loop->Quit();
    loop->Join();
    x_log_flush(1000);
    return 1;
  }
  std::fprintf(stderr, "reading %s at %d baud\n", argv[1], baud);

  for (unsigned i = 0; i < seconds * 10 && !loop->stop && (want == 0 || got < want); ++i) zk::osal::sleep_ms(100);

  uart->Close(h);
  uart.reset();
  loop->Quit();
  loop->Join();
  x_log_flush(1000);
  return (want == 0 || got >= want) ? 0 : 1;
}
