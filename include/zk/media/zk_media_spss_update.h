// An update to a media configuration (a value, a flag, a text and a list of plain values), with a
// variant carrying two meta values. A plain record filled by the application and read by a media
// manager implementation; polymorphic so it can be held and deleted through its base.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zk/zk_export.h"

namespace zk {
namespace media {

struct ZK_API t_media_spss_update {
  t_media_spss_update();
  virtual ~t_media_spss_update();

  int32_t value;
  bool flag : 1;  // only this bit is set by the constructor
  std::string text;
  std::vector<int32_t> entries;
};

struct ZK_API t_media_spss_update_with_meta : public t_media_spss_update {
  t_media_spss_update_with_meta();
  ~t_media_spss_update_with_meta() override;

  int32_t meta32;
  int64_t meta64;
};

}  // namespace media
}  // namespace zk
