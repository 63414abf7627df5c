#include "zk/asio/uart/zk_asio_uart_param.h"

namespace zk {
namespace asio {

// Out of line so the record's type information lives in the library.
zk_asio_uart_param::~zk_asio_uart_param() = default;

}  // namespace asio
}  // namespace zk
