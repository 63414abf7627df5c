/*
 * Stores the two limits as given; no range check happens here.
 */
#include "zk/asio/tcp/zk_tcp_cfg.h"

namespace zk {
namespace asio {

zk_tcp_cfg::zk_tcp_cfg(unsigned workers, unsigned servers) : max_workers(workers), max_servers(servers) {}

zk_tcp_cfg::~zk_tcp_cfg() = default;

}  // namespace asio
}  // namespace zk
