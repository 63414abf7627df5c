#include "zk/asio/stream/zk_acceptor_socket_param.h"

namespace zk {
namespace asio {

zk_acceptor_socket_param::~zk_acceptor_socket_param() = default;

}  // namespace asio
}  // namespace zk
