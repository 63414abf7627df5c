/*
 * Starts a rectangle at the origin, 1280 by 720, with its other fields zero or false; the
 * with_meta constructor zeroes both meta fields.
 */
#include "zk/media/zk_media_spss_rect.h"

namespace zk {
namespace media {

t_media_spss_rect::t_media_spss_rect()
    : x(0), y(0), width(1280), height(720), aux0(0), aux1(0), flag(false), aux2(0), aux3(0) {}
t_media_spss_rect::~t_media_spss_rect() = default;

t_media_spss_rect_with_meta::t_media_spss_rect_with_meta() : meta32(0), meta64(0) {}
t_media_spss_rect_with_meta::~t_media_spss_rect_with_meta() = default;

}  // namespace media
}  // namespace zk
