/*
 * Turns an H.264 or H.265 sequence parameter set into an SPS_INFO with profile, sample format,
 * coded size, cropped size and frame rate. Each parser strips the emulation-prevention bytes,
 * checks the NAL header and walks the fields in stream order with one rbsp_reader; a field that is
 * not kept must still be read at its exact width, or everything behind it is misread. Values
 * gather in a local record, which finish copies to the caller's on success alone. Reads past the
 * end give 0 rather than fail, so the longer loops stop on overrun and finish tests for truncation
 * first.
 */
#include "zk/media/zk_h26x_sps.h"

#include <vector>

#include "media/zk_h26x_rbsp.h"
#include "zk/log/zk_log.h"

namespace zk {
namespace {

using h26x::rbsp_reader;
using h26x::sps_fault;

// Chroma subsampling factors (SubWidthC, SubHeightC) of a chroma format; 1, 1 without chroma
// arrays (monochrome or separately coded colour planes).
void chroma_sub(unsigned chroma_format_idc, bool separate_planes, unsigned& sub_w, unsigned& sub_h) {
  sub_w = 1;
  sub_h = 1;
  if (separate_planes) return;
  // 4:2:0 (1) gives 2, 2 and 4:2:2 (2) gives 2, 1; 4:4:4 (3) and monochrome (0) stay at 1, 1.
  if (chroma_format_idc == 1 || chroma_format_idc == 2) sub_w = 2;
  if (chroma_format_idc == 1) sub_h = 2;
}

// Applies a cropping window given in units of unit_w × unit_h luma samples.
bool apply_crop(SPS_INFO& s, uint64_t left, uint64_t right, uint64_t top, uint64_t bottom, unsigned unit_w,
                unsigned unit_h, sps_fault& fault) {
  // Needs coded_width and coded_height set. The sums are 64-bit because each offset may be close
  // to 2^32. With a coded height of 1088, bottom 4 and unit_h 2 take away 8 lines and leave 1080.
  const uint64_t cw = (left + right) * unit_w;
  const uint64_t ch = (top + bottom) * unit_h;
  if (cw >= s.coded_width) {
    fault = sps_fault{"crop width", static_cast<unsigned>(cw > UINT32_MAX ? UINT32_MAX : cw)};
    return false;
  }
  if (ch >= s.coded_height) {
    fault = sps_fault{"crop height", static_cast<unsigned>(ch > UINT32_MAX ? UINT32_MAX : ch)};
    return false;
  }
  s.crop_left = static_cast<uint32_t>(left * unit_w);
  s.crop_right = static_cast<uint32_t>(right * unit_w);
  s.crop_top = static_cast<uint32_t>(top * unit_h);
  s.crop_bottom = static_cast<uint32_t>(bottom * unit_h);
  s.width = s.coded_width - static_cast<uint32_t>(cw);
  s.height = s.coded_height - static_cast<uint32_t>(ch);
  return true;
}

// ticks_per_frame is 2 for H.264, where a tick is the time of a field, and 1 for H.265: 50 / (1 ×
// 2) and 25 / (1 × 1) both give 25 frames per second. If either value is 0, frame_rate is left as
// it was although timing_info_present is set.
void set_timing(SPS_INFO& s, unsigned num_units_in_tick, unsigned time_scale, unsigned ticks_per_frame) {
  s.timing_info_present = 1;
  s.num_units_in_tick = num_units_in_tick;
  s.time_scale = time_scale;
  if (num_units_in_tick != 0 && time_scale != 0) {
    s.frame_rate = static_cast<double>(time_scale) / (static_cast<double>(num_units_in_tick) * ticks_per_frame);
  }
}

// The VUI fields in front of the timing information, the same in both codecs.
void skip_vui_head(rbsp_reader& r) {
  if (r.flag()) {                   // aspect_ratio_info_present_flag
    if (r.bits(8) == 255) r.bits(32);  // aspect_ratio_idc, Extended_SAR: sar_width, sar_height
  }
  if (r.flag()) r.bits(1);  // overscan_info_present_flag, overscan_appropriate_flag
  if (r.flag()) {           // video_signal_type_present_flag
    r.bits(4);              // video_format, video_full_range_flag
    if (r.flag()) r.bits(24);  // colour_primaries, transfer_characteristics, matrix_coefficients
  }
  if (r.flag()) {  // chroma_loc_info_present_flag
    r.ue();
    r.ue();
  }
}

// Expects r just behind the header byte. Returns false with fault set for an impossible value, but
// true when the data ran out after the head was read; finish turns that into a failure.
bool h264_parse(rbsp_reader& r, SPS_INFO& s, sps_fault& fault) {
  h26x::h264_sps_head h;
  if (!h26x::read_h264_sps_head(r, h, fault)) return false;
  s.codec = 1;
  s.profile_idc = h.profile_idc;
  s.level_idc = h.level_idc;
  s.chroma_format_idc = h.chroma_format_idc;
  s.bit_depth_luma = h.bit_depth_luma_minus8 + 8;
  s.bit_depth_chroma = h.bit_depth_chroma_minus8 + 8;
  s.frame_mbs_only_flag = r.bits(1);
  if (s.frame_mbs_only_flag == 0) r.bits(1);  // mb_adaptive_frame_field_flag
  r.bits(1);                                  // direct_8x8_inference_flag
  uint64_t crop[4] = {0, 0, 0, 0};            // left, right, top, bottom
  if (r.flag()) {                             // frame_cropping_flag
    for (uint64_t& c : crop) c = r.ue();
  }
  if (r.flag()) {  // vui_parameters_present_flag
    skip_vui_head(r);
    if (r.flag()) {  // timing_info_present_flag
      const unsigned num_units_in_tick = r.bits(32);
      const unsigned time_scale = r.bits(32);
      r.bits(1);  // fixed_frame_rate_flag
      set_timing(s, num_units_in_tick, time_scale, 2);
    }
  }
  if (r.overrun()) return true;  // the caller reports the truncation

  if (h.chroma_format_idc > 3) {
    fault = sps_fault{"chroma_format_idc", h.chroma_format_idc};
  } else if (h.bit_depth_luma_minus8 > 6) {
    fault = sps_fault{"bit_depth_luma_minus8", h.bit_depth_luma_minus8};
  } else if (h.bit_depth_chroma_minus8 > 6) {
    fault = sps_fault{"bit_depth_chroma_minus8", h.bit_depth_chroma_minus8};
  } else if (h.pic_order_cnt_type > 2) {
    fault = sps_fault{"pic_order_cnt_type", h.pic_order_cnt_type};
  }
  if (fault.field != nullptr) return false;

  const uint64_t w = (static_cast<uint64_t>(h.pic_width_in_mbs_minus1) + 1) * 16;
  // Without frame_mbs_only_flag a map unit covers two macroblock rows: 67 gives 68 × 16 × 1 =
  // 1088, and 33 gives 34 × 16 × 2 = 1088. In 64 bits an oversized count shows up instead of
  // wrapping.
  const uint64_t hgt = (static_cast<uint64_t>(h.pic_height_in_map_units_minus1) + 1) * 16 * (2 - s.frame_mbs_only_flag);
  if (w > UINT32_MAX || hgt > UINT32_MAX) {
    fault = sps_fault{w > UINT32_MAX ? "pic_width_in_mbs_minus1" : "pic_height_in_map_units_minus1",
                      w > UINT32_MAX ? h.pic_width_in_mbs_minus1 : h.pic_height_in_map_units_minus1};
    return false;
  }
  s.coded_width = static_cast<uint32_t>(w);
  s.coded_height = static_cast<uint32_t>(hgt);
  unsigned sub_w = 1;
  unsigned sub_h = 1;
  chroma_sub(h.chroma_format_idc, h.separate_colour_plane_flag != 0, sub_w, sub_h);
  // The vertical unit doubles along with the height: in 4:2:0 it is 2 lines for frame-only streams
  // and 4 otherwise, so bottom 4 in the first case and bottom 2 in the second both remove 8 lines.
  return apply_crop(s, crop[0], crop[1], crop[2], crop[3], sub_w, sub_h * (2 - s.frame_mbs_only_flag), fault);
}

// profile_tier_level(1, max_sub_layers_minus1).
void read_profile_tier_level(rbsp_reader& r, unsigned max_sub_layers_minus1, SPS_INFO& s) {
  r.bits(3);  // general_profile_space, general_tier_flag
  s.profile_idc = r.bits(5);
  r.bits(32);  // general_profile_compatibility_flag[32]
  r.bits(32);  // progressive, interlaced, non-packed, frame-only and 28 of the 44 constraint bits
  r.bits(16);  // the remaining 16 of them
  s.level_idc = r.bits(8);
  // Indexed below max_sub_layers_minus1, which h265_parse limits to 6. The flags are stored
  // because all pairs come before the first sub-layer's data.
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = r.flag();
    level_present[i] = r.flag();
  }
  if (max_sub_layers_minus1 > 0) {
    // Pads the pairs to eight: after 2 pairs of flags, 6 empty pairs follow. When the count is 0
    // the stream has no padding at all.
    for (unsigned i = max_sub_layers_minus1; i < 8; ++i) r.bits(2);  // reserved_zero_2bits
  }
  for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) {
      r.bits(32);
      r.bits(32);
      r.bits(24);  // 88 bits of sub-layer profile
    }
    if (level_present[i]) r.bits(8);
  }
}

void skip_h265_scaling_list_data(rbsp_reader& r) {
  for (unsigned size_id = 0; size_id < 4; ++size_id) {
    // The largest size has just matrices 0 and 3, so 6 + 6 + 6 + 2 = 20 lists are walked.
    for (unsigned matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
      if (!r.flag()) {  // scaling_list_pred_mode_flag
        r.ue();         // scaling_list_pred_matrix_id_delta
        continue;
      }
      // Sizes above 8 × 8 are also sent as 64 coefficients, with a separate DC value in front.
      const unsigned coefs = size_id == 0 ? 16 : 64;
      if (size_id > 1) r.se();  // scaling_list_dc_coef_minus8
      for (unsigned i = 0; i < coefs && !r.overrun(); ++i) r.se();
    }
  }
}

// st_ref_pic_set(idx) of the SPS; delta_pocs[] holds NumDeltaPocs of the sets before idx.
bool read_st_ref_pic_set(rbsp_reader& r, unsigned idx, unsigned* delta_pocs, sps_fault& fault) {
  // Set 0 has no set before it to predict from, so the stream carries no flag for it and none may
  // be read.
  if (idx != 0 && r.flag()) {  // inter_ref_pic_set_prediction_flag
    r.bits(1);                 // delta_rps_sign
    r.ue();                    // abs_delta_rps_minus1
    const unsigned ref = delta_pocs[idx - 1];
    unsigned count = 0;
    // Reads one entry more than the reference set has pictures: after a set of 2, three entries
    // follow, and those with use_delta make up the new count.
    for (unsigned j = 0; j <= ref && !r.overrun(); ++j) {
      const bool used = r.flag();          // used_by_curr_pic_flag
      // use_delta_flag is in the stream only when used is 0; the short circuit keeps the reader in
      // step.
      const bool use_delta = used || r.flag();  // use_delta_flag
      if (use_delta) ++count;
    }
    if (count > 16) {
      fault = sps_fault{"NumDeltaPocs", count};
      return false;
    }
    delta_pocs[idx] = count;
    return true;
  }
  const unsigned neg = r.ue();
  const unsigned pos = r.ue();
  // At most sps_max_dec_pic_buffering_minus1 (< 16) pictures on either side.
  if (neg > 16) {
    fault = sps_fault{"num_negative_pics", neg};
    return false;
  }
  // The subtraction cannot wrap, since neg is at most 16 here. The limit also bounds the loop of a
  // following set predicted from this one.
  if (pos > 16 - neg) {
    fault = sps_fault{"num_positive_pics", pos};
    return false;
  }
  for (unsigned i = 0; i < neg + pos && !r.overrun(); ++i) {
    r.ue();     // delta_poc_s0/s1_minus1
    r.bits(1);  // used_by_curr_pic_s0/s1_flag
  }
  delta_pocs[idx] = neg + pos;
  return true;
}

// Expects r behind the two header bytes. Unlike h264_parse it checks counts as soon as they are
// read, since they set loop lengths, array indexes or field widths further on.
bool h265_parse(rbsp_reader& r, SPS_INFO& s, sps_fault& fault) {
  r.bits(4);  // sps_video_parameter_set_id
  const unsigned max_sub_layers_minus1 = r.bits(3);
  if (max_sub_layers_minus1 > 6) {
    fault = sps_fault{"sps_max_sub_layers_minus1", max_sub_layers_minus1};
    return false;
  }
  r.bits(1);  // sps_temporal_id_nesting_flag
  read_profile_tier_level(r, max_sub_layers_minus1, s);
  s.codec = 2;
  r.ue();  // sps_seq_parameter_set_id
  s.chroma_format_idc = r.ue();
  if (s.chroma_format_idc > 3) {
    fault = sps_fault{"chroma_format_idc", s.chroma_format_idc};
    return false;
  }
  const bool separate_planes = s.chroma_format_idc == 3 && r.flag();
  const unsigned pic_w = r.ue();
  const unsigned pic_h = r.ue();
  uint64_t win[4] = {0, 0, 0, 0};  // left, right, top, bottom
  if (r.flag()) {                  // conformance_window_flag
    for (uint64_t& c : win) c = r.ue();
  }
  const unsigned depth_luma_minus8 = r.ue();
  const unsigned depth_chroma_minus8 = r.ue();
  if (depth_luma_minus8 > 8 || depth_chroma_minus8 > 8) {
    fault = sps_fault{"bit_depth_minus8", depth_luma_minus8 > 8 ? depth_luma_minus8 : depth_chroma_minus8};
    return false;
  }
  s.bit_depth_luma = depth_luma_minus8 + 8;
  s.bit_depth_chroma = depth_chroma_minus8 + 8;
  const unsigned log2_max_poc_lsb_minus4 = r.ue();
  if (log2_max_poc_lsb_minus4 > 12) {
    fault = sps_fault{"log2_max_pic_order_cnt_lsb_minus4", log2_max_poc_lsb_minus4};
    return false;
  }
  const bool ordering_for_all = r.flag();  // sps_sub_layer_ordering_info_present_flag
  // With the flag clear the stream holds one triple, for the highest sub-layer; with it set,
  // max_sub_layers_minus1 + 1 of them.
  for (unsigned i = ordering_for_all ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    r.ue();  // sps_max_dec_pic_buffering_minus1
    r.ue();  // sps_max_num_reorder_pics
    r.ue();  // sps_max_latency_increase_plus1
  }
  for (int i = 0; i < 6; ++i) r.ue();  // coding and transform block sizes, hierarchy depths
  if (r.flag() && r.flag()) {  // scaling_list_enabled_flag, sps_scaling_list_data_present_flag
    skip_h265_scaling_list_data(r);
  }
  r.bits(2);       // amp_enabled_flag, sample_adaptive_offset_enabled_flag
  if (r.flag()) {  // pcm_enabled_flag
    r.bits(8);     // pcm sample bit depths
    r.ue();
    r.ue();
    r.bits(1);  // pcm_loop_filter_disabled_flag
  }
  const unsigned num_sets = r.ue();  // num_short_term_ref_pic_sets
  // delta_pocs has 64 entries, so a larger count would write past it.
  if (num_sets > 64) {
    fault = sps_fault{"num_short_term_ref_pic_sets", num_sets};
    return false;
  }
  unsigned delta_pocs[64] = {};
  for (unsigned i = 0; i < num_sets && !r.overrun(); ++i) {
    if (!read_st_ref_pic_set(r, i, delta_pocs, fault)) return false;
  }
  if (r.flag()) {  // long_term_ref_pics_present_flag
    const unsigned lt = r.ue();
    if (lt > 32) {
      fault = sps_fault{"num_long_term_ref_pics_sps", lt};
      return false;
    }
    // Each entry is a picture order count of log2_max_poc_lsb_minus4 + 4 bits and a one-bit flag:
    // a value of 4 gives 9 bits.
    for (unsigned i = 0; i < lt && !r.overrun(); ++i) r.bits(log2_max_poc_lsb_minus4 + 4 + 1);
  }
  r.bits(2);       // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
  if (r.flag()) {  // vui_parameters_present_flag
    skip_vui_head(r);
    r.bits(3);       // neutral_chroma_indication_flag, field_seq_flag, frame_field_info_present_flag
    if (r.flag()) {  // default_display_window_flag
      // Read but not applied: width and height follow the conformance window alone.
      for (int i = 0; i < 4; ++i) r.ue();
    }
    if (r.flag()) {  // vui_timing_info_present_flag
      const unsigned num_units_in_tick = r.bits(32);
      const unsigned time_scale = r.bits(32);
      set_timing(s, num_units_in_tick, time_scale, 1);
    }
  }
  if (r.overrun()) return true;  // the caller reports the truncation

  if (pic_w == 0 || pic_h == 0) {
    fault = sps_fault{pic_w == 0 ? "pic_width_in_luma_samples" : "pic_height_in_luma_samples", 0};
    return false;
  }
  s.coded_width = pic_w;
  s.coded_height = pic_h;
  unsigned sub_w = 1;
  unsigned sub_h = 1;
  chroma_sub(s.chroma_format_idc, separate_planes, sub_w, sub_h);
  return apply_crop(s, win[0], win[1], win[2], win[3], sub_w, sub_h, fault);
}

// Common tail of both parsers: report what went wrong, or hand the record over.
bool finish(const char* func, bool ok, const rbsp_reader& r, const sps_fault& fault, const SPS_INFO& parsed,
            SPS_INFO& out) {
  // Comes first because a fault found in zero-filled bits past the end would name the wrong cause.
  // func is the name of the calling parser, so the log shows which one failed.
  if (r.overrun()) {
    x_log_entry(ZK_LOG_ERROR, func, __LINE__, "sps truncated at bit %u of %llu", r.pos(),
                static_cast<unsigned long long>(r.limit()));
    return false;
  }
  if (!ok) {
    x_log_entry(ZK_LOG_ERROR, func, __LINE__, "sps invalid %s %u", fault.field, fault.value);
    return false;
  }
  out = parsed;
  return true;
}

}  // namespace

bool h264_parse_seq_parameter_set(const unsigned char* data, unsigned len, SPS_INFO& sps) {
  std::vector<uint8_t> rbsp;
  h26x::unescape_rbsp(data, len, rbsp);
  rbsp_reader r(rbsp);
  r.bits(3);  // forbidden_zero_bit, nal_ref_idc
  // Another NAL type is refused without a log line; so is data that still begins with a start
  // code, which unescapes to nothing.
  if (r.bits(5) != 7 || r.overrun()) return false;
  SPS_INFO parsed;
  sps_fault fault;
  const bool ok = h264_parse(r, parsed, fault);
  return finish(__FUNCTION__, ok, r, fault, parsed, sps);
}

bool h265_parse_seq_parameter_set(const unsigned char* data, unsigned len, SPS_INFO& sps) {
  std::vector<uint8_t> rbsp;
  h26x::unescape_rbsp(data, len, rbsp);
  rbsp_reader r(rbsp);
  r.bits(1);  // forbidden_zero_bit
  // The header is 1 + 6 + 6 + 3 = 16 bits: the bytes 42 01 give type 33 and layer 0.
  const unsigned type = r.bits(6);
  const unsigned layer = r.bits(6);
  r.bits(3);  // nuh_temporal_id_plus1
  if (type != 33 || r.overrun()) return false;
  // Sets of other layers have a different syntax.
  if (layer != 0) {
    ZK_LOGE("sps invalid %s %u", "nuh_layer_id", layer);
    return false;
  }
  SPS_INFO parsed;
  sps_fault fault;
  const bool ok = h265_parse(r, parsed, fault);
  return finish(__FUNCTION__, ok, r, fault, parsed, sps);
}

// info must describe this same unit, as GetFrameType fills it in, and data must point at the
// header byte, start code skipped. On -1 sps keeps its former content.
int SPSGetInfo(const unsigned char* data, unsigned len, const VIDEO_INFO& info, SPS_INFO& sps) {
  if (info.codec == 1 && info.nal_header == H264_NAL_SPS) return h264_parse_seq_parameter_set(data, len, sps) ? 0 : -1;
  if (info.codec == 2 && info.nal_header == H265_NAL_SPS) return h265_parse_seq_parameter_set(data, len, sps) ? 0 : -1;
  ZK_LOGE("param invalid %d", static_cast<int>(info.codec));
  return -1;
}

}  // namespace zk
