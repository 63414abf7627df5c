// One rectangle of a media configuration (position, size, a text and a list of plain values),
// with a variant carrying two meta values. A plain record filled by the application and read by a
// media manager implementation; polymorphic so it can be held and deleted through its base.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zk/zk_export.h"

namespace zk {
namespace media {

struct ZK_API t_media_spss_rect {
  t_media_spss_rect();
  virtual ~t_media_spss_rect();

  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  int32_t aux0;
  int32_t aux1;
  std::string text;
  bool flag : 1;  // only this bit is set by the constructor
  int32_t aux2;
  int32_t aux3;
  std::vector<int32_t> entries;
};

struct ZK_API t_media_spss_rect_with_meta : public t_media_spss_rect {
  t_media_spss_rect_with_meta();
  ~t_media_spss_rect_with_meta() override;

  int32_t meta32;
  int64_t meta64;
};

}  // namespace media
}  // namespace zk
