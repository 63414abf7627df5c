// libFuzzer target for the bitstream inspection: the classifiers at the head of the input and at
// every start code in it, the coded-size query and both full SPS parsers on every unit, and the
// bit readers. Beyond "no crash, no sanitizer report" it checks that the parsers agree.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <zk/log/zk_log.h>
#include <zk/media/zk_h26x_bitstream.h>
#include <zk/media/zk_h26x_sps.h>

namespace {

void discard(int, const char*, int, const char*) {}

void require(bool ok) {
  if (!ok) abort();
}

// data starts at a NAL header.
void parse_unit(const uint8_t* d, unsigned n) {
  unsigned w = 0;
  unsigned h = 0;
  const bool coded = zk::h264_decode_seq_parameter_set(d, n, w, h);
  zk::SPS_INFO s;
  if (zk::h264_parse_seq_parameter_set(d, n, s)) {
    // The full parse reads everything the coded-size query reads, and more.
    require(coded);
    require(s.codec == 1);
    require(w == s.coded_width);
    require(static_cast<uint64_t>(h) * (2 - s.frame_mbs_only_flag) == s.coded_height);
    require(s.width > 0 && s.width <= s.coded_width && s.height > 0 && s.height <= s.coded_height);
    require(s.width + s.crop_left + s.crop_right == s.coded_width);
    require(s.height + s.crop_top + s.crop_bottom == s.coded_height);
  }
  zk::SPS_INFO t;
  if (zk::h265_parse_seq_parameter_set(d, n, t)) {
    require(t.codec == 2);
    require(t.width > 0 && t.width <= t.coded_width && t.height > 0 && t.height <= t.coded_height);
    require(t.width + t.crop_left + t.crop_right == t.coded_width);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  x_log_set_hook_ex(discard, false);  // format every line, print none
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned len = size > UINT_MAX ? UINT_MAX : static_cast<unsigned>(size);

  zk::H264_FRAME_TYPE t264;
  const int o264 = zk::GetFrameType(data, len, t264);
  require(o264 == 0 ? t264 == zk::H264_NAL_NONE : (o264 == 3 || o264 == 4) && t264 == data[o264]);
  zk::H265_FRAME_TYPE t265;
  const int o265 = zk::GetH265FrameType(data, len, t265);
  require(o265 == 0 ? t265 == zk::H265_NAL_NONE : (o265 == 3 || o265 == 4) && t265 == data[o265]);

  parse_unit(data, len);  // the input as one unit without a start code

  // Walk the input as an Annex B stream, as media code does with a received buffer.
  for (unsigned i = 0; i + 4 <= len; ++i) {
    if (data[i] != 0 || data[i + 1] != 0) continue;
    zk::VIDEO_INFO info;
    zk::media::u_media_frame_format fmt;
    const int off = zk::GetFrameType(data + i, len - i, info, fmt);
    if (off == 0) continue;
    require(info.codec == 1 || info.codec == 2);
    const uint8_t* unit = data + i + off;
    const unsigned rest = len - i - static_cast<unsigned>(off);
    zk::SPSGetFrameWH(unit, rest, info);
    zk::SPS_INFO s;
    zk::SPSGetInfo(unit, rest, info, s);
    parse_unit(unit, rest);
  }

  // The bit readers over the input, driven by its first byte; they must stop at its end.
  if (len > 0) {
    unsigned pos = 0;
    const unsigned width = data[0] % 40;
    for (int k = 0; k < 64 && pos <= 8ull * len; ++k) {
      const unsigned before = pos;
      zk::Ue(data, len, pos);
      zk::Se(data, len, pos);
      zk::u(width, data, len, pos);
      require(pos > before);
    }
  }
  return 0;
}
