// Internal to the library: the payload of a NAL unit without its emulation-prevention bytes, a
// bounded bit reader over it, and the head of the H.264 SPS walk shared by the coded-size query
// and the full parse.
#pragma once

#include <cstdint>
#include <vector>

#include "zk/media/zk_h26x_bitstream.h"

namespace zk {
namespace h26x {

// Copies the NAL unit at data into out without the 03 of each 00 00 03. The unit ends where
// 00 00 00, 00 00 01 or 00 00 02 begins (a following start code or trailing zeros), or at len.
void unescape_rbsp(const unsigned char* data, unsigned len, std::vector<uint8_t>& out);

class rbsp_reader {
 public:
  explicit rbsp_reader(const std::vector<uint8_t>& rbsp)
      : m_data(rbsp.data()), m_len(static_cast<unsigned>(rbsp.size())) {}

  unsigned bits(unsigned n) { return zk::u(n, m_data, m_len, m_pos); }
  bool flag() { return zk::u(1, m_data, m_len, m_pos) != 0; }
  unsigned ue() { return zk::Ue(m_data, m_len, m_pos); }
  int se() { return zk::Se(m_data, m_len, m_pos); }
  // True once any read went beyond the data (its bits read as 0).
  bool overrun() const { return static_cast<uint64_t>(m_pos) > 8ull * m_len; }
  unsigned pos() const { return m_pos; }
  uint64_t limit() const { return 8ull * m_len; }

 private:
  const uint8_t* m_data;
  unsigned m_len;
  unsigned m_pos = 0;
};

// Names the first field that holds an impossible value.
struct sps_fault {
  const char* field = nullptr;
  unsigned value = 0;
};

// H.264 SPS fields from profile_idc to pic_height_in_map_units_minus1.
struct h264_sps_head {
  unsigned profile_idc = 0;
  unsigned constraint_flags = 0;
  unsigned level_idc = 0;
  unsigned seq_parameter_set_id = 0;
  unsigned chroma_format_idc = 1;  // inferred 4:2:0 when the profile does not carry it
  unsigned separate_colour_plane_flag = 0;
  unsigned bit_depth_luma_minus8 = 0;
  unsigned bit_depth_chroma_minus8 = 0;
  unsigned log2_max_frame_num_minus4 = 0;
  unsigned pic_order_cnt_type = 0;
  unsigned max_num_ref_frames = 0;
  unsigned pic_width_in_mbs_minus1 = 0;
  unsigned pic_height_in_map_units_minus1 = 0;
};

// Reads the head, after the NAL header byte. Returns false with fault set when a value makes the
// rest unreadable; running out of data is left to the caller (rbsp_reader::overrun).
bool read_h264_sps_head(rbsp_reader& r, h264_sps_head& head, sps_fault& fault);

}  // namespace h26x
}  // namespace zk
