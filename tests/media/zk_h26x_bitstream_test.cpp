/*
 * Checks how H.264 and H.265 data is classified at its start code, how fixed-length and Exp-Golomb
 * codes are read, and how the coded picture size is taken from an H.264 SPS. The stream test
 * chains the calls: the classifier returns the start code length and fills a VIDEO_INFO, and the
 * size query reads codec and header byte from that record, with the data pointer moved on to the
 * NAL header. Literal tables drive the bit readers, while recorded streams and sets built field by
 * field drive the parser. Those sets are then cut at successive lengths to see what happens when
 * data runs out.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <zk/media/zk_h26x_bitstream.h>

#include "media/h26x_test_util.h"
#include "support/log_capture.h"

using zk_test::bytes;

namespace {

// A successful classification returns the length of the start code, 3 or 4, which is also the
// offset of the header byte. A return of 0 goes with a type of 0, whether the start code is
// missing or the header is not accepted; the log flag tells these two apart.
struct start_case {
  bytes data;
  int ret;
  int type;
  bool logs;
};

TEST(FrameType, H264StartCodesAndHeaders) {
  const start_case cases[] = {
      {{0, 0, 0, 1, 0x65, 0x88}, 4, 0x65, false},
      {{0, 0, 1, 0x41, 0x9a}, 3, 0x41, false},
      {{0, 0, 1, 0x67}, 3, 0x67, false},        // exactly four bytes: three-byte start code
      {{0, 0, 0, 1}, 0, 0, false},              // four bytes cannot hold a four-byte start code
      {{0, 0, 1}, 0, 0, false},
      {{}, 0, 0, false},
      {{0, 0, 0, 1, 0x68}, 4, 0x68, false},
      {{0, 0, 1, 0x68, 0}, 3, 0x68, false},
      {{0, 0, 0, 0, 1, 0x65}, 0, 0, false},     // a fifth zero is no start code
      {{0, 1, 0, 1, 0x65}, 0, 0, false},
      {{0, 0, 2, 0x65, 0}, 0, 0, false},
      {{0, 0, 1, 0x61, 0}, 0, 0, true},         // non-IDR slice with nal_ref_idc 3
      {{0, 0, 0, 1, 0x25, 0}, 0, 0, true},      // IDR slice with nal_ref_idc 1
      {{0, 0, 0, 1, 0x06, 5}, 0, 0, true},      // SEI
      {{0, 0, 0, 1, 0x42, 1}, 0, 0, true},      // an H.265 SPS header
  };
  for (const start_case& c : cases) {
    zk_test::log_capture logs(false);
    // Starts from a real enumerator, so the rows expecting 0 show that the call clears the type on
    // failure instead of leaving it alone.
    zk::H264_FRAME_TYPE type = zk::H264_NAL_SPS;
    EXPECT_EQ(zk::GetFrameType(c.data.data(), static_cast<unsigned>(c.data.size()), type), c.ret);
    EXPECT_EQ(static_cast<int>(type), c.type);
    // A missing start code is silent, while a valid start code followed by an unaccepted header
    // gives exactly one record.
    EXPECT_EQ(logs.records().size(), c.logs ? 1u : 0u);
  }
}

TEST(FrameType, H265StartCodesAndHeaders) {
  const start_case cases[] = {
      {{0, 0, 0, 1, 0x40, 1}, 4, 0x40, false}, {{0, 0, 1, 0x42, 1}, 3, 0x42, false},
      {{0, 0, 1, 0x44}, 3, 0x44, false},       {{0, 0, 0, 1, 0x26, 1}, 4, 0x26, false},
      {{0, 0, 0, 1, 0x02, 1}, 4, 0x02, false}, {{0, 0, 0, 1}, 0, 0, false},
      {{0, 0, 1, 0x43, 1}, 0, 0, true},        // SPS type with the layer bit set
      {{0, 0, 1, 0x28, 1}, 0, 0, true},        // IDR_N_LP
      {{0, 0, 1, 0x01, 1}, 0, 0, true},        // TRAIL_N
      {{0, 0, 1, 0x67, 1}, 0, 0, true},        // an H.264 SPS header
  };
  for (const start_case& c : cases) {
    zk_test::log_capture logs(false);
    zk::H265_FRAME_TYPE type = zk::H265_NAL_SPS;
    EXPECT_EQ(zk::GetH265FrameType(c.data.data(), static_cast<unsigned>(c.data.size()), type), c.ret);
    EXPECT_EQ(static_cast<int>(type), c.type);
    EXPECT_EQ(logs.records().size(), c.logs ? 1u : 0u);
  }
}

// The message is the header's offset in decimal, then the header byte as two upper-case hex
// digits: 0x4e behind a four-byte start code becomes "4 4E".
TEST(FrameType, UnknownHeaderLogsOffsetAndByte) {
  zk_test::log_capture logs(false);
  const bytes d264 = {0, 0, 1, 0x61, 0};
  zk::H264_FRAME_TYPE t264;
  EXPECT_EQ(zk::GetFrameType(d264.data(), 5, t264), 0);
  const bytes d265 = {0, 0, 0, 1, 0x4e, 1};
  zk::H265_FRAME_TYPE t265;
  EXPECT_EQ(zk::GetH265FrameType(d265.data(), 6, t265), 0);
  const auto r = logs.records();
  // This has to be an ASSERT, since the lines below index both records.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].level, ZK_LOG_ERROR);
  EXPECT_EQ(r[0].msg, "3 61");
  EXPECT_EQ(r[0].func, "GetFrameType");
  EXPECT_EQ(r[1].level, ZK_LOG_ERROR);
  EXPECT_EQ(r[1].msg, "4 4E");
  EXPECT_EQ(r[1].func, "GetH265FrameType");
}

TEST(FrameType, VideoInfoMapping) {
  // The type sits in different bits for the two codecs. H.264 uses the low five, so 0x65 & 0x1F is
  // 5; H.265 uses the six above the lowest bit, so 0x26 >> 1 is 19. The classifier picks the codec
  // from the whole header byte, which is why 0x41 and 0x02 both map to type 1 but to codecs 1 and
  // 2.
  struct map_case {
    uint8_t header;
    uint32_t nal_type;
    uint32_t codec;
  };
  const map_case cases[] = {
      {0x41, 1, 1}, {0x65, 5, 1},   {0x67, 7, 1},   {0x68, 8, 1},   {0x02, 1, 2},
      {0x26, 19, 2}, {0x40, 32, 2}, {0x42, 33, 2}, {0x44, 34, 2},
  };
  for (const map_case& c : cases) {
    for (const bytes& prefix : {bytes{0, 0, 1}, bytes{0, 0, 0, 1}}) {
      bytes d = prefix;
      d.push_back(c.header);
      d.push_back(0x80);
      zk::VIDEO_INFO info;
      // Arbitrary non-zero sizes, so that a classifier that reset or filled them would be noticed.
      info.width = 11;
      info.height = 12;
      zk::media::u_media_frame_format fmt;
      EXPECT_EQ(zk::GetFrameType(d.data(), static_cast<unsigned>(d.size()), info, fmt),
                static_cast<int>(prefix.size()));
      EXPECT_EQ(fmt.nal_type, c.nal_type) << int(c.header);
      EXPECT_EQ(info.codec, c.codec);
      EXPECT_EQ(info.nal_header, c.header);
      EXPECT_EQ(info.width, 11u);  // the size is SPSGetFrameWH's business
      EXPECT_EQ(info.height, 12u);
    }
  }
}

// On failure the codec is cleared, but the header byte and the NAL type keep the values of an
// earlier call. A caller must therefore look at the return value or the codec before using the
// other two.
TEST(FrameType, VideoInfoUnknownKeepsFormat) {
  zk_test::log_capture logs(false);
  zk::VIDEO_INFO info;
  info.codec = 1;
  info.nal_header = 0x67;
  zk::media::u_media_frame_format fmt;
  fmt.nal_type = 7;
  const bytes d = {0, 0, 0, 1, 0x06, 5};
  EXPECT_EQ(zk::GetFrameType(d.data(), 6, info, fmt), 0);
  EXPECT_EQ(info.codec, 0u);
  EXPECT_EQ(info.nal_header, 0x67u);
  EXPECT_EQ(fmt.nal_type, 7u);
  ASSERT_EQ(logs.count("4 06", ZK_LOG_ERROR), 1u);
  EXPECT_EQ(logs.find("4 06")[0].func, "GetFrameType");
  // No start code: codec cleared, no line.
  logs.clear();
  // Set again because the call above left it at 0, and the clearing could not be observed
  // otherwise.
  info.codec = 2;
  const bytes none = {1, 2, 3, 4, 5};
  EXPECT_EQ(zk::GetFrameType(none.data(), 5, info, fmt), 0);
  EXPECT_EQ(info.codec, 0u);
  EXPECT_TRUE(logs.records().empty());
}

// The expected end position counts bits from the start of the string, not the spaces that group
// its digits.
struct ue_case {
  const char* bits;
  unsigned value;
  unsigned end_pos;
};

// An unsigned code is n zeros, a 1 and n suffix bits, worth 2^n - 1 plus the suffix. For "00111" n
// is 2 and the suffix 3, giving 3 + 3 = 6 after 5 bits. With 31 zeros the largest sum is 2^32 - 2,
// so UINT_MAX is free to mark a longer code, whose 32 + 1 + 32 bits are still consumed.
TEST(BitReaders, UeTable) {
  const ue_case cases[] = {
      {"1", 0, 1},           {"010", 1, 3},           {"011", 2, 3},
      {"00100", 3, 5},       {"00111", 6, 5},         {"0001000", 7, 7},
      {"000000011111111", 254, 15},
      {"0000000000000001 000000000000000", 32767, 31},
      // 31 zeros: the largest code that fits.
      {"0000000000000000000000000000000 1 1111111111111111111111111111111", 0xFFFFFFFEu, 63},
      // 32 zeros saturate.
      {"00000000000000000000000000000000 1 00000000000000000000000000000101", UINT_MAX, 65},
      // The suffix runs past the end: its missing bits read as 0.
      {"00000001", 127, 15},
  };
  for (const ue_case& c : cases) {
    const bytes b = zk_test::bits_to_bytes(c.bits);
    // The position is both input and output: reading starts there and it is left behind the last
    // bit consumed.
    unsigned pos = 0;
    EXPECT_EQ(zk::Ue(b.data(), static_cast<unsigned>(b.size()), pos), c.value) << c.bits;
    EXPECT_EQ(pos, c.end_pos) << c.bits;
  }
}

TEST(BitReaders, UeAtAndPastTheEnd) {
  const bytes one = {0x00};
  // Position 8 is the first bit after the single byte. The zero count stops at once, the
  // terminating 1 is still counted, and the result is 0 with the position at 9. A caller can thus
  // detect overrun by comparing the position with the size in bits.
  unsigned pos = 8;
  EXPECT_EQ(zk::Ue(one.data(), 1, pos), 0u);
  EXPECT_EQ(pos, 9u);
  // All zeros up to the end: the prefix stops at the limit, the 1 and the suffix lie beyond.
  pos = 0;
  EXPECT_EQ(zk::Ue(one.data(), 1, pos), 255u);  // 8 zeros, suffix 0
  EXPECT_EQ(pos, 17u);
  pos = 0;
  // With a size of 0 there is no byte to fetch, so a null pointer is acceptable here.
  EXPECT_EQ(zk::Ue(nullptr, 0, pos), 0u);
  EXPECT_EQ(pos, 1u);
  pos = UINT_MAX;
  EXPECT_EQ(zk::Ue(one.data(), 1, pos), 0u);
  EXPECT_EQ(pos, UINT_MAX);  // saturates instead of wrapping to the start
}

// Signed codes are read as unsigned k and then mapped: odd k gives (k + 1) / 2, even k gives -k /
// 2. So "00101" is k = 4 and yields -2. For the saturated k of UINT_MAX the formula would give
// 2^31, one more than an int holds, hence the expected INT_MAX.
TEST(BitReaders, SeTable) {
  const struct {
    const char* bits;
    int value;
  } cases[] = {
      {"1", 0}, {"010", 1}, {"011", -1}, {"00100", 2}, {"00101", -2}, {"00110", 3},
      {"0000000000000000000000000000000 1 1111111111111111111111111111110", 0x7FFFFFFF},
      {"0000000000000000000000000000000 1 1111111111111111111111111111111", -0x7FFFFFFF},
      {"00000000000000000000000000000000 1 00000000000000000000000000000000", INT_MAX},
  };
  for (const auto& c : cases) {
    const bytes b = zk_test::bits_to_bytes(c.bits);
    unsigned pos = 0;
    EXPECT_EQ(zk::Se(b.data(), static_cast<unsigned>(b.size()), pos), c.value) << c.bits;
  }
}

// Bits are taken from the most significant end of each byte. Starting at bit 4 of A5 3C, eight
// bits are the low half of the first byte and the high half of the second, 0x53.
TEST(BitReaders, UTable) {
  const bytes b = {0xA5, 0x3C, 0xFF, 0x01};
  const struct {
    unsigned start;
    unsigned n;
    unsigned value;
  } cases[] = {
      {0, 0, 0},          {0, 1, 1},           {1, 1, 0},          {0, 4, 0xA},
      {4, 8, 0x53},       {0, 32, 0xA53CFF01}, {3, 5, 0x05},       {30, 2, 1},
      {24, 16, 0x0100},   // the second byte lies beyond the end and reads as 0
      {40, 3, 0},         // wholly beyond
      {0, 40, 0x3CFF0100},  // more than 32 bits keep the last 32
  };
  for (const auto& c : cases) {
    unsigned pos = c.start;
    EXPECT_EQ(zk::u(c.n, b.data(), 4, pos), c.value) << c.start << "+" << c.n;
    EXPECT_EQ(pos, c.start + c.n);
    // The form without a size cannot tell where the data ends, so it is called just for ranges
    // that lie inside the four bytes.
    if (c.start + c.n <= 32) {
      unsigned pos3 = c.start;  // the unbounded form agrees inside the data
      EXPECT_EQ(zk::u(c.n, b.data(), pos3), c.value);
      EXPECT_EQ(pos3, pos);
    }
  }
  unsigned pos = 0;
  // A damaged length field can ask for billions of bits. The result must be 0 and the position
  // must still advance by the full count, so that a later end check notices.
  EXPECT_EQ(zk::u(UINT_MAX, b.data(), 4, pos), 0u);  // beyond the data: no long walk
  EXPECT_EQ(pos, UINT_MAX);
}

// Encoder settings of the committed fixtures: the coded size SPSGetFrameWH reports is the
// picture rounded up to whole macroblocks, counted in map units (fields when interlaced).
struct fixture_case {
  const char* file;
  unsigned width;
  unsigned height;
};

// 350x198 needs 22 by 13 macroblocks and becomes 352x208, since cropping is not applied. The
// interlaced stream has 18 map units, and 18 * 16 is 288, half of its 576 lines.
const fixture_case kH264Fixtures[] = {
    {"h264_baseline_320x240.264", 320, 240},   {"h264_main_640x360.264", 640, 368},
    {"h264_high_1920x1080.264", 1920, 1088},   {"h264_high_350x198.264", 352, 208},
    {"h264_interlaced_720x576.264", 720, 288}, {"h264_high444_352x288.264", 352, 288},
    {"h264_high422_350x198.264", 352, 208},    {"h264_high10_320x240.264", 320, 240},
};

TEST(SPSGetFrameWH, EncodedStreams) {
  for (const fixture_case& c : kH264Fixtures) {
    const bytes stream = zk_test::read_fixture(c.file);
    ASSERT_FALSE(stream.empty()) << c.file;
    zk::VIDEO_INFO info;
    zk::media::u_media_frame_format fmt;
    // The same info object must go to both calls, because the size query decides from its codec
    // and header byte whether it will parse at all.
    const int off = zk::GetFrameType(stream.data(), static_cast<unsigned>(stream.size()), info, fmt);
    ASSERT_GT(off, 0) << c.file;  // x264 starts with its SPS
    ASSERT_EQ(info.nal_header, 0x67u);
    EXPECT_EQ(fmt.nal_type, 7u);
    // The rest of the stream follows the SPS: the parse must stop at its end.
    EXPECT_EQ(zk::SPSGetFrameWH(stream.data() + off, static_cast<unsigned>(stream.size()) - off, info), 0) << c.file;
    EXPECT_EQ(info.width, c.width) << c.file;
    EXPECT_EQ(info.height, c.height) << c.file;
  }
}

// The data stays the same H.265 SPS throughout, so the three refusals depend on the codec and
// header byte in info alone. The H.265 SPS header has its own message; otherwise the number in the
// message is the codec.
TEST(SPSGetFrameWH, OtherUnitsAreRefused) {
  zk_test::log_capture logs(false);
  const bytes h265 = zk_test::read_fixture("h265_main_1920x1080.265");
  const bytes sps265 = zk_test::first_unit(h265, 0x42);
  ASSERT_FALSE(sps265.empty());
  zk::VIDEO_INFO info;
  info.codec = 2;
  info.nal_header = 0x42;
  EXPECT_EQ(zk::SPSGetFrameWH(sps265.data(), static_cast<unsigned>(sps265.size()), info), -1);
  EXPECT_EQ(info.width, 0u);
  info.nal_header = 0x44;
  EXPECT_EQ(zk::SPSGetFrameWH(sps265.data(), static_cast<unsigned>(sps265.size()), info), -1);
  info.codec = 1;
  info.nal_header = 0x65;
  EXPECT_EQ(zk::SPSGetFrameWH(sps265.data(), static_cast<unsigned>(sps265.size()), info), -1);
  const auto r = logs.records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].msg, "h265 TBD");
  EXPECT_EQ(r[1].msg, "param invalid 2");
  EXPECT_EQ(r[2].msg, "param invalid 1");
  for (const auto& e : r) {
    EXPECT_EQ(e.level, ZK_LOG_ERROR);
    EXPECT_EQ(e.func, "SPSGetFrameWH");
  }
}

TEST(H264DecodeSps, NotAnSps) {
  zk_test::log_capture logs(false);
  const bytes pps = zk_test::first_unit(zk_test::read_fixture("h264_main_640x360.264"), 0x68);
  ASSERT_FALSE(pps.empty());
  // Distinct values that a refused parse must leave as they are.
  unsigned w = 5;
  unsigned h = 6;
  EXPECT_FALSE(zk::h264_decode_seq_parameter_set(pps.data(), static_cast<unsigned>(pps.size()), w, h));
  EXPECT_FALSE(zk::h264_decode_seq_parameter_set(nullptr, 0, w, h));
  EXPECT_EQ(w, 5u);
  EXPECT_EQ(h, 6u);
}

// The label is more than failure text: HandMadeSets searches it to decide on an extra check.
struct handmade_case {
  const char* what;
  zk_test::h264_sps_fields f;
  unsigned width;
  unsigned height;
};

// Shared by HandMadeSets and TruncatedAtEveryLength, so a set added here is also tested at its
// cuts. Each set puts optional syntax in front of the size, and a walk that misreads it arrives at
// the wrong bits. Expected sizes are (code + 1) * 16, for instance (79 + 1) * 16 = 1280.
std::vector<handmade_case> handmade_sps() {
  std::vector<handmade_case> v;
  {
    handmade_case c{"poc type 1, cycle of 255", {}, 0, 0};
    c.f.profile_idc = 77;
    c.f.pic_order_cnt_type = 1;
    c.f.offset_for_non_ref_pic = -2;
    c.f.offset_for_top_to_bottom_field = 1;
    // Gives 0, -1, 4, -3, 8 and so on, mixing signs and code lengths. 255 is the largest count
    // accepted; DamagedValuesFail uses 256.
    for (int i = 0; i < 255; ++i) c.f.offsets_for_ref_frame.push_back(i % 2 == 0 ? 2 * i : -i);
    c.f.pic_width_in_mbs_minus1 = 79;
    c.f.pic_height_in_map_units_minus1 = 44;
    c.width = 1280;
    c.height = 720;
    v.push_back(c);
  }
  {
    handmade_case c{"scaling matrix, 4:2:0", {}, 0, 0};
    c.f.profile_idc = 100;
    c.f.scaling_matrix = true;
    // Outside 4:4:4 there are eight lists: indexes 0 to 5 have 16 entries, 6 and 7 have 64.
    c.f.scaling_lists.resize(8);
    c.f.scaling_lists[0] = std::vector<int>(16, 0);
    c.f.scaling_lists[0][0] = 8;  // flat 16
    c.f.scaling_lists[1] = {-8};  // first value 0: the default list
    c.f.scaling_lists[3] = {5, -3, 7, 120, -100, 1, 2};
    // Fills up with nine deltas of -1. The running value goes 13, 10, 17, 137, 37, 38, 40 and then
    // down to 31; as it does not reach 0, all sixteen deltas have to be read.
    c.f.scaling_lists[3].resize(16, -1);
    c.f.scaling_lists[6] = std::vector<int>(64, 3);
    c.f.scaling_lists[7] = {4, 4, -16};  // 12, 16, then 0: the rest repeats 16 unread
    c.f.pic_width_in_mbs_minus1 = 43;
    c.f.pic_height_in_map_units_minus1 = 35;
    c.width = 704;
    c.height = 576;
    v.push_back(c);
  }
  {
    handmade_case c{"scaling matrix, 4:4:4, twelve lists", {}, 0, 0};
    c.f.profile_idc = 244;
    c.f.chroma_format_idc = 3;
    c.f.bit_depth_luma_minus8 = 2;
    c.f.bit_depth_chroma_minus8 = 2;
    c.f.scaling_matrix = true;
    // 4:4:4 adds four more 64-entry lists. The last two carry deltas, so a reader that stopped
    // after eight lists would take their bits for the fields that follow.
    c.f.scaling_lists.resize(12);
    for (int i = 0; i < 64; ++i) c.f.scaling_lists[10].push_back(i % 2 == 0 ? -1 : 1);
    c.f.scaling_lists[11] = std::vector<int>(64, 1);
    c.f.pic_width_in_mbs_minus1 = 19;
    c.f.pic_height_in_map_units_minus1 = 14;
    c.width = 320;
    c.height = 240;
    v.push_back(c);
  }
  {
    // offset_for_non_ref_pic of -2^28 is coded with twenty-nine zeros in a row, which the NAL
    // unit must escape before the picture size is reached.
    handmade_case c{"emulation prevention before the size", {}, 0, 0};
    c.f.profile_idc = 66;
    c.f.pic_order_cnt_type = 1;
    // As a signed code this is k = 2^29, written as 29 zeros, a 1, 28 zeros and a 1. Unless the
    // inserted escape bytes are removed first, the later fields shift.
    c.f.offset_for_non_ref_pic = -(1 << 28);
    c.f.offsets_for_ref_frame = {0};
    c.f.pic_width_in_mbs_minus1 = 119;
    c.f.pic_height_in_map_units_minus1 = 67;
    c.width = 1920;
    c.height = 1088;
    v.push_back(c);
  }
  {
    handmade_case c{"other profile with chroma info (High 4:4:4 Intra)", {}, 0, 0};
    c.f.profile_idc = 44;
    c.f.chroma_format_idc = 3;
    c.f.pic_width_in_mbs_minus1 = 1;
    c.f.pic_height_in_map_units_minus1 = 0;
    c.width = 32;
    c.height = 16;
    v.push_back(c);
  }
  return v;
}

TEST(H264DecodeSps, HandMadeSets) {
  for (const handmade_case& c : handmade_sps()) {
    const bytes nal = zk_test::make_h264_sps(c.f);
    // The check hangs on the word in the label, so renaming that set would silently drop it.
    if (std::string(c.what).find("emulation") != std::string::npos) {
      ASSERT_TRUE(zk_test::has_emulation_prevention(nal));
    }
    unsigned w = 0;
    unsigned h = 0;
    EXPECT_TRUE(zk::h264_decode_seq_parameter_set(nal.data(), static_cast<unsigned>(nal.size()), w, h)) << c.what;
    EXPECT_EQ(w, c.width) << c.what;
    EXPECT_EQ(h, c.height) << c.what;
  }
}

TEST(H264DecodeSps, ChromaInfoForEveryProfileThatCarriesIt) {
  // chroma_format_idc 2 with 10-bit samples: read as pic_order_cnt fields by a walk that skips
  // the chroma branch, which would give another size.
  for (unsigned p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u, 144u}) {
    zk_test::h264_sps_fields f;
    f.profile_idc = p;
    f.chroma_format_idc = 2;
    f.bit_depth_luma_minus8 = 2;
    f.bit_depth_chroma_minus8 = 2;
    // 22 and 13 macroblocks, hence the 352x208 expected for each profile.
    f.pic_width_in_mbs_minus1 = 21;
    f.pic_height_in_map_units_minus1 = 12;
    const bytes nal = zk_test::make_h264_sps(f);
    unsigned w = 0;
    unsigned h = 0;
    EXPECT_TRUE(zk::h264_decode_seq_parameter_set(nal.data(), static_cast<unsigned>(nal.size()), w, h)) << p;
    EXPECT_EQ(w, 352u) << p;
    EXPECT_EQ(h, 208u) << p;
  }
}

TEST(H264DecodeSps, DamagedValuesFail) {
  zk_test::log_capture logs(false);
  zk_test::h264_sps_fields f;
  f.profile_idc = 77;
  f.pic_order_cnt_type = 1;
  // One more than the greatest count the parser accepts.
  f.offsets_for_ref_frame.assign(256, 1);
  bytes nal = zk_test::make_h264_sps(f);
  unsigned w = 0;
  unsigned h = 0;
  EXPECT_FALSE(zk::h264_decode_seq_parameter_set(nal.data(), static_cast<unsigned>(nal.size()), w, h));
  EXPECT_EQ(logs.count("sps invalid num_ref_frames_in_pic_order_cnt_cycle 256", ZK_LOG_ERROR), 1u);

  // A width code whose size would wrap to 0.
  f = zk_test::h264_sps_fields();
  // (0x0FFFFFFF + 1) * 16 is 2^32, which is 0 in 32 bits. The range has to be checked before
  // multiplying.
  f.pic_width_in_mbs_minus1 = 0x0FFFFFFF;
  nal = zk_test::make_h264_sps(f);
  EXPECT_FALSE(zk::h264_decode_seq_parameter_set(nal.data(), static_cast<unsigned>(nal.size()), w, h));
  ASSERT_EQ(logs.count("sps invalid pic_width_in_mbs_minus1 268435455", ZK_LOG_ERROR), 1u);
  EXPECT_EQ(logs.find("sps invalid pic_width")[0].func, "h264_decode_seq_parameter_set");
  EXPECT_EQ(w, 0u);
}

// Every SPS, cut at every length into a buffer of exactly that size (so ASan sees any read past
// it): the parse either fails with a truncation line or gives the full-length result, and once it
// succeeds it succeeds for every longer cut.
TEST(H264DecodeSps, TruncatedAtEveryLength) {
  std::vector<bytes> sets;
  for (const fixture_case& c : kH264Fixtures) sets.push_back(zk_test::first_unit(zk_test::read_fixture(c.file), 0x67));
  for (const handmade_case& c : handmade_sps()) sets.push_back(zk_test::make_h264_sps(c.f));
  for (const bytes& sps : sets) {
    ASSERT_FALSE(sps.empty());
    unsigned fw = 0;
    unsigned fh = 0;
    // The uncut result is the reference for the cuts below.
    ASSERT_TRUE(zk::h264_decode_seq_parameter_set(sps.data(), static_cast<unsigned>(sps.size()), fw, fh));
    bool succeeded = false;
    for (size_t len = 0; len <= sps.size(); ++len) {
      zk_test::log_capture logs(false);
      std::unique_ptr<uint8_t[]> cut(new uint8_t[len == 0 ? 1 : len]);
      std::copy(sps.begin(), sps.begin() + static_cast<long>(len), cut.get());
      unsigned w = 0;
      unsigned h = 0;
      const bool ok = zk::h264_decode_seq_parameter_set(cut.get(), static_cast<unsigned>(len), w, h);
      // Success before the full length is legitimate: cropping and VUI come after the picture
      // size, and this query does not need them.
      if (ok) {
        EXPECT_EQ(w, fw) << len;
        EXPECT_EQ(h, fh) << len;
        succeeded = true;
      } else {
        EXPECT_FALSE(succeeded) << "fails at " << len << " after succeeding at a shorter cut";
        // A cut inside the NAL header is no SPS (silently); beyond it the data ran out.
        EXPECT_EQ(logs.count("sps truncated at bit", ZK_LOG_ERROR), len == 0 ? 0u : 1u) << len;
      }
    }
    EXPECT_TRUE(succeeded);
  }
}

}  // namespace
