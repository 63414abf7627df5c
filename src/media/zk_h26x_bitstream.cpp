/*
 * Finds the NAL header behind a start code, classifies it, and reads bit fields and Exp-Golomb
 * numbers. The classifying calls return the offset of the header byte, 3 or 4, or 0 when nothing
 * usable is there. The SPS calls expect data to begin at that header byte, so a caller adds the
 * offset first. The bit readers keep no state but the caller's pos, which moves on even past the
 * end, so truncation shows when it is compared with the length.
 */
#include "zk/media/zk_h26x_bitstream.h"

#include <climits>
#include <vector>

#include "media/zk_h26x_rbsp.h"
#include "zk/log/zk_log.h"

namespace zk {
namespace {

// Longest buffer the bit readers address, so that 8 × length and every position fit in 32 bits
// with room for one position past the end.
constexpr unsigned kMaxReadLen = 0x1FFFFFFFu;

unsigned bit_limit(const unsigned char* data, unsigned len) {
  if (data == nullptr) return 0;
  return (len < kMaxReadLen ? len : kMaxReadLen) * 8u;
}

// Bits count from the top of each byte: pos 10 is byte 1, shifted right by 5.
unsigned bit_at(const unsigned char* data, unsigned pos) { return (data[pos >> 3] >> (7 - (pos & 7))) & 1u; }

// Saturates instead of wrapping, so a position past the end cannot come round to a valid one.
void advance(unsigned& pos, unsigned n) { pos = pos > UINT_MAX - n ? UINT_MAX : pos + n; }

// Offset of the NAL header behind the start code at the head of data, or 0.
unsigned header_offset(const unsigned char* d, unsigned len) {
  if (d == nullptr) return 0;
  // Four bytes hold a three-byte start code and a header; behind 00 00 00 01 no header byte would
  // be left.
  if (len == 4) return d[0] == 0 && d[1] == 0 && d[2] == 1 ? 3 : 0;
  if (len < 5 || d[0] != 0 || d[1] != 0) return 0;
  if (d[2] == 1) return 3;
  if (d[2] == 0 && d[3] == 1) return 4;
  return 0;
}

bool is_h264_header(unsigned b) { return b == 0x41 || b == 0x65 || b == 0x67 || b == 0x68; }

bool is_h265_header(unsigned b) { return b == 0x02 || b == 0x26 || b == 0x40 || b == 0x42 || b == 0x44; }

struct nal_kind {
  unsigned header;
  uint32_t nal_type;
  uint32_t codec;
};

// nal_type is the low five bits of an H.264 header (0x67 gives 7) and bits 1 to 6 of an H.265 one
// (0x42 gives 33). No header value repeats, so the byte alone decides the codec.
constexpr nal_kind kNalKinds[] = {
    {0x41, 1, 1}, {0x65, 5, 1}, {0x67, 7, 1},  {0x68, 8, 1},  {0x02, 1, 2},
    {0x26, 19, 2}, {0x40, 32, 2}, {0x42, 33, 2}, {0x44, 34, 2},
};

}  // namespace

int GetFrameType(const unsigned char* data, unsigned len, H264_FRAME_TYPE& type) {
  type = H264_NAL_NONE;
  const unsigned off = header_offset(data, len);
  if (off == 0) return 0;
  const unsigned b = data[off];
  type = static_cast<H264_FRAME_TYPE>(b);
  if (is_h264_header(b)) return static_cast<int>(off);
  ZK_LOGE("%d %02X", static_cast<int>(off), b);
  type = H264_NAL_NONE;
  return 0;
}

int GetH265FrameType(const unsigned char* data, unsigned len, H265_FRAME_TYPE& type) {
  type = H265_NAL_NONE;
  const unsigned off = header_offset(data, len);
  if (off == 0) return 0;
  const unsigned b = data[off];
  type = static_cast<H265_FRAME_TYPE>(b);
  if (is_h265_header(b)) return static_cast<int>(off);
  ZK_LOGE("%d %02X", static_cast<int>(off), b);
  type = H265_NAL_NONE;
  return 0;
}

int GetFrameType(const unsigned char* data, unsigned len, VIDEO_INFO& info, zk::media::u_media_frame_format& format) {
  // Cleared first so that after a failure SPSGetFrameWH refuses this info; nal_header and
  // format.nal_type keep their former values.
  info.codec = 0;
  const unsigned off = header_offset(data, len);
  if (off == 0) return 0;
  const unsigned b = data[off];
  for (const nal_kind& k : kNalKinds) {
    if (k.header != b) continue;
    format.nal_type = k.nal_type;
    info.codec = k.codec;
    info.nal_header = b;
    return static_cast<int>(off);
  }
  ZK_LOGE("%d %02X", static_cast<int>(off), b);
  return 0;
}

int SPSGetFrameWH(const unsigned char* data, unsigned len, VIDEO_INFO& info) {
  if (info.codec == 1 && info.nal_header == H264_NAL_SPS) {
    return h264_decode_seq_parameter_set(data, len, info.width, info.height) ? 0 : -1;
  }
  if (info.codec == 2 && info.nal_header == H265_NAL_SPS) {
    ZK_LOGE("h265 TBD");
    return -1;
  }
  ZK_LOGE("param invalid %d", static_cast<int>(info.codec));
  return -1;
}

bool h264_decode_seq_parameter_set(const unsigned char* data, unsigned len, unsigned& width, unsigned& height) {
  std::vector<uint8_t> rbsp;
  h26x::unescape_rbsp(data, len, rbsp);
  h26x::rbsp_reader r(rbsp);
  r.bits(1);  // forbidden_zero_bit
  r.bits(2);  // nal_ref_idc
  if (r.bits(5) != 7) return false;
  h26x::h264_sps_head head;
  h26x::sps_fault fault;
  const bool ok = h26x::read_h264_sps_head(r, head, fault);
  // Tested before the fault: bits past the end read as 0, so a value built from them says nothing
  // about the stream.
  if (r.overrun()) {
    ZK_LOGE("sps truncated at bit %u of %llu", r.pos(), static_cast<unsigned long long>(r.limit()));
    return false;
  }
  // A count this large would wrap the size to a small or zero value.
  if (ok && head.pic_width_in_mbs_minus1 >= UINT_MAX / 16) {
    // UINT_MAX / 16 is 268435455: one less still gives 4294967280, while this value gives 2^32,
    // which wraps to 0.
    fault = h26x::sps_fault{"pic_width_in_mbs_minus1", head.pic_width_in_mbs_minus1};
  } else if (ok && head.pic_height_in_map_units_minus1 >= UINT_MAX / 16) {
    fault = h26x::sps_fault{"pic_height_in_map_units_minus1", head.pic_height_in_map_units_minus1};
  }
  if (fault.field != nullptr) {
    ZK_LOGE("sps invalid %s %u", fault.field, fault.value);
    return false;
  }
  width = (head.pic_width_in_mbs_minus1 + 1) * 16;
  height = (head.pic_height_in_map_units_minus1 + 1) * 16;
  return true;
}

unsigned u(unsigned n, const unsigned char* data, unsigned len, unsigned& pos) {
  const unsigned limit = bit_limit(data, len);
  unsigned v = 0;
  unsigned i = 0;
  for (; i < n && pos < limit; ++i) {
    v = (v << 1) | bit_at(data, pos);
    ++pos;
  }
  // The rest lies beyond the data and reads as 0 without touching it.
  const unsigned rest = n - i;
  v = rest >= 32 ? 0 : v << rest;
  advance(pos, rest);
  return v;
}

unsigned u(unsigned n, const unsigned char* data, unsigned& pos) {
  unsigned v = 0;
  for (unsigned i = 0; i < n; ++i) {
    // There is no length here: the caller must ensure that data covers pos + n bits.
    v = (v << 1) | bit_at(data, pos);
    advance(pos, 1);
  }
  return v;
}

unsigned Ue(const unsigned char* data, unsigned len, unsigned& pos) {
  const unsigned limit = bit_limit(data, len);
  if (pos >= limit || bit_at(data, pos) != 0) {
    advance(pos, 1);
    return 0;
  }
  unsigned zeros = 0;
  while (pos < limit && bit_at(data, pos) == 0) {
    ++zeros;
    ++pos;
  }
  advance(pos, 1);  // the 1 that ends the prefix (or the first bit past the end)
  // For the bits 00101, zeros is 2 and the suffix 01 is 1, so the result is 3 + 1 = 4.
  const unsigned suffix = u(zeros, data, len, pos);
  // 31 zeros reach at most 2^32 - 2, so UINT_MAX marks an oversized code alone; its suffix has
  // been consumed all the same.
  if (zeros >= 32) return UINT_MAX;
  return ((1u << zeros) - 1u) + suffix;
}

int Se(const unsigned char* data, unsigned len, unsigned& pos) {
  const unsigned k = Ue(data, len, pos);
  // Codes 1, 2, 3, 4 map to 1, -1, 2, -2.
  if (k % 2 == 0) return -static_cast<int>(k / 2);
  // ceil(k / 2) of the largest code does not fit an int.
  return k / 2 + 1 > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(k / 2 + 1);
}

}  // namespace zk
