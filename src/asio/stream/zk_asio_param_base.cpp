#include "zk/asio/stream/zk_asio_param_base.h"

namespace zk {
namespace asio {

// Out of line so the records' type information lives in the library.
zk_asio_simple_param_base::~zk_asio_simple_param_base() = default;
zk_asio_param_base::~zk_asio_param_base() = default;

}  // namespace asio
}  // namespace zk
