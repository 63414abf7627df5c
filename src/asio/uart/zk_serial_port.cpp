#include "osal/zk_executor_access.h"
#include "zk/asio/uart/zk_serial_port.h"

#include <termios.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "zk/log/zk_log.h"

namespace zk {
namespace asio {

class SerialPort::serial_port_ctx {
 public:
  // Open, Flush and Close run on the manager's caller thread while reads, writes and the close
  // step run on the executor; the lock keeps the port pointer and m_bOpen consistent between them.
  std::mutex m_mutex;
  std::shared_ptr<::asio::serial_port> m_port;
  // Set once the first read has been posted: from then on the executor records errors too.
  std::atomic<bool> m_reading{false};
  // Set by the first Close. A close can arrive while Open is still on the caller's thread; Open
  // then must not leave a read pending on a port nobody holds any more.
  bool m_closed = false;
  // Set when the open failed: the port will never hold a line.
  bool m_failed = false;
};

namespace {

using port_base = ::asio::serial_port_base;

port_base::parity::type parity_of(int value) {
  if (value == 1) return port_base::parity::odd;
  if (value == 2) return port_base::parity::even;
  return port_base::parity::none;
}

port_base::stop_bits::type stop_bits_of(int value) {
  return value == 2 ? port_base::stop_bits::two : port_base::stop_bits::one;
}

}  // namespace

SerialPort::SerialPort(std::shared_ptr<zk_asio_uart_param> param, int id, const std::string& path)
    : zk_stream_base(param, id, path), m_ctx(new serial_port_ctx) {
  ZK_LOGE("%d %s", id, path.c_str());
}

SerialPort::~SerialPort() { Close(false); }

bool SerialPort::Open() {
  try {
    auto param = std::dynamic_pointer_cast<zk_asio_uart_param>(m_param);
    if (!param) throw std::invalid_argument("not a serial port record");

    // Opens read-write, non-blocking, without becoming the controlling terminal, in raw mode.
    auto port = std::make_shared<::asio::serial_port>(m_ioContext, m_name);
    // One read-modify-write of the terminal attributes each, in this order. The port is
    // published only afterwards, so a close step on the executor cannot close it under them.
    port->set_option(port_base::baud_rate(static_cast<unsigned>(param->baud_rate)));
    port->set_option(port_base::character_size(static_cast<unsigned>(param->character_size)));
    port->set_option(port_base::parity(parity_of(param->parity)));
    port->set_option(port_base::stop_bits(stop_bits_of(param->stop_bits)));
    {
      std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
      if (m_ctx->m_closed) {
        // Dropping the port closes the line.
        ZK_LOGW("%s closed before its open completed", GetName());
        return false;
      }
      m_ctx->m_port = port;
    }

    const bool flushed = Flush();
    {
      std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
      m_bOpen = flushed;
    }
    if (!flushed) {
      ZK_LOGE("UART flush failed");
      return false;
    }
    if (param->v_OnRecv) {
      auto self = shared_from_this();
      m_ctx->m_reading = true;
      zk::osal::zk_post(*m_param->m_executor, [self]() { self->ReadBegin(); });
    }
    return true;
  } catch (const std::exception& e) {
    ZK_LOGE("exception %s", e.what());
    std::shared_ptr<::asio::serial_port> dropped;
    std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
    // A port without a line is not open, whatever step failed.
    m_bOpen = false;
    m_ctx->m_failed = true;
    dropped.swap(m_ctx->m_port);
    return m_bOpen;
  }
}

bool SerialPort::Close(bool /*final*/) {
  {
    std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
    m_ctx->m_closed = true;
    if (!m_ctx->m_port) return false;
  }
  // The step carries a strong reference, so the port outlives a manager that drops its last
  // reference right after asking. Running it on the loop serialises it with the port's own I/O;
  // once the loop has ended it runs here, so Close has closed the line when it returns. In the
  // destructor no reference can be had, and no completion can be pending either, so the step
  // runs here too.
  std::shared_ptr<zk_stream_base> self = weak_from_this().lock();
  if (!self) {
    CloseStep();
    return true;
  }
  zk::osal::zk_run_on_loop(*m_param->m_executor, [self]() { static_cast<SerialPort*>(self.get())->CloseStep(); });
  return true;
}

bool SerialPort::IsShut() const {
  std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
  return m_ctx->m_closed || m_ctx->m_failed;
}

void SerialPort::CloseStep() {
  std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
  if (!m_ctx->m_port) return;
  m_bOpen = false;
  std::error_code ec;
  // Pending reads and writes complete with operation_aborted; their handlers hold the port.
  m_ctx->m_port->cancel(ec);
  SetErrorCode(ec);
  m_ctx->m_port->close(ec);
  SetErrorCode(ec);
  m_ctx->m_port.reset();
}

bool SerialPort::Flush() {
  int err = 0;
  {
    std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
    if (!m_ctx->m_port || !m_ctx->m_port->is_open()) return false;
    if (::tcflush(m_ctx->m_port->native_handle(), TCIOFLUSH) == 0) return true;
    err = errno;
  }
  const std::error_code ec(err, std::system_category());
  // The error text is written on one thread at a time: here before reading starts, afterwards on
  // the executor, where the read cycle records its errors.
  std::shared_ptr<zk_stream_base> self = weak_from_this().lock();
  if (self && m_ctx->m_reading) {
    zk::osal::zk_post(*m_param->m_executor, [self, ec]() { self->SetErrorCode(ec); });
  } else {
    SetErrorCode(ec);
  }
  return false;
}

void SerialPort::DoRead() {
  std::shared_ptr<::asio::serial_port> port;
  {
    std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
    port = m_ctx->m_port;
  }
  if (!port) return;
  auto self = shared_from_this();
  port->async_read_some(::asio::buffer(m_rxBuf), [self, port](const std::error_code& ec, std::size_t n) {
    self->ReadComplete(ec, static_cast<unsigned>(n));
  });
}

void SerialPort::DoWrite(const ::asio::mutable_buffer& buffer) {
  std::shared_ptr<::asio::serial_port> port;
  {
    std::lock_guard<std::mutex> lock(m_ctx->m_mutex);
    port = m_ctx->m_port;
  }
  auto self = shared_from_this();
  if (!port) {
    // The line is gone: the batch fails like one the close step cancelled, through the executor,
    // so the write cycle is not left waiting for a completion that never comes.
    zk::osal::zk_post(*m_param->m_executor,
                      [self]() { self->WriteComplete(::asio::error::operation_aborted); });
    return;
  }
  ::asio::async_write(*port, buffer,
                      [self, port](const std::error_code& ec, std::size_t) { self->WriteComplete(ec); });
}

}  // namespace asio
}  // namespace zk
