#include "zk/media/zk_media_frame.h"

namespace zk {
namespace media {

// Out of line so the type information and vtables live in the library.
zk_media_payload::zk_media_payload() : data(nullptr), len(0) {}
zk_media_payload::~zk_media_payload() = default;

zk_media_channel::zk_media_channel() : ch_no(0) {}
zk_media_channel::~zk_media_channel() = default;

zk_media_frame::zk_media_frame() = default;
zk_media_frame::~zk_media_frame() = default;

zk_media_frame_with_meta::zk_media_frame_with_meta() = default;
zk_media_frame_with_meta::~zk_media_frame_with_meta() = default;

}  // namespace media
}  // namespace zk
