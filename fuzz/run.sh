#!/bin/sh
# Builds the bitstream fuzzer through CMake (ZK_BUILD_FUZZ: clang's libFuzzer with address and
# undefined-behaviour sanitizers) and runs it for a bounded time with the encoded test fixtures as
# seed corpus. Usage: fuzz/run.sh [seconds]   (default 60; CXX_FUZZ picks the compiler)
# Prints one summary line; the fuzzer's own output is in <out>/fuzz.log. Exits non-zero when the
# fuzzer finds a crash, a sanitizer report, a leak or a timeout; the failing input is left in the
# output folder (ZK_FUZZ_OUT, default build-fuzz/).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
secs=${1:-60}
out=${ZK_FUZZ_OUT:-$root/build-fuzz}
cxx=${CXX_FUZZ:-clang++-14}
cc=$(echo "$cxx" | sed 's/clang++/clang/')

mkdir -p "$out/corpus" "$out/seeds"
cp "$root"/tests/media/data/*.264 "$root"/tests/media/data/*.265 "$out/seeds/"

if ! { cmake -S "$root" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_BUILD_FUZZ=ON -DZK_BUILD_TESTS=OFF \
         -DZK_BUILD_EXAMPLES=OFF -DZK_BUILD_BENCH=OFF \
       && cmake --build "$out" --target zk_media_fuzz; } >"$out/build.log" 2>&1; then
  echo "fuzz: build failed (see $out/build.log)"
  grep -E 'error|FAILED' "$out/build.log" | head -n 20
  exit 1
fi

# New inputs go to corpus/ (kept between runs); seeds/ is only read.
rc=0
"$out/fuzz/zk_media_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "$out/seeds" >"$out/fuzz.log" 2>&1 || rc=$?

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log" | tail -n1)
cov=$(grep -o 'cov: [0-9]*' "$out/fuzz.log" | tail -n1 | cut -d' ' -f2)
corpus=$(find "$out/corpus" -type f | wc -l)
if [ "$rc" -eq 0 ]; then
  echo "fuzz: ${runs:-?} inputs in ${secs} s, coverage ${cov:-?}, corpus ${corpus} files, no finding (log: $out/fuzz.log)"
else
  echo "fuzz: FAILED with status $rc after ${runs:-?} inputs (log: $out/fuzz.log; input: $(ls "$out"/crash-* "$out"/leak-* "$out"/timeout-* 2>/dev/null | head -n1))"
  grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$out/fuzz.log" | head -n 5
fi
exit "$rc"
