/*
 * Starts an update with value 0 and its flag off; the with_meta constructor zeroes both meta
 * fields.
 */
#include "zk/media/zk_media_spss_update.h"

namespace zk {
namespace media {

t_media_spss_update::t_media_spss_update() : value(0), flag(false) {}
t_media_spss_update::~t_media_spss_update() = default;

t_media_spss_update_with_meta::t_media_spss_update_with_meta() : meta32(0), meta64(0) {}
t_media_spss_update_with_meta::~t_media_spss_update_with_meta() = default;

}  // namespace media
}  // namespace zk
