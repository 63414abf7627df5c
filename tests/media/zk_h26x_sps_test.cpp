/*
 * Checks the full SPS parsers for H.264 and H.265, which fill an SPS_INFO with profile, format,
 * coded and cropped size and frame rate. Recorded streams are compared with known encoder
 * settings, and bit-level builders supply syntax the recordings lack or values that must be
 * refused. A small helper selects the parser by codec, so most tests share one path; another test
 * goes through the classifier and the dispatching call as an application would. The output record
 * is written on success alone, and the last test repeats the parse on shortened copies to confirm
 * that a result, once available, stays the same.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <zk/media/zk_h26x_sps.h>

#include "media/h26x_test_util.h"
#include "support/log_capture.h"

using zk_test::bytes;

namespace {

// Compares field by field, so a field added to SPS_INFO has to be added here too or the cut and
// stand-alone comparisons will not cover it. The frame rate is compared exactly, which works
// because both sides compute it from the same two integers.
void expect_same(const zk::SPS_INFO& a, const zk::SPS_INFO& b, const std::string& what) {
  EXPECT_EQ(a.codec, b.codec) << what;
  EXPECT_EQ(a.profile_idc, b.profile_idc) << what;
  EXPECT_EQ(a.level_idc, b.level_idc) << what;
  EXPECT_EQ(a.chroma_format_idc, b.chroma_format_idc) << what;
  EXPECT_EQ(a.bit_depth_luma, b.bit_depth_luma) << what;
  EXPECT_EQ(a.bit_depth_chroma, b.bit_depth_chroma) << what;
  EXPECT_EQ(a.frame_mbs_only_flag, b.frame_mbs_only_flag) << what;
  EXPECT_EQ(a.coded_width, b.coded_width) << what;
  EXPECT_EQ(a.coded_height, b.coded_height) << what;
  EXPECT_EQ(a.crop_left, b.crop_left) << what;
  EXPECT_EQ(a.crop_right, b.crop_right) << what;
  EXPECT_EQ(a.crop_top, b.crop_top) << what;
  EXPECT_EQ(a.crop_bottom, b.crop_bottom) << what;
  EXPECT_EQ(a.width, b.width) << what;
  EXPECT_EQ(a.height, b.height) << what;
  EXPECT_EQ(a.timing_info_present, b.timing_info_present) << what;
  EXPECT_EQ(a.num_units_in_tick, b.num_units_in_tick) << what;
  EXPECT_EQ(a.time_scale, b.time_scale) << what;
  EXPECT_EQ(a.frame_rate, b.frame_rate) << what;
}

// The encoder settings of the committed fixtures (see data/make_fixtures.sh). Coded sizes round
// the picture up to 16 × 16 macroblocks (H.264) or to the 16-sample minimum coding block the
// x265 command sets (--min-cu-size 16).
struct fixture_case {
  const char* file;
  unsigned codec;
  unsigned profile;
  unsigned level;  // H.264 level × 10, H.265 level × 30
  unsigned chroma;
  unsigned depth;
  unsigned frame_mbs_only;
  // Coded size first, then the size left after cropping.
  unsigned coded_w, coded_h, w, h;
  double fps;
};

// Coded height here is in frame lines: the interlaced stream expects 576, whereas the coded-size
// query in the bitstream test gives 288 for the same data. Levels differ in scale, so level 2.1 is
// 21 for H.264 and 63 for H.265. The H.265 rows expect a frame_mbs_only_flag of 1 as well.
const fixture_case kFixtures[] = {
    {"h264_baseline_320x240.264", 1, 66, 30, 1, 8, 1, 320, 240, 320, 240, 25},
    {"h264_main_640x360.264", 1, 77, 31, 1, 8, 1, 640, 368, 640, 360, 30000.0 / 1001},
    {"h264_high_1920x1080.264", 1, 100, 40, 1, 8, 1, 1920, 1088, 1920, 1080, 25},
    {"h264_high_350x198.264", 1, 100, 21, 1, 8, 1, 352, 208, 350, 198, 25},
    {"h264_interlaced_720x576.264", 1, 100, 30, 1, 8, 0, 720, 576, 720, 576, 25},
    {"h264_high444_352x288.264", 1, 244, 20, 3, 8, 1, 352, 288, 352, 288, 25},
    {"h264_high422_350x198.264", 1, 122, 30, 2, 8, 1, 352, 208, 350, 198, 50},
    {"h264_high10_320x240.264", 1, 110, 30, 1, 10, 1, 320, 240, 320, 240, 25},
    {"h265_main_1920x1080.265", 2, 1, 120, 1, 8, 1, 1920, 1088, 1920, 1080, 25},
    {"h265_main_350x198.265", 2, 1, 63, 1, 8, 1, 352, 208, 350, 198, 25},
    {"h265_main10_640x360.265", 2, 2, 93, 1, 10, 1, 640, 368, 640, 360, 30000.0 / 1001},
    {"h265_main444_352x288.265", 2, 4, 90, 3, 8, 1, 352, 288, 352, 288, 25},
    {"h265_temporal_320x240.265", 2, 1, 60, 1, 8, 1, 320, 240, 320, 240, 25},
};

// Codec 1 selects H.264 and any other value falls to H.265, so callers pass 1 or 2.
bool parse(unsigned codec, const uint8_t* d, size_t n, zk::SPS_INFO& s) {
  return codec == 1 ? zk::h264_parse_seq_parameter_set(d, static_cast<unsigned>(n), s)
                    : zk::h265_parse_seq_parameter_set(d, static_cast<unsigned>(n), s);
}

TEST(SpsParse, EncodedStreams) {
  for (const fixture_case& c : kFixtures) {
    const bytes stream = zk_test::read_fixture(c.file);
    const uint8_t header = c.codec == 1 ? 0x67 : 0x42;
    const bytes sps = zk_test::first_unit(stream, header);
    ASSERT_FALSE(sps.empty()) << c.file;
    // The SPS with the rest of the stream behind it, as a caller of the classifier passes it.
    const auto at = std::search(stream.begin(), stream.end(), sps.begin(), sps.end());
    // Runs from the NAL header of the SPS to the end of the stream, so the parser has to find the
    // end of the unit itself.
    const size_t rest = static_cast<size_t>(stream.end() - at);
    zk::SPS_INFO s;
    ASSERT_TRUE(parse(c.codec, &*at, rest, s)) << c.file;
    EXPECT_EQ(s.codec, c.codec) << c.file;
    EXPECT_EQ(s.profile_idc, c.profile) << c.file;
    EXPECT_EQ(s.level_idc, c.level) << c.file;
    EXPECT_EQ(s.chroma_format_idc, c.chroma) << c.file;
    EXPECT_EQ(s.bit_depth_luma, c.depth) << c.file;
    EXPECT_EQ(s.bit_depth_chroma, c.depth) << c.file;
    EXPECT_EQ(s.frame_mbs_only_flag, c.frame_mbs_only) << c.file;
    EXPECT_EQ(s.coded_width, c.coded_w) << c.file;
    EXPECT_EQ(s.coded_height, c.coded_h) << c.file;
    EXPECT_EQ(s.width, c.w) << c.file;
    EXPECT_EQ(s.height, c.h) << c.file;
    // The crop fields are in luma samples, already multiplied by the crop unit. For 350x198 in
    // 352x208 the sums are 2 and 10.
    EXPECT_EQ(s.crop_left + s.crop_right, c.coded_w - c.w) << c.file;
    EXPECT_EQ(s.crop_top + s.crop_bottom, c.coded_h - c.h) << c.file;
    EXPECT_EQ(s.timing_info_present, 1u) << c.file;
    EXPECT_NEAR(s.frame_rate, c.fps, 1e-9) << c.file;
    // Only the SPS itself gives the same record.
    zk::SPS_INFO alone;
    ASSERT_TRUE(parse(c.codec, sps.data(), sps.size(), alone));
    expect_same(alone, s, c.file);
    // The other codec's parser does not take it.
    zk::SPS_INFO other;
    // The codec argument is swapped on purpose. Read as H.265, 0x67 has type 51 rather than 33;
    // read as H.264, 0x42 has type 2 rather than 7. The record must keep its codec of 0.
    EXPECT_FALSE(parse(c.codec == 1 ? 2 : 1, sps.data(), sps.size(), other)) << c.file;
    EXPECT_EQ(other.codec, 0u);
  }
}

TEST(SpsParse, DispatchOnClassifiedUnit) {
  zk_test::log_capture logs(false);
  for (const char* file : {"h264_high_350x198.264", "h265_main_350x198.265"}) {
    const bytes stream = zk_test::read_fixture(file);
    size_t off = 0;
    zk::VIDEO_INFO info;
    zk::media::u_media_frame_format fmt;
    // Walk the units until the classifier reports an SPS.
    for (const bytes& unit : zk_test::split_nal_units(stream)) {
      const auto at = std::search(stream.begin() + static_cast<long>(off), stream.end(), unit.begin(), unit.end());
      // The unit found begins at its header, so stepping back three bytes lands on 00 00 01, which
      // the classifier needs. It works for four-byte start codes too, as their last three bytes
      // are the same.
      off = static_cast<size_t>(at - stream.begin()) - 3;
      const int n = zk::GetFrameType(stream.data() + off, static_cast<unsigned>(stream.size() - off), info, fmt);
      // Both conditions matter: on an unaccepted header the classifier returns 0 but leaves the
      // NAL type of an earlier call in place. 7 is the H.264 SPS and 33 the H.265 one.
      if (n > 0 && (fmt.nal_type == 7 || fmt.nal_type == 33)) {
        // Moves past the start code, because the parser expects the NAL header first.
        off += static_cast<size_t>(n);
        break;
      }
      // Returns to the header of the current unit, so the next search goes forward from here.
      off += 3;
    }
    zk::SPS_INFO s;
    ASSERT_EQ(zk::SPSGetInfo(stream.data() + off, static_cast<unsigned>(stream.size() - off), info, s), 0) << file;
    EXPECT_EQ(s.width, 350u);
    EXPECT_EQ(s.height, 198u);
  }
  // A slice header with a known codec is refused by the dispatcher itself, which logs under its
  // own name.
  zk::VIDEO_INFO slice;
  slice.codec = 1;
  slice.nal_header = 0x65;
  zk::SPS_INFO s;
  const uint8_t b[2] = {0x65, 0x88};
  EXPECT_EQ(zk::SPSGetInfo(b, 2, slice, s), -1);
  ASSERT_EQ(logs.count("param invalid 1", ZK_LOG_ERROR), 1u);
  EXPECT_EQ(logs.find("param invalid 1")[0].func, "SPSGetInfo");
}

// ---- hand-made H.265 sets -------------------------------------------------------------------

struct h265_rps {
  // Selects which members the writer uses: entries when true, neg and pos when false.
  bool inter = false;
  std::vector<unsigned> neg, pos;  // explicit: delta_poc_minus1 values
  // inter: per reference entry, 0 unused, 1 used, 2 not used but kept (use_delta_flag)
  std::vector<int> entries;
};

// The defaults form a valid 4:2:0 set of 416x240, so a test changes just what it is about. Some
// members depend on others: sub_profile and sub_level need max_sub_layers_minus1 elements, and win
// is either empty or holds four values in chroma units.
struct h265_sps_fields {
  unsigned layer = 0;
  unsigned max_sub_layers_minus1 = 0;
  std::vector<bool> sub_profile, sub_level;
  unsigned profile = 1;
  unsigned level = 93;
  unsigned chroma = 1;
  unsigned w = 416, h = 240;
  std::vector<unsigned> win;  // left, right, top, bottom
  unsigned depth_minus8 = 0;
  unsigned log2_poc_minus4 = 4;
  bool scaling_data = false;
  bool pcm = false;
  std::vector<h265_rps> sets;
  // Raises the declared count without writing data, for a parse that must stop at the count.
  unsigned extra_sets = 0;  // to declare more sets than are written
  unsigned long_term = 0;
  bool vui = true;
  unsigned num_units_in_tick = 1001, time_scale = 24000;
};

// Writes the fields in the order of the H.265 syntax. Nothing in the stream marks where a field
// starts, so a write that is moved, or whose condition differs from the reader's, shifts what
// comes after it.
bytes make_h265_sps(const h265_sps_fields& f) {
  zk_test::bit_writer w;
  // The two header bytes: a zero bit, type 33, the layer and temporal id plus 1. For layer 0 they
  // come out as 0x42 0x01.
  w.u(1, 0);
  w.u(6, 33);
  w.u(6, f.layer);
  w.u(3, 1);
  w.u(4, 0);
  w.u(3, f.max_sub_layers_minus1);
  w.flag(true);
  w.u(3, 0);
  w.u(5, f.profile);
  // Compatibility flag j is the j-th bit written, thus bit 31 - j of the word. Profile 1 gives
  // 0x40000000.
  w.u(32, 1u << (31 - f.profile));
  w.u(4, 0x9);  // progressive, frame only
  w.u(44, 0);
  w.u(8, f.level);
  for (unsigned i = 0; i < f.max_sub_layers_minus1; ++i) {
    w.flag(f.sub_profile[i]);
    w.flag(f.sub_level[i]);
  }
  if (f.max_sub_layers_minus1 > 0) {
    // Two reserved bits for each unused sub-layer up to eight, written just when there are
    // sub-layers. With three, 3 + 5 pairs make 16 bits whatever the flags say.
    for (unsigned i = f.max_sub_layers_minus1; i < 8; ++i) w.u(2, 0);
  }
  for (unsigned i = 0; i < f.max_sub_layers_minus1; ++i) {
    if (f.sub_profile[i]) {
      w.u(8, f.profile);
      // A sub-layer profile takes 8 + 32 + 48 = 88 bits and a sub-layer level 8.
      w.u(32, 0xFFFFFFFF);  // not zero, so a walk that skips too little goes astray
      w.u(48, 0xFFFFFFFFFFFF);
    }
    // Differs from the general level, so a parser that reported a sub-layer's level would be
    // caught.
    if (f.sub_level[i]) w.u(8, 0xAA);
  }
  w.ue(0);
  w.ue(f.chroma);
  if (f.chroma == 3) w.flag(false);
  w.ue(f.w);
  w.ue(f.h);
  w.flag(!f.win.empty());
  for (unsigned c : f.win) w.ue(c);
  w.ue(f.depth_minus8);
  w.ue(f.depth_minus8);
  w.ue(f.log2_poc_minus4);
  w.flag(true);
  // The flag just written announces one triple per sub-layer, hence the inclusive bound: four
  // triples for a max_sub_layers_minus1 of 3.
  for (unsigned i = 0; i <= f.max_sub_layers_minus1; ++i) {
    w.ue(4);
    w.ue(2);
    w.ue(0);
  }
  for (unsigned v : {0u, 2u, 0u, 3u, 1u, 1u}) w.ue(v);
  w.flag(f.scaling_data);
  if (f.scaling_data) {
    w.flag(true);
    for (unsigned size_id = 0; size_id < 4; ++size_id) {
      // The largest size has lists for matrices 0 and 3 alone, so the step is 3 there. A reader
      // looping over all six would lose its place.
      for (unsigned m = 0; m < 6; m += size_id == 3 ? 3 : 1) {
        // Alternates explicit and predicted lists so that both forms occur at each size. For the
        // largest size, 3 + 0 is odd and explicit, 3 + 3 is even and predicted.
        const bool explicit_list = (size_id + m) % 2 == 1;
        w.flag(explicit_list);
        if (!explicit_list) {
          w.ue(m);
          continue;
        }
        // The two larger sizes carry a separate DC value ahead of the coefficients. It is coded
        // minus 8, so -7 stands for 1.
        if (size_id > 1) w.se(-7);
        for (unsigned i = 0; i < (size_id == 0 ? 16u : 64u); ++i) w.se(i % 3 == 0 ? 100 : -50);
      }
    }
  }
  w.u(2, 3);  // amp, sao
  w.flag(f.pcm);
  if (f.pcm) {
    w.u(4, 7);
    w.u(4, 7);
    w.ue(0);
    w.ue(1);
    w.flag(true);
  }
  w.ue(f.sets.size() + f.extra_sets);
  for (size_t i = 0; i < f.sets.size(); ++i) {
    const h265_rps& s = f.sets[i];
    // The first set has nothing to be predicted from, so its flag is absent from the syntax. The
    // first element of sets must therefore be an explicit one.
    if (i != 0) w.flag(s.inter);
    if (s.inter) {
      w.flag(true);  // delta_rps_sign
      w.ue(0);
      // An entry takes one or two bits: 1 is written as "1", 2 as "01" and 0 as "00". The number
      // of entries is not written; a reader derives it from the preceding set, so it has to be
      // that set's picture count plus one.
      for (int e : s.entries) {
        w.flag(e == 1);
        if (e != 1) w.flag(e == 2);
      }
      continue;
    }
    w.ue(s.neg.size());
    w.ue(s.pos.size());
    for (unsigned d : s.neg) {
      w.ue(d);
      w.flag(true);
    }
    for (unsigned d : s.pos) {
      w.ue(d);
      w.flag(false);
    }
  }
  w.flag(f.long_term != 0);
  if (f.long_term != 0) {
    w.ue(f.long_term);
    for (unsigned i = 0; i < f.long_term; ++i) {
      // The width of this field depends on an earlier one. With the default of 4 it is 8 bits, and
      // 0x155 is masked to 0x55.
      w.u(f.log2_poc_minus4 + 4, 0x155 & ((1u << (f.log2_poc_minus4 + 4)) - 1));
      w.flag(i % 2 == 0);
    }
  }
  w.u(2, 3);  // temporal mvp, strong intra smoothing
  w.flag(f.vui);
  if (f.vui) {
    w.flag(true);  // aspect ratio: Extended_SAR 4:3
    // The value 255 announces an explicit ratio in two 16-bit fields; other values have none.
    w.u(8, 255);
    w.u(16, 4);
    w.u(16, 3);
    w.flag(true);  // overscan
    w.flag(false);
    w.flag(true);  // video signal type with colour description
    w.u(3, 5);
    w.flag(false);
    w.flag(true);
    w.u(24, 0x010101);
    w.flag(true);  // chroma location
    w.ue(1);
    w.ue(1);
    w.u(3, 0);
    w.flag(true);  // default display window
    // These display offsets must be skipped, not added to the cropping. HandMadeH265 shows it by
    // expecting crop_right to be 8 from the conformance window alone.
    for (unsigned v : {1u, 2u, 3u, 4u}) w.ue(v);
    w.flag(true);
    w.u(32, f.num_units_in_tick);
    w.u(32, f.time_scale);
    w.u(3, 0);  // poc proportional, hrd, bitstream restriction
  }
  w.flag(false);  // sps_extension_present_flag
  w.trailing_bits();
  return w.nal();
}

// Every feature of the syntax that the fixtures do not carry: sub-layer profiles and levels,
// explicit scaling lists, PCM, predicted reference picture sets, long-term pictures and a full
// VUI in front of the timing information, which only reads right when everything before it did.
h265_sps_fields rich_h265() {
  h265_sps_fields f;
  f.max_sub_layers_minus1 = 3;
  // Together with the next line this covers a sub-layer with both parts, one with a level alone
  // and one with a profile alone.
  f.sub_profile = {true, false, true};
  f.sub_level = {true, true, false};
  f.chroma = 2;
  f.w = 1928;
  f.h = 1088;
  f.win = {0, 4, 0, 8};  // 4:2:2: units of 2 × 1
  f.depth_minus8 = 2;
  f.scaling_data = true;
  f.pcm = true;
  h265_rps s0;
  s0.neg = {0, 1};
  s0.pos = {0};
  h265_rps s1;  // predicted from s0's three pictures plus s0 itself: four entries
  s1.inter = true;
  s1.entries = {1, 1, 0, 2};  // three kept
  h265_rps s2;  // from s1: four entries, all kept
  s2.inter = true;
  s2.entries = {1, 2, 1, 1};
  h265_rps s3;
  h265_rps s4;  // from the empty s3: one entry
  s4.inter = true;
  s4.entries = {0};
  // The order matters, as a predicted set refers to the one directly before it. Inserting or
  // moving a set changes how many entries its successor needs.
  f.sets = {s0, s1, s2, s3, s4};
  f.long_term = 3;
  return f;
}

TEST(SpsParse, HandMadeH265) {
  const bytes nal = make_h265_sps(rich_h265());
  zk::SPS_INFO s;
  ASSERT_TRUE(zk::h265_parse_seq_parameter_set(nal.data(), static_cast<unsigned>(nal.size()), s));
  EXPECT_EQ(s.codec, 2u);
  // The set declares profile 1 although it is 4:2:2 with 10 bits. The parser reports the coded
  // values and does not check them against each other.
  EXPECT_EQ(s.profile_idc, 1u);
  EXPECT_EQ(s.level_idc, 93u);
  EXPECT_EQ(s.chroma_format_idc, 2u);
  EXPECT_EQ(s.bit_depth_luma, 10u);
  EXPECT_EQ(s.coded_width, 1928u);
  EXPECT_EQ(s.coded_height, 1088u);
  // Four units of 2 samples make 8 across, and eight units of 1 line make 8 down: 1928x1088
  // becomes 1920x1080.
  EXPECT_EQ(s.crop_right, 8u);
  EXPECT_EQ(s.crop_bottom, 8u);
  EXPECT_EQ(s.width, 1920u);
  EXPECT_EQ(s.height, 1080u);
  // The timing values lie near the end, so their being right also confirms the walk through the
  // lists, reference sets and VUI before them.
  EXPECT_EQ(s.num_units_in_tick, 1001u);
  EXPECT_EQ(s.time_scale, 24000u);
  EXPECT_NEAR(s.frame_rate, 24000.0 / 1001, 1e-9);
}

TEST(SpsParse, HandMadeH264CropAndTiming) {
  struct case_t {
    const char* what;
    zk_test::h264_sps_fields f;
    unsigned coded_h, w, h;
  };
  std::vector<case_t> cases;
  {
    case_t c{"field coded 1080i, crop units of 2 × 4", {}, 1088, 1920, 1080};
    // With field coding a map unit covers two macroblock rows, so 34 * 16 * 2 is 1088. The
    // vertical crop unit doubles as well: 2 units of 4 lines leave 1080.
    c.f.frame_mbs_only = false;
    c.f.pic_width_in_mbs_minus1 = 119;
    c.f.pic_height_in_map_units_minus1 = 33;
    c.f.crop = {0, 0, 0, 2};
    c.f.timing = true;
    c.f.num_units_in_tick = 1001;
    c.f.time_scale = 60000;
    cases.push_back(c);
  }
  {
    case_t c{"monochrome, crop units of 1", {}, 48, 30, 45};
    c.f.chroma_format_idc = 0;
    c.f.pic_width_in_mbs_minus1 = 1;
    c.f.pic_height_in_map_units_minus1 = 2;
    // Left, right, top and bottom in single samples: 32 - 1 - 1 is 30 and 48 - 3 is 45.
    c.f.crop = {1, 1, 0, 3};
    cases.push_back(c);
  }
  {
    case_t c{"4:4:4 with scaling lists, crop units of 1", {}, 32, 47, 31};
    c.f.profile_idc = 244;
    c.f.chroma_format_idc = 3;
    c.f.scaling_matrix = true;
    c.f.scaling_lists.assign(12, std::vector<int>());
    c.f.scaling_lists[11] = std::vector<int>(64, 2);
    c.f.pic_width_in_mbs_minus1 = 2;
    c.f.pic_height_in_map_units_minus1 = 1;
    c.f.crop = {0, 1, 1, 0};
    cases.push_back(c);
  }
  for (const case_t& c : cases) {
    const bytes nal = zk_test::make_h264_sps(c.f);
    zk::SPS_INFO s;
    ASSERT_TRUE(zk::h264_parse_seq_parameter_set(nal.data(), static_cast<unsigned>(nal.size()), s)) << c.what;
    EXPECT_EQ(s.coded_height, c.coded_h) << c.what;
    EXPECT_EQ(s.width, c.w) << c.what;
    EXPECT_EQ(s.height, c.h) << c.what;
    EXPECT_EQ(s.timing_info_present, c.f.timing ? 1u : 0u) << c.what;
    // H.264 counts two ticks per frame, so 60000 / (2 * 1001) is the expected 30000 / 1001. The
    // H.265 rate has no such halving. Without timing information the rate is 0.
    EXPECT_NEAR(s.frame_rate, c.f.timing ? 30000.0 / 1001 : 0.0, 1e-9) << c.what;
  }
}

struct fault_case {
  const char* what;
  bytes nal;
  unsigned codec;
  const char* log;  // nullptr: refused without a line
};

// Each damaged set starts from fresh defaults and carries one fault, so that the parse gives one
// predictable line. The last entry for each codec is a different unit type, refused silently.
std::vector<fault_case> fault_cases() {
  std::vector<fault_case> v;
  zk_test::h264_sps_fields f;
  f.chroma_format_idc = 4;
  v.push_back({"h264 chroma", zk_test::make_h264_sps(f), 1, "sps invalid chroma_format_idc 4"});
  f = zk_test::h264_sps_fields();
  f.bit_depth_luma_minus8 = 7;
  v.push_back({"h264 depth", zk_test::make_h264_sps(f), 1, "sps invalid bit_depth_luma_minus8 7"});
  f = zk_test::h264_sps_fields();
  f.pic_order_cnt_type = 3;
  v.push_back({"h264 poc type", zk_test::make_h264_sps(f), 1, "sps invalid pic_order_cnt_type 3"});
  f = zk_test::h264_sps_fields();
  f.crop = {4, 4, 0, 0};  // 16 wide, 2 × 8 cropped
  v.push_back({"h264 crop", zk_test::make_h264_sps(f), 1, "sps invalid crop width 16"});
  f = zk_test::h264_sps_fields();
  // 2^31 map units of 32 lines would be 2^36 lines, far beyond 32 bits.
  f.pic_height_in_map_units_minus1 = 0x7FFFFFFF;
  f.frame_mbs_only = false;
  v.push_back({"h264 height", zk_test::make_h264_sps(f), 1, "sps invalid pic_height_in_map_units_minus1 2147483647"});
  v.push_back({"h264 pps", {0x68, 0xce, 0x38, 0x80}, 1, nullptr});

  h265_sps_fields g;
  g.layer = 1;
  v.push_back({"h265 layer", make_h265_sps(g), 2, "sps invalid nuh_layer_id 1"});
  g = h265_sps_fields();
  g.max_sub_layers_minus1 = 7;
  // The writer indexes these vectors once per sub-layer, so they have to grow with the count.
  g.sub_profile.assign(7, false);
  g.sub_level.assign(7, false);
  v.push_back({"h265 sub-layers", make_h265_sps(g), 2, "sps invalid sps_max_sub_layers_minus1 7"});
  g = h265_sps_fields();
  g.extra_sets = 65;
  v.push_back({"h265 rps count", make_h265_sps(g), 2, "sps invalid num_short_term_ref_pic_sets 65"});
  g = h265_sps_fields();
  h265_rps big;
  // The count itself is refused, one above the 16 pictures the standard allows.
  big.neg.assign(17, 0);
  g.sets = {big};
  v.push_back({"h265 rps size", make_h265_sps(g), 2, "sps invalid num_negative_pics 17"});
  g = h265_sps_fields();
  g.w = 0;
  v.push_back({"h265 width", make_h265_sps(g), 2, "sps invalid pic_width_in_luma_samples 0"});
  g = h265_sps_fields();
  // At 4:2:0 a unit is 2 lines, so (60 + 60) * 2 equals the whole height of 240. A window that
  // leaves nothing is refused.
  g.win = {0, 0, 60, 60};
  v.push_back({"h265 window", make_h265_sps(g), 2, "sps invalid crop height 240"});
  g = h265_sps_fields();
  g.long_term = 33;
  v.push_back({"h265 long-term", make_h265_sps(g), 2, "sps invalid num_long_term_ref_pics_sps 33"});
  v.push_back({"h265 vps", {0x40, 0x01, 0x0c, 0x01}, 2, nullptr});
  return v;
}

TEST(SpsParse, DamagedSetsAreRefused) {
  for (const fault_case& c : fault_cases()) {
    zk_test::log_capture logs(false);
    zk::SPS_INFO s;
    // A marker to show that a refused parse leaves the caller's record alone.
    s.width = 77;
    EXPECT_FALSE(parse(c.codec, c.nal.data(), c.nal.size(), s)) << c.what;
    EXPECT_EQ(s.width, 77u) << c.what;  // untouched
    const auto r = logs.records();
    if (c.log == nullptr) {
      EXPECT_TRUE(r.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(r.size(), 1u) << c.what;
    EXPECT_EQ(r[0].level, ZK_LOG_ERROR) << c.what;
    EXPECT_EQ(r[0].msg, c.log) << c.what;
    EXPECT_EQ(r[0].func, c.codec == 1 ? "h264_parse_seq_parameter_set" : "h265_parse_seq_parameter_set");
  }
}

// As for the coded-size query: every cut of every set either fails with a truncation line or
// gives the full result, and success is never followed by failure at a longer cut.
TEST(SpsParse, TruncatedAtEveryLength) {
  struct set_t {
    unsigned codec;
    bytes nal;
  };
  std::vector<set_t> sets;
  for (const fixture_case& c : kFixtures) {
    sets.push_back({c.codec, zk_test::first_unit(zk_test::read_fixture(c.file), c.codec == 1 ? 0x67 : 0x42)});
  }
  sets.push_back({2, make_h265_sps(rich_h265())});
  // A set with a long stretch of optional syntax before the size, and cropping and timing after
  // it, so that cuts fall inside many different fields.
  zk_test::h264_sps_fields f;
  f.profile_idc = 244;
  f.chroma_format_idc = 3;
  f.scaling_matrix = true;
  f.scaling_lists.assign(12, std::vector<int>(16, 1));
  for (size_t i = 6; i < 12; ++i) f.scaling_lists[i].resize(64, -1);
  f.pic_order_cnt_type = 1;
  f.offsets_for_ref_frame.assign(40, -3);
  f.crop = {1, 2, 3, 4};
  f.pic_width_in_mbs_minus1 = 10;
  f.pic_height_in_map_units_minus1 = 10;
  f.timing = true;
  f.num_units_in_tick = 1;
  f.time_scale = 50;
  sets.push_back({1, zk_test::make_h264_sps(f)});

  for (const set_t& set : sets) {
    ASSERT_FALSE(set.nal.empty());
    zk::SPS_INFO full;
    // The uncut parse serves as the reference, so this test is about consistency; the tests above
    // check the values themselves.
    ASSERT_TRUE(parse(set.codec, set.nal.data(), set.nal.size(), full));
    bool succeeded = false;
    for (size_t len = 0; len <= set.nal.size(); ++len) {
      zk_test::log_capture logs(false);
      std::unique_ptr<uint8_t[]> cut(new uint8_t[len == 0 ? 1 : len]);
      std::copy(set.nal.begin(), set.nal.begin() + static_cast<long>(len), cut.get());
      zk::SPS_INFO s;
      if (parse(set.codec, cut.get(), len, s)) {
        expect_same(s, full, "cut at " + std::to_string(len));
        succeeded = true;
        continue;
      }
      EXPECT_FALSE(succeeded) << "fails at " << len << " after succeeding at a shorter cut";
      // An H.264 NAL header is one byte and an H.265 one two. A cut shorter than that is refused
      // silently, so an H.265 cut of one byte logs nothing.
      const size_t header = set.codec == 1 ? 1 : 2;
      EXPECT_EQ(logs.count("sps truncated at bit", ZK_LOG_ERROR), len < header ? 0u : 1u) << len;
      // Together with the line above, this demands the truncation line and no other. A field read
      // from missing bits must not also be reported as out of range.
      EXPECT_EQ(logs.records().size(), len < header ? 0u : 1u) << len;
    }
    // The last round uses the uncut length, so at least that one has to succeed.
    EXPECT_TRUE(succeeded);
  }
}

}  // namespace
