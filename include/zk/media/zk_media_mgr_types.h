// The small types a media manager's operations take: the kinds of logical channel, the control
// codes of Ioctl and the description of one available media channel. Plain values; the library
// only passes them between the application and a derived manager and reads none of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zk {
namespace asio {

// The kind of logical channel OpenLogicChannel opens on a media channel.
enum e_media_dev_type : int32_t {
  E_MEDIA_DEV_NONE = 0,
  E_MEDIA_DEV_VIDEO_IN = 1,   // raw pictures from a capture device
  E_MEDIA_DEV_VIDEO_ENC = 2,  // encoded video (H.264/H.265 access units)
  E_MEDIA_DEV_VIDEO_DEC = 3,  // encoded video in, decoded pictures out
  E_MEDIA_DEV_VIDEO_OUT = 4,  // pictures to a display
  E_MEDIA_DEV_AUDIO_IN = 5,
  E_MEDIA_DEV_AUDIO_ENC = 6,
  E_MEDIA_DEV_AUDIO_DEC = 7,
  E_MEDIA_DEV_AUDIO_OUT = 8,
  E_MEDIA_DEV_USER = 0x100,  // first value free for a manager's own kinds
};

// Control codes of Ioctl. The argument's type is given per code; a manager refuses codes it does
// not know with -1.
enum e_media_ctrl_code : int32_t {
  E_MEDIA_CTRL_NONE = 0,
  E_MEDIA_CTRL_SET_BITRATE = 1,     // arg: const uint32_t*, kbit/s
  E_MEDIA_CTRL_SET_FRAME_RATE = 2,  // arg: const uint32_t*, frames per second
  E_MEDIA_CTRL_SET_GOP = 3,         // arg: const uint32_t*, frames from one key frame to the next
  E_MEDIA_CTRL_USER = 0x100,        // first value free for a manager's own codes
};

}  // namespace asio
}  // namespace zk

namespace zk {
namespace media {

// One media channel a manager offers, as QueryMediaChList lists it.
struct tag_zk_media_property {
  int32_t ch_no = -1;  // the number to put into zk_asio_media_mgr_param::m_chNo
  zk::asio::e_media_dev_type dev_type = zk::asio::E_MEDIA_DEV_NONE;
  std::string name;             // for people: "main camera", "hdmi out"
  std::shared_ptr<void> extra;  // whatever more the manager wants to describe
};

}  // namespace media
}  // namespace zk
