#include "media/zk_h26x_rbsp.h"

namespace zk {
namespace h26x {
namespace {

// Profiles whose SPS carries chroma_format_idc, bit depths and scaling matrices.
bool has_chroma_info(unsigned profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135: case 144:
      return true;
    default:
      return false;
  }
}

// scaling_list(): only the bits matter here, the values are dropped.
void skip_scaling_list(rbsp_reader& r, unsigned size) {
  long long last = 8;
  long long next = 8;
  for (unsigned j = 0; j < size && !r.overrun(); ++j) {
    if (next != 0) next = ((last + r.se()) % 256 + 256) % 256;
    if (next != 0) last = next;
  }
}

}  // namespace

void unescape_rbsp(const unsigned char* data, unsigned len, std::vector<uint8_t>& out) {
  out.clear();
  if (data == nullptr) return;
  out.reserve(len < 1024 ? len : 1024);
  unsigned zeros = 0;
  for (unsigned i = 0; i < len; ++i) {
    const uint8_t b = data[i];
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    if (zeros >= 2 && b <= 0x02) {
      // The zeros already copied belong to what follows the unit, not to it.
      while (!out.empty() && out.back() == 0) out.pop_back();
      return;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

bool read_h264_sps_head(rbsp_reader& r, h264_sps_head& h, sps_fault& fault) {
  h.profile_idc = r.bits(8);
  h.constraint_flags = r.bits(8);  // constraint_set0..5 and two reserved bits
  h.level_idc = r.bits(8);
  h.seq_parameter_set_id = r.ue();
  if (has_chroma_info(h.profile_idc)) {
    h.chroma_format_idc = r.ue();
    if (h.chroma_format_idc == 3) h.separate_colour_plane_flag = r.bits(1);
    h.bit_depth_luma_minus8 = r.ue();
    h.bit_depth_chroma_minus8 = r.ue();
    r.bits(1);  // qpprime_y_zero_transform_bypass_flag
    if (r.flag()) {  // seq_scaling_matrix_present_flag
      const unsigned lists = h.chroma_format_idc != 3 ? 8 : 12;
      for (unsigned i = 0; i < lists && !r.overrun(); ++i) {
        if (r.flag()) skip_scaling_list(r, i < 6 ? 16 : 64);
      }
    }
  }
  h.log2_max_frame_num_minus4 = r.ue();
  h.pic_order_cnt_type = r.ue();
  if (h.pic_order_cnt_type == 0) {
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (h.pic_order_cnt_type == 1) {
    r.bits(1);  // delta_pic_order_always_zero_flag
    r.se();     // offset_for_non_ref_pic
    r.se();     // offset_for_top_to_bottom_field
    const unsigned cycle = r.ue();
    // The syntax allows at most 255; a larger count is damage and would spin for a long time.
    if (cycle > 255) {
      fault = sps_fault{"num_ref_frames_in_pic_order_cnt_cycle", cycle};
      return false;
    }
    for (unsigned i = 0; i < cycle && !r.overrun(); ++i) r.se();
  }
  h.max_num_ref_frames = r.ue();
  r.bits(1);  // gaps_in_frame_num_value_allowed_flag
  h.pic_width_in_mbs_minus1 = r.ue();
  h.pic_height_in_map_units_minus1 = r.ue();
  return true;
}

}  // namespace h26x
}  // namespace zk
