// Test kit for the bitstream tests: the committed encoder fixtures, splitting an Annex B stream
// into NAL units, and a bit writer that builds hand-made parameter sets (with emulation
// prevention) from their syntax elements.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zk_test {

using bytes = std::vector<uint8_t>;

inline bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(ZK_MEDIA_DATA_DIR) + "/" + name, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The NAL units of an Annex B stream, each from its header byte to just before the next start code.
inline std::vector<bytes> split_nal_units(const bytes& s) {
  std::vector<bytes> units;
  size_t begin = 0;
  bool in_unit = false;
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    if (in_unit) {
      size_t end = i;
      while (end > begin && s[end - 1] == 0) --end;  // the zero of a four-byte start code
      units.emplace_back(s.begin() + static_cast<long>(begin), s.begin() + static_cast<long>(end));
    }
    begin = i + 3;
    in_unit = true;
    i += 2;
  }
  if (in_unit) units.emplace_back(s.begin() + static_cast<long>(begin), s.end());
  return units;
}

// The first NAL unit whose header byte is header.
inline bytes first_unit(const bytes& stream, uint8_t header) {
  for (const bytes& u : split_nal_units(stream)) {
    if (!u.empty() && u[0] == header) return u;
  }
  return bytes();
}

// "0101 1" -> bytes, most significant bit first, zero-padded; blanks are ignored.
inline bytes bits_to_bytes(const std::string& bits) {
  bytes out;
  unsigned n = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80u >> (n % 8));
    ++n;
  }
  return out;
}

class bit_writer {
 public:
  void u(unsigned n, uint64_t v) {
    for (unsigned i = n; i-- > 0;) put((v >> i) & 1u);
  }
  void flag(bool b) { put(b ? 1 : 0); }
  void ue(uint64_t v) {
    const uint64_t code = v + 1;
    unsigned len = 0;
    while ((code >> len) > 1) ++len;
    u(len, 0);
    u(len + 1, code);
  }
  void se(int64_t v) { ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
  void trailing_bits() {
    put(1);
    while (m_bits % 8 != 0) put(0);
  }
  // The NAL unit: every 00 00 followed by a byte up to 03 gets an 03 in between.
  bytes nal() const {
    bytes out;
    unsigned zeros = 0;
    for (uint8_t b : m_bytes) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void put(unsigned bit) {
    if (m_bits % 8 == 0) m_bytes.push_back(0);
    if (bit != 0) m_bytes.back() |= static_cast<uint8_t>(0x80u >> (m_bits % 8));
    ++m_bits;
  }
  bytes m_bytes;
  unsigned m_bits = 0;
};

inline bool has_emulation_prevention(const bytes& nal) {
  for (size_t i = 2; i < nal.size(); ++i) {
    if (nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] == 3) return true;
  }
  return false;
}

// Syntax elements of a hand-made H.264 SPS (clause 7.3.2.1.1), up to the VUI timing information.
struct h264_sps_fields {
  unsigned profile_idc = 100;
  unsigned constraint_flags = 0;
  unsigned level_idc = 40;
  unsigned chroma_format_idc = 1;
  unsigned bit_depth_luma_minus8 = 0;
  unsigned bit_depth_chroma_minus8 = 0;
  bool scaling_matrix = false;
  // Per list (8, or 12 for 4:4:4): empty when the list is absent, else its delta_scale values.
  std::vector<std::vector<int>> scaling_lists;
  unsigned log2_max_frame_num_minus4 = 0;
  unsigned pic_order_cnt_type = 0;
  int offset_for_non_ref_pic = 0;
  int offset_for_top_to_bottom_field = 0;
  std::vector<int> offsets_for_ref_frame;  // pic_order_cnt_type 1
  unsigned max_num_ref_frames = 1;
  unsigned pic_width_in_mbs_minus1 = 0;
  unsigned pic_height_in_map_units_minus1 = 0;
  bool frame_mbs_only = true;
  std::vector<unsigned> crop;  // left, right, top, bottom when cropping
  bool timing = false;
  unsigned num_units_in_tick = 0;
  unsigned time_scale = 0;
};

inline bool h264_has_chroma_info(unsigned p) {
  for (unsigned q : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u, 144u}) {
    if (p == q) return true;
  }
  return false;
}

inline bytes make_h264_sps(const h264_sps_fields& f) {
  bit_writer w;
  w.u(8, 0x67);
  w.u(8, f.profile_idc);
  w.u(8, f.constraint_flags);
  w.u(8, f.level_idc);
  w.ue(0);  // seq_parameter_set_id
  if (h264_has_chroma_info(f.profile_idc)) {
    w.ue(f.chroma_format_idc);
    if (f.chroma_format_idc == 3) w.flag(false);
    w.ue(f.bit_depth_luma_minus8);
    w.ue(f.bit_depth_chroma_minus8);
    w.flag(false);
    w.flag(f.scaling_matrix);
    if (f.scaling_matrix) {
      for (const std::vector<int>& deltas : f.scaling_lists) {
        w.flag(!deltas.empty());
        for (int d : deltas) w.se(d);
      }
    }
  }
  w.ue(f.log2_max_frame_num_minus4);
  w.ue(f.pic_order_cnt_type);
  if (f.pic_order_cnt_type == 0) {
    w.ue(2);
  } else if (f.pic_order_cnt_type == 1) {
    w.flag(false);
    w.se(f.offset_for_non_ref_pic);
    w.se(f.offset_for_top_to_bottom_field);
    w.ue(f.offsets_for_ref_frame.size());
    for (int o : f.offsets_for_ref_frame) w.se(o);
  }
  w.ue(f.max_num_ref_frames);
  w.flag(false);
  w.ue(f.pic_width_in_mbs_minus1);
  w.ue(f.pic_height_in_map_units_minus1);
  w.flag(f.frame_mbs_only);
  if (!f.frame_mbs_only) w.flag(true);
  w.flag(true);  // direct_8x8_inference_flag
  w.flag(!f.crop.empty());
  for (unsigned c : f.crop) w.ue(c);
  w.flag(f.timing);
  if (f.timing) {
    w.u(4, 0);  // no aspect ratio, overscan, signal type, chroma location
    w.flag(true);
    w.u(32, f.num_units_in_tick);
    w.u(32, f.time_scale);
    w.flag(true);  // fixed_frame_rate_flag
    w.u(4, 0);     // no HRD, no pic_struct, no restrictions
  }
  w.trailing_bits();
  return w.nal();
}

}  // namespace zk_test
