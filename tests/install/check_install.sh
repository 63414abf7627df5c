#!/usr/bin/env bash
# check_install.sh shared <cmake> <build dir> <scratch dir> <consumer source> <c++ compiler>
#   Installs the build (stripped) into a scratch prefix and builds the consumer against it through
#   find_package and through pkg-config (with the run-time path the README gives), compiles it
#   with -Wpedantic -Werror under g++ and clang, checks that every header stands alone and that
#   only the public API is exported; then makes the Debian packages with cpack, unpacks them into
#   a scratch root and builds the consumer against that.
# check_install.sh static <cmake> <source dir> <scratch dir> <consumer source> <c++ compiler>
#   Configures a static build with tests, examples and benchmarks off and GoogleTest and Google
#   Benchmark made unfindable, installs it and builds the consumer through find_package and
#   pkg-config --static.
# check_install.sh packages <cmake> <build dir> <scratch dir> <consumer source> <c++ compiler>
#                  <toolchain file> <emulator> [emulator arguments...]
#   For a cross build: makes its Debian packages, unpacks them into a scratch root, builds the
#   consumer against that root with the toolchain file and runs it under the emulator.
set -euo pipefail
mode=$1 cmake=$2 tree=$3 scratch=$4 consumer=$5 cxx=$6
shift 6
cpack=$(dirname "$cmake")/cpack
rm -rf "$scratch"
mkdir -p "$scratch"
step() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# consumer_cmake <prefix> <build dir> [cmake arguments...]: find_package(zk_asio) against
# <prefix>, built (the caller runs it).
consumer_cmake() {
  local prefix=$1 dir=$2
  shift 2
  "$cmake" -S "$consumer" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" "$@" >/dev/null
  "$cmake" --build "$dir" >/dev/null
}

# debian_packages <build dir> <runner...> (with consumer cmake arguments in $consumer_args):
# cpack, the packages' fields and contents, dpkg -x into a scratch root, the consumer built
# against that root and run through the runner (empty for a native build).
debian_packages() {
  local build=$1
  shift
  step "Debian packages: cpack, dpkg -x, build against the unpacked root"
  "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" >"$scratch/cpack.log" 2>&1 \
    || { cat "$scratch/cpack.log"; fail "cpack"; }
  local runtime dev deps arch root out
  runtime=$(ls "$scratch"/deb/libzk-asio1_*.deb)
  dev=$(ls "$scratch"/deb/libzk-asio-dev_*.deb)
  deps=$(dpkg-deb -f "$runtime" Depends)
  [[ $deps == *libnng1* ]] || fail "runtime package does not depend on libnng1: $deps"
  deps=$(dpkg-deb -f "$dev" Depends)
  [[ $deps == *libzk-asio1* ]] || fail "development package does not depend on libzk-asio1: $deps"
  arch=$(dpkg-deb -f "$runtime" Architecture)
  [ "$arch" = "$(dpkg-deb -f "$dev" Architecture)" ] || fail "the two packages differ in architecture"
  echo "architecture $arch"
  # Listed to files first: grep -q on a pipe would end dpkg-deb with SIGPIPE.
  dpkg-deb -c "$runtime" >"$scratch/runtime.list"
  dpkg-deb -c "$dev" >"$scratch/dev.list"
  grep -q -E '/libzk_asio\.so\.1( |$)' "$scratch/runtime.list" || fail "runtime package has no libzk_asio.so.1"
  ! grep -q '/include/' "$scratch/runtime.list" || fail "runtime package carries headers"
  grep -q '/include/zk/zk_asio.h$' "$scratch/dev.list" || fail "development package has no headers"
  grep -q -E '/libzk_asio\.so( |$)' "$scratch/dev.list" || fail "development package has no link name"
  root=$scratch/root
  dpkg -x "$runtime" "$root"
  dpkg -x "$dev" "$root"
  consumer_cmake "$root/usr" "$scratch/deb-consumer" "${consumer_args[@]}"
  out=$(LD_LIBRARY_PATH=$(libdir_of "$root/usr") "$@" "$scratch/deb-consumer/zk_consumer")
  grep -q "consumer ok" <<<"$out" || fail "consumer of the unpacked packages: $out"
}
consumer_args=()

libdir_of() { (cd "$(dirname "$(find "$1" -name 'zk_asio.pc' | head -n1)")/.." && pwd); }

if [ "$mode" = static ]; then
  build=$scratch/build
  prefix=$scratch/prefix
  step "static configure (no tests, examples or benchmarks; GoogleTest and Benchmark unfindable)"
  "$cmake" -S "$tree" -B "$build" -DBUILD_SHARED_LIBS=OFF -DZK_BUILD_TESTS=OFF \
    -DZK_BUILD_EXAMPLES=OFF -DZK_BUILD_BENCH=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_CXX_COMPILER="$cxx" >"$scratch/configure.log" \
    || { cat "$scratch/configure.log"; fail "static configure"; }
  "$cmake" --build "$build" -j 8 >"$scratch/build.log" 2>&1 || { tail -n 30 "$scratch/build.log"; fail "static build"; }
  "$cmake" --install "$build" --prefix "$prefix" >/dev/null
  libdir=$(libdir_of "$prefix")
  [ -f "$libdir/libzk_asio.a" ] || fail "no libzk_asio.a installed"
  ! ls "$libdir"/libzk_asio.so* >/dev/null 2>&1 || fail "a static build installed a shared object"

  step "static: find_package"
  consumer_cmake "$prefix" "$scratch/cmake-consumer"
  out=$("$scratch/cmake-consumer/zk_consumer")
  grep -q "consumer ok" <<<"$out" || fail "static CMake consumer: $out"
  libs=$(ldd "$scratch/cmake-consumer/zk_consumer")
  [[ $libs != *libzk_asio* ]] || fail "static consumer loads libzk_asio.so"

  step "static: pkg-config --static"
  flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --static --cflags --libs zk_asio)
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 "$consumer/main.cpp" -o "$scratch/pc_consumer" $flags
  out=$("$scratch/pc_consumer")
  grep -q "consumer ok" <<<"$out" || fail "static pkg-config consumer: $out"
  echo "static install check passed"
  exit 0
fi

if [ "$mode" = packages ]; then
  toolchain=$1
  shift
  consumer_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  debian_packages "$tree" "$@"
  echo "package check passed"
  exit 0
fi

build=$tree
prefix=$scratch/prefix
step "install --strip"
"$cmake" --install "$build" --prefix "$prefix" --strip >/dev/null
libdir=$(libdir_of "$prefix")

step "find_package(zk_asio) consumer, -Wpedantic -Werror"
consumer_cmake "$prefix" "$scratch/cmake-consumer"
out=$(LD_LIBRARY_PATH=$libdir "$scratch/cmake-consumer/zk_consumer")
grep -q "consumer ok" <<<"$out" || fail "CMake consumer: $out"

step "pkg-config consumer with the run-time path of a non-system prefix"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs zk_asio)
# shellcheck disable=SC2086
"$cxx" -std=c++17 "$consumer/main.cpp" -o "$scratch/pc_consumer" $flags -Wl,-rpath,"$libdir"
out=$(env -u LD_LIBRARY_PATH "$scratch/pc_consumer")
grep -q "consumer ok" <<<"$out" || fail "pkg-config consumer: $out"

step "-Wpedantic -Werror under g++ and clang++"
for c in g++ clang++ clang++-14; do
  command -v "$c" >/dev/null || continue
  "$c" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$prefix/include" "$consumer/main.cpp" \
    || fail "$c -Wpedantic"
done

step "every installed header stands alone"
for h in $(cd "$prefix/include" && find zk -name '*.h'); do
  printf '#include <zk/asio/stream/zk_mgr_context_base.h>\n#include <%s>\n' "$h" \
    | "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I"$prefix/include" -x c++ - \
    || fail "header does not stand alone: $h"
done

step "only the public API is exported"
so=$(find "$prefix" -name 'libzk_asio.so' | head -n1)
nm -D --defined-only -C "$so" | cut -d' ' -f2- >"$scratch/exported.txt"
echo "$(wc -l <"$scratch/exported.txt") dynamic symbols"
# Names outside zk, the logging API and asio's process-wide data objects.
bad=$(grep -v -E '^[A-Za-z] (zk::|zk_log::|zk_log_th::|x_log_|log_trace\(|s_spLogTh|zk_asio_version|(typeinfo|typeinfo name|vtable|VTT) for (zk::|zk_log_th|x_log_event))' \
      "$scratch/exported.txt" \
      | grep -v -E '^u (guard variable for )?asio::' || true)
# Private contexts, dependencies' code, std templates.
bad+=$(grep -E '_context::|_ctx::|for zk::.*_(context|ctx)$|moodycamel|nng_|\(anonymous namespace\)' "$scratch/exported.txt" || true)
bad+=$(grep -E '^[TWV] (std::|asio::|void std::|void asio::|typeinfo for (std|asio)::|vtable for (std|asio)::)' "$scratch/exported.txt" || true)
[ -z "$bad" ] || { echo "$bad" | head -n 40 >&2; fail "internal symbols exported"; }

debian_packages "$build"
echo "install check passed"
