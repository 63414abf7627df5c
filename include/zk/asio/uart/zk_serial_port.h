// SerialPort: the stream device of one serial line (a tty node). Open, called once by
// zk_uart_mgr on its caller's thread, opens the node raw, applies the line settings of its
// zk_asio_uart_param and flushes the driver; reads, writes, the close step and every callback run
// on the record's executor. Created, owned and closed by zk_uart_mgr through std::shared_ptr.
#pragma once

#include <memory>
#include <string>

#include "zk/asio/stream/zk_stream_base.h"
#include "zk/asio/uart/zk_asio_uart_param.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

class ZK_API SerialPort : public zk_stream_base {
 public:
  // The open port and the lock that lets the caller's thread and the executor share it.
  class serial_port_ctx;

  // Nothing is opened here; path becomes the device name.
  SerialPort(std::shared_ptr<zk_asio_uart_param> param, int id, const std::string& path);
  // Closes a port that is still open, on the destroying thread.
  ~SerialPort() override;

  // Caller's thread: opens and configures the line, flushes it and, when v_OnRecv is set, posts
  // the first read. True when the line is open and flushed; failures are logged.
  bool Open() override;
  // Any thread: runs the close step on the executor and returns when it has run (final is
  // ignored); after the executor's loop has ended the step runs on the calling thread. False
  // when there is no port to close. A port once closed stays shut: an Open still under way, or a
  // later one, fails.
  bool Close(bool final) override;
  // Any thread: true once the port has closed or its open failed: Write then refuses bytes that
  // could never leave.
  bool IsShut() const override;
  // Any thread: discards pending input and output in the driver. False without a port or when
  // the driver refuses.
  bool Flush() override;
  // Executor thread: the stream base's read and write primitives.
  void DoRead() override;
  void DoWrite(const ::asio::mutable_buffer& buffer) override;

 private:
  // Executor thread (or the destructor): cancels pending work, closes and drops the port.
  void CloseStep();

  std::unique_ptr<serial_port_ctx> m_ctx;
};

}  // namespace asio
}  // namespace zk
