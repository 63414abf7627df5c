// Configuration records of a media manager: the initial set of rectangles and a single update.
// Plain records held by std::shared_ptr; the application fills them, the manager reads them. The
// elements are held through their polymorphic bases, so the _with_meta variants fit as well.
#pragma once

#include <memory>
#include <vector>

#include "zk/media/zk_media_cfg_base.h"
#include "zk/media/zk_media_spss_rect.h"
#include "zk/media/zk_media_spss_update.h"
#include "zk/zk_export.h"

namespace zk {
namespace asio {

class ZK_API zk_spss_init_cfg : public zk_media_cfg_base {
 public:
  zk_spss_init_cfg();
  ~zk_spss_init_cfg() override;

  std::vector<std::shared_ptr<zk::media::t_media_spss_rect>> records;
};

class ZK_API zk_spss_update_cfg : public zk_media_cfg_base {
 public:
  zk_spss_update_cfg();
  ~zk_spss_update_cfg() override;

  std::shared_ptr<zk::media::t_media_spss_update> record;
};

}  // namespace asio
}  // namespace zk
