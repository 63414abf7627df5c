// Full parse of H.264 and H.265 sequence parameter sets: profile, level, chroma format, bit
// depth, the coded picture size, the displayed size after the cropping (conformance) window and
// the frame rate of the VUI timing information. Pure functions: no state, any thread.
#pragma once

#include <cstdint>

#include "zk/media/zk_h26x_bitstream.h"
#include "zk/zk_export.h"

namespace zk {

struct SPS_INFO {
  uint32_t codec = 0;                // 1 H.264, 2 H.265
  uint32_t profile_idc = 0;          // H.264 profile_idc (66, 77, 100, 244 ...); H.265 general_profile_idc
  uint32_t level_idc = 0;            // H.264: level × 10 (9 stands for 1b); H.265: level × 30
  uint32_t chroma_format_idc = 1;    // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  uint32_t bit_depth_luma = 8;       // bits per luma sample
  uint32_t bit_depth_chroma = 8;     // bits per chroma sample
  uint32_t frame_mbs_only_flag = 1;  // H.264: 0 when pictures may be coded as fields; H.265: always 1
  uint32_t coded_width = 0;          // decoded frame in luma samples, before cropping; for H.264
  uint32_t coded_height = 0;         // the height counts both fields (unlike SPSGetFrameWH)
  uint32_t crop_left = 0;            // cropping (conformance) window, in luma samples
  uint32_t crop_right = 0;
  uint32_t crop_top = 0;
  uint32_t crop_bottom = 0;
  uint32_t width = 0;                // displayed size: coded size minus the cropping window
  uint32_t height = 0;
  uint32_t timing_info_present = 0;  // 1 when the VUI carries timing information
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  // Frames per second from the timing information: time_scale / (2 × num_units_in_tick) for
  // H.264 (a tick is a field period), time_scale / num_units_in_tick for H.265; 0 without it.
  double frame_rate = 0;
};

// data starts at the NAL header (after the start code); emulation-prevention bytes are removed
// and the unit ends at a following start code. Return true and fill sps when the data is a
// sequence parameter set of the codec that holds everything up to the VUI timing information;
// otherwise false with sps untouched and, for a damaged or truncated set, one ERROR line.
ZK_API bool h264_parse_seq_parameter_set(const unsigned char* data, unsigned len, SPS_INFO& sps);
ZK_API bool h265_parse_seq_parameter_set(const unsigned char* data, unsigned len, SPS_INFO& sps);

// Dispatch on what GetFrameType found (as SPSGetFrameWH does): an H.264 SPS (codec 1, header
// 0x67) or an H.265 SPS (codec 2, header 0x42) is parsed, returning 0 on success and -1 on
// failure; anything else logs ERROR "param invalid <codec>" and returns -1.
ZK_API int SPSGetInfo(const unsigned char* data, unsigned len, const VIDEO_INFO& info, SPS_INFO& sps);

}  // namespace zk
