// Internal: what the tests may see of a watcher's private state. Not installed.
#pragma once

#include <cstddef>

#include "zk/asio/svc/zk_inotify.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

struct ZK_API zk_inotify_probe {
  // Watch records held: live watches, and those kept across a Stop.
  static size_t records(const zk_inotify& w);
};

}  // namespace asio
}  // namespace zk
