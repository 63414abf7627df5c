// Record of a serial port: the common stream record plus the line settings. Filled by the
// application before zk_uart_mgr::Open and only read by the library afterwards; the port's
// callbacks run on m_executor. Held by std::shared_ptr by the application and by the port.
#pragma once

#include "zk/asio/stream/zk_asio_param_base.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

class ZK_API zk_asio_uart_param : public zk_asio_param_base {
 public:
  ~zk_asio_uart_param() override;

  // Bits per second; one of the standard rates from 0 (hang up) to 4000000, others fail the open.
  int baud_rate = 0;
  // Data bits, 5 to 8; other values fail the open.
  int character_size = 0;
  // 2 selects two stop bits, anything else one.
  int stop_bits = 0;
  // 1 odd, 2 even, anything else no parity.
  int parity = 0;
};

}  // namespace asio
}  // namespace zk
