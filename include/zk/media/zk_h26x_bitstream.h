// Inspection of H.264/H.265 Annex B bitstreams without a decoder: the start code and NAL unit type
// at the head of a buffer, the coded picture size from an H.264 sequence parameter set, and the
// bit readers for fixed-width and Exp-Golomb fields. Pure functions: no state, any thread.
// For the full set of sequence parameters (profile, cropping, frame rate) see zk_h26x_sps.h.
#pragma once

#include <cstdint>

#include "zk/zk_export.h"

namespace zk {

// Whole H.264 NAL header bytes (forbidden bit, nal_ref_idc, nal_unit_type).
enum H264_FRAME_TYPE : int32_t {
  H264_NAL_NONE = 0,
  H264_NAL_SLICE = 0x41,  // non-IDR slice, nal_ref_idc 2
  H264_NAL_IDR = 0x65,    // IDR slice, nal_ref_idc 3
  H264_NAL_SPS = 0x67,
  H264_NAL_PPS = 0x68,
};

// Whole first bytes of the H.265 NAL header (unit type in bits 1 to 6, layer bit 0 clear).
enum H265_FRAME_TYPE : int32_t {
  H265_NAL_NONE = 0,
  H265_NAL_TRAIL_R = 0x02,     // type 1
  H265_NAL_IDR_W_RADL = 0x26,  // type 19
  H265_NAL_VPS = 0x40,         // type 32
  H265_NAL_SPS = 0x42,         // type 33
  H265_NAL_PPS = 0x44,         // type 34
};

struct VIDEO_INFO {
  uint32_t width = 0;       // written by SPSGetFrameWH
  uint32_t height = 0;      // written by SPSGetFrameWH
  uint32_t codec = 0;       // 0 nothing recognised, 1 H.264, 2 H.265
  uint32_t nal_header = 0;  // the NAL header byte that was found
};

}  // namespace zk

namespace zk {
namespace media {
struct u_media_frame_format {
  uint32_t nal_type = 0;  // NAL unit type number, in the numbering of the frame's codec
};
}  // namespace media
}  // namespace zk

namespace zk {

// Start codes: a buffer of exactly 4 bytes must read 00 00 01 <header>; a longer one 00 00 01
// <header> or 00 00 00 01 <header>; anything shorter is never recognised. The classifiers return
// the start-code length (the header's offset, 3 or 4) when an accepted header follows, else 0; an
// unaccepted header byte logs ERROR "<offset> <byte>".

// Accepts 0x41, 0x65, 0x67, 0x68; type is 0 unless accepted.
ZK_API int GetFrameType(const unsigned char* data, unsigned len, H264_FRAME_TYPE& type);
// Accepts 0x02, 0x26, 0x40, 0x42, 0x44; type is 0 unless accepted.
ZK_API int GetH265FrameType(const unsigned char* data, unsigned len, H265_FRAME_TYPE& type);
// Either codec. info.codec is cleared first; on a match format.nal_type, info.codec and
// info.nal_header are set, otherwise format and nal_header keep their values.
ZK_API int GetFrameType(const unsigned char* data, unsigned len, VIDEO_INFO& info,
                        zk::media::u_media_frame_format& format);

// data starts at the NAL header (after the start code) and info holds what GetFrameType found.
// For an H.264 SPS writes the coded size as h264_decode_seq_parameter_set does and returns 0;
// returns -1 otherwise (an H.265 SPS logs "h265 TBD", anything else "param invalid <codec>").
ZK_API int SPSGetFrameWH(const unsigned char* data, unsigned len, VIDEO_INFO& info);

// Size of the coded picture of an H.264 SPS starting at its NAL header: width = macroblock
// columns × 16, height = map units × 16. Neither the cropping window nor frame_mbs_only_flag is
// applied (a 1080-line stream gives 1088; a field-coded 576-line stream gives 288). Emulation-
// prevention bytes are removed and the unit ends at a following start code. Returns false, with
// the sizes untouched, when the data is no SPS or ends before the picture size has been read.
ZK_API bool h264_decode_seq_parameter_set(const unsigned char* data, unsigned len, unsigned& width,
                                          unsigned& height);

// Bit readers. pos counts bits from the most significant bit of data[0] and is advanced past what
// was read (also past the end, so pos > 8 × len tells that the data ran out). Bits at or beyond
// 8 × len read as 0 and are never touched. Buffers of 512 MiB or more are read as their first
// 512 MiB - 1 byte, so a bit position always fits in 32 bits.
//
// Exp-Golomb ue(v): 2^n - 1 + the n bits after n leading zeros and a 1; at the end of the data
// it returns 0. Codes of 32 or more leading zeros give 0xFFFFFFFF.
ZK_API unsigned Ue(const unsigned char* data, unsigned len, unsigned& pos);
// Signed Exp-Golomb se(v): 0, 1, -1, 2, -2 ... for ue values 0, 1, 2, 3, 4 ...
ZK_API int Se(const unsigned char* data, unsigned len, unsigned& pos);
// n bits, most significant first (only the last 32 are kept when n > 32); n = 0 gives 0.
ZK_API unsigned u(unsigned n, const unsigned char* data, unsigned len, unsigned& pos);
// The same without a length: the caller guarantees that byte (pos + n - 1) / 8 exists.
ZK_API unsigned u(unsigned n, const unsigned char* data, unsigned& pos);

}  // namespace zk
