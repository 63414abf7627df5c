// zk_tcp_cfg: slot counts of a TCP manager, copied by its constructor. A plain record without
// callbacks or threads; counts above 256 (what a handle's index can address) are clamped.
#pragma once

#include "zk/zk_export.h"

namespace zk {
namespace asio {

class ZK_API zk_tcp_cfg {
 public:
  zk_tcp_cfg(unsigned max_workers, unsigned max_servers);
  virtual ~zk_tcp_cfg();

  // Worker slots, shared by client workers and accepted workers.
  unsigned max_workers;
  // Server (listening socket) slots.
  unsigned max_servers;
};

}  // namespace asio
}  // namespace zk
