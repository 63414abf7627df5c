#!/bin/sh
# Regenerates the encoded fixtures in this folder (Debian's ffmpeg 5.1, x264 0.164, x265 3.5).
# Every stream has two pictures of ffmpeg's test pattern; sizes, profiles, levels, chroma formats,
# bit depths and frame rates are the encoder settings below, which the tests expect.
set -e
cd "$(dirname "$0")"
src() { # size rate pixel-format
  ffmpeg -loglevel error -f lavfi -i "testsrc2=size=$1:rate=$2" -frames:v 2 -pix_fmt "$3" -strict -1 -f yuv4mpegpipe -
}
X264="x264 --quiet --no-progress --demuxer y4m --crf 45 --keyint 2"
X265="x265 --log-level error --y4m --crf 45 --keyint 2 --preset ultrafast --ctu 32 --min-cu-size 16"
src 320x240 25 yuv420p          | $X264 --profile baseline --level 3.0 -o h264_baseline_320x240.264 -
src 640x360 30000/1001 yuv420p  | $X264 --profile main --level 3.1 -o h264_main_640x360.264 -
src 1920x1080 25 yuv420p        | $X264 --profile high --level 4.0 -o h264_high_1920x1080.264 -
src 350x198 25 yuv420p          | $X264 --profile high --level 2.1 -o h264_high_350x198.264 -
src 720x576 25 yuv420p          | $X264 --profile high --level 3.0 --tff -o h264_interlaced_720x576.264 -
src 352x288 25 yuv444p          | $X264 --profile high444 --level 2.0 --output-csp i444 -o h264_high444_352x288.264 -
src 350x198 50 yuv422p          | $X264 --profile high422 --level 3.0 --output-csp i422 -o h264_high422_350x198.264 -
src 320x240 25 yuv420p10le      | $X264 --profile high10 --level 3.0 --output-depth 10 -o h264_high10_320x240.264 -
src 1920x1080 25 yuv420p        | $X265 --profile main --level-idc 4.0 -o h265_main_1920x1080.265 -
src 350x198 25 yuv420p          | $X265 --profile main --level-idc 2.1 -o h265_main_350x198.265 -
src 640x360 30000/1001 yuv420p10le | $X265 --profile main10 --level-idc 3.1 --output-depth 10 -o h265_main10_640x360.265 -
src 352x288 25 yuv444p          | $X265 --profile main444-8 --level-idc 3 -o h265_main444_352x288.265 -
# Two temporal sub-layers (sps_max_sub_layers_minus1 1); four pictures so both layers are used.
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=320x240:rate=25" -frames:v 4 -pix_fmt yuv420p -strict -1 -f yuv4mpegpipe - \
  | x265 --log-level error --y4m --crf 45 --keyint 4 --preset ultrafast --ctu 32 --min-cu-size 16 \
      --temporal-layers --profile main --level-idc 2 -o h265_temporal_320x240.265 -
