// h26x_info: what an H.264 or H.265 Annex B file holds, from its first sequence parameter set:
// codec, profile, level, chroma format, bit depth, coded and displayed size, frame rate.
//
//   h26x_info <file>...      one line per file; exit 0 when every file had a readable SPS
//
// No decoder is involved: the library parses the SPS's bits (zk_h26x_sps.h), which is cheap
// enough to run on every key frame of a live stream.
#include <zk/zk_asio.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char* chroma_name(unsigned idc) {
  switch (idc) {
    case 0: return "4:0:0";
    case 1: return "4:2:0";
    case 2: return "4:2:2";
    case 3: return "4:4:4";
    default: return "?";
  }
}

std::string level_text(const zk::SPS_INFO& s) {
  char buf[16];
  if (s.codec == 1) {
    if (s.level_idc == 9) return "1b";  // H.264 writes level 1b as 9 in some profiles
    std::snprintf(buf, sizeof buf, "%u.%u", s.level_idc / 10, s.level_idc % 10);
  } else {
    // H.265 levels are level x 30 (4.1 is 123).
    std::snprintf(buf, sizeof buf, "%u.%u", s.level_idc / 30, (s.level_idc % 30) / 3);
  }
  return buf;
}

// Finds the first SPS after a start code and parses it. The NAL header tells the codec: H.265
// type 33 (0x42 0x01), H.264 type 7 (low five bits of the header byte).
bool first_sps(const std::vector<unsigned char>& d, zk::SPS_INFO& sps) {
  for (size_t i = 0; i + 4 < d.size(); ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    const unsigned char* nal = &d[i + 3];
    const unsigned len = static_cast<unsigned>(d.size() - (i + 3));
    if (((nal[0] >> 1) & 0x3F) == 33 && nal[1] == 0x01) {
      if (zk::h265_parse_seq_parameter_set(nal, len, sps)) return true;
    } else if ((nal[0] & 0x9F) == 0x07) {  // forbidden bit clear, any nal_ref_idc, type 7
      if (zk::h264_parse_seq_parameter_set(nal, len, sps)) return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.264|file.265>...\n", argv[0]);
    return 2;
  }
  int rc = 0;
  for (int a = 1; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    zk::SPS_INFO s;
    if (!in.eof() && !in.good()) {
      std::printf("%s: cannot read\n", argv[a]);
      rc = 1;
      continue;
    }
    if (!first_sps(data, s)) {
      // A damaged SPS also logs one ERROR line naming what was missing.
      std::printf("%s: no readable sequence parameter set\n", argv[a]);
      rc = 1;
      continue;
    }
    char fps[32] = "unknown";
    if (s.frame_rate > 0) std::snprintf(fps, sizeof fps, "%.3f", s.frame_rate);
    std::printf("%s: %s profile %u level %s chroma %s bit depth %u/%u coded %ux%u display %ux%u fps %s\n",
                argv[a], s.codec == 1 ? "H.264" : "H.265", s.profile_idc, level_text(s).c_str(),
                chroma_name(s.chroma_format_idc), s.bit_depth_luma, s.bit_depth_chroma, s.coded_width,
                s.coded_height, s.width, s.height, fps);
  }
  x_log_flush(1000);
  return rc;
}
