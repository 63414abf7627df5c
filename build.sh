#!/usr/bin/env bash
# One entry point for setting up, building and checking libzk_asio on Debian 12.
#   ./build.sh demo   install what is missing, build, run the demo
#   ./build.sh test   install what is missing, build and run the whole suite: normal build,
#                     AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer, and a
#                     cross build for 32-bit ARM (armhf) run under qemu-user; then fuzz briefly
# Both are idempotent: packages are installed only when missing, builds are incremental.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

HOST_PKGS=(cmake ninja-build g++ pkg-config libasio-dev libnng-dev libconcurrentqueue-dev
           libgtest-dev libbenchmark-dev libspdlog-dev)
TEST_PKGS=(nng-utils clang libclang-rt-14-dev g++-arm-linux-gnueabihf qemu-user)
ARMHF_PKGS=(libc6:armhf libstdc++6:armhf libnng-dev:armhf libgtest-dev:armhf)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "need root to run: $*" >&2; exit 1; fi
}

missing() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

install_pkgs() {
  local need
  need=$(missing "$@")
  [ -z "$need" ] && return 0
  echo "== installing: $need"
  if [ -z "${ZK_APT_UPDATED:-}" ]; then
    as_root apt-get update -qq
    ZK_APT_UPDATED=1
  fi
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends $need
}

deps_host() { install_pkgs "${HOST_PKGS[@]}"; }

deps_test() {
  deps_host
  install_pkgs "${TEST_PKGS[@]}"
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    as_root dpkg --add-architecture armhf
    ZK_APT_UPDATED=
  fi
  install_pkgs "${ARMHF_PKGS[@]}"
}

# configure_build <dir> [cmake args...] [-- targets...]
configure_build() {
  local dir=$1; shift
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift && targets=("$@")
  # Always configure: cheap on a configured tree, and the options of this command take effect.
  cmake -S "$ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null
  local rc=0
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir" -j "$JOBS" --target "${targets[@]}" >"$dir/build.log" 2>&1 || rc=$?
  else
    cmake --build "$dir" -j "$JOBS" >"$dir/build.log" 2>&1 || rc=$?
  fi
  # Progress lines are noise; warnings and errors are not.
  grep -v -E '^\[[0-9]+/[0-9]+\] ' "$dir/build.log" || true
  if [ $rc -ne 0 ]; then echo "== build failed in $dir"; fi
  return $rc
}

run_ctest() {
  local dir=$1 name=$2
  echo "== ctest: $name"
  (cd "$dir" && ctest -j "$JOBS" --timeout 300 --output-on-failure "${@:3}") | tee "$dir/ctest.log" \
    | grep -E -A20 '^[0-9]+% tests passed|Errors while running|\*\*\*Failed|\(Failed\)|\(Timeout\)|\(SEGFAULT\)|\(Subprocess' || true
  if grep -q "Errors while running CTest" "$dir/ctest.log" || ! grep -q "100% tests passed" "$dir/ctest.log"; then
    echo "== FAILED: $name (full log: $dir/ctest.log)"
    return 1
  fi
  if grep -E -q "ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|runtime error:" "$dir/ctest.log"; then
    echo "== FAILED: sanitizer report in $name (see $dir/ctest.log)"
    return 1
  fi
}

cmd_demo() {
  deps_host
  configure_build build -DZK_BUILD_TESTS=ON -DZK_BUILD_BENCH=ON -- demo uart_tcp_bridge
  ./build/examples/demo
  # A serial line bridged to TCP, on a pseudo-terminal of its own.
  ./build/examples/uart_tcp_bridge --demo
}

cmd_test() {
  deps_test
  local status=0
  # Sanitizer reports make the test fail instead of being printed and forgotten.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

  configure_build build -DZK_BUILD_TESTS=ON -DZK_BUILD_BENCH=ON
  run_ctest build "normal build" || status=1

  configure_build build-asan -DZK_SANITIZE=asan
  run_ctest build-asan "ASan+UBSan" || status=1

  configure_build build-tsan -DZK_SANITIZE=tsan
  run_ctest build-tsan "TSan" || status=1

  # LeakSanitizer does not run under qemu and ThreadSanitizer does not exist for 32-bit ARM.
  configure_build build-armhf -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/armhf-toolchain.cmake"
  run_ctest build-armhf "armhf under qemu-user" || status=1

  if [ -x fuzz/run.sh ]; then
    echo "== fuzz"
    fuzz/run.sh "${FUZZ_SECONDS:-60}" || status=1
  fi

  if [ $status -eq 0 ]; then echo "== all checks passed"; else echo "== SOME CHECKS FAILED"; fi
  return $status
}

case "${1:-}" in
  demo) cmd_demo ;;
  test) cmd_test ;;
  *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac
