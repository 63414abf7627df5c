#include "zk/asio/stream/zk_worker_socket_param.h"

namespace zk {
namespace asio {

zk_worker_socket_param::~zk_worker_socket_param() = default;

}  // namespace asio
}  // namespace zk
