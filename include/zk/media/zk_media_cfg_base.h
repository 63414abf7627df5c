// The common base of the configuration records handed to a media manager (at construction and
// through its Config operation). Plain records held by std::shared_ptr; the application fills
// them before handing them over, the manager only reads them.
#pragma once

#include "zk/zk_export.h"

namespace zk {
namespace asio {

class ZK_API zk_media_cfg_base {
 public:
  zk_media_cfg_base();
  virtual ~zk_media_cfg_base();
};

}  // namespace asio
}  // namespace zk
