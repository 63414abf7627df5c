#!/bin/sh
# Builds the bitstream fuzzer with clang's libFuzzer (address and undefined-behaviour sanitizers)
# against the library sources it needs, and runs it for a bounded time with the encoded test
# fixtures as seed corpus. Usage: fuzz/run.sh [seconds]   (default 60; CXX_FUZZ picks the compiler)
# Exits non-zero when the fuzzer finds a crash, a sanitizer report, a leak or a timeout; the
# failing input is left in the output folder (ZK_FUZZ_OUT, default build-fuzz/).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
secs=${1:-60}
out=${ZK_FUZZ_OUT:-$root/build-fuzz}
cxx=${CXX_FUZZ:-clang++-14}

mkdir -p "$out/corpus" "$out/seeds"
cp "$root"/tests/media/data/*.264 "$root"/tests/media/data/*.265 "$out/seeds/"

"$cxx" -std=c++17 -g -O1 -fno-omit-frame-pointer -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -DZK_BUILDING_LIBRARY -I"$root/include" -I"$root/src" \
  "$here/zk_media_fuzz.cpp" \
  "$root"/src/media/zk_h26x_bitstream.cpp "$root"/src/media/zk_h26x_rbsp.cpp "$root"/src/media/zk_h26x_sps.cpp \
  "$root"/src/log/*.cpp "$root"/src/osal/zk_osal_utils.cpp \
  -lpthread -o "$out/zk_media_fuzz"

# New inputs go to corpus/ (kept between runs); seeds/ is only read.
exec "$out/zk_media_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "$out/seeds"
