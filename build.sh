#!/usr/bin/env bash
# One entry point for setting up, building and checking libzk_asio on Debian 12.
#   ./build.sh demo   install what the demo needs, build it (in build-demo/), run it
#   ./build.sh test   install what is missing, build and run the whole suite: normal build,
#                     AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer, and a
#                     cross build for 32-bit ARM (armhf) run under qemu-user; then fuzz briefly
# Both are idempotent: packages are installed only when missing, builds are incremental.
# Packages: the script prints what it is about to install before it does, never upgrades a
# package of the host, and asks for the armhf twins of host libraries (libc6, libstdc++6, ...) at
# exactly the host's version; when that version is not available the armhf run is skipped.
# ZK_APT_DRY_RUN=1 shows the plan (apt-get -s) and installs nothing.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

# What building the library and its examples needs; the test command adds the rest.
DEMO_PKGS=(cmake ninja-build g++ pkg-config libasio-dev libnng-dev libconcurrentqueue-dev)
TEST_PKGS=(libgtest-dev libbenchmark-dev libspdlog-dev nng-utils clang libclang-rt-14-dev
           g++-arm-linux-gnueabihf qemu-user)
# armhf twins of host libraries: these must be at the host's own version (Multi-Arch: same), or
# apt would upgrade the host's copy to match.
ARMHF_TWINS=(libc6 libgcc-s1 gcc-12-base libstdc++6)
ARMHF_PKGS=(libnng-dev:armhf libgtest-dev:armhf)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "need root to run: $*" >&2; exit 1; fi
}

# The packages of the list that are not installed, one per line (exact "name=version" specs
# are checked by name).
missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "${p%%=*}" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

apt_update_once() {
  if [ -z "${ZK_APT_UPDATED:-}" ]; then
    as_root apt-get update -qq
    ZK_APT_UPDATED=1
  fi
}

# install_pkgs <packages...>: installs what is missing. Shows apt's plan first and refuses (status
# 1, nothing installed) when the plan would upgrade or remove a package that is installed.
install_pkgs() {
  local need plan changed
  mapfile -t need < <(missing "$@")
  [ ${#need[@]} -eq 0 ] && return 0
  apt_update_once
  plan=$(apt-get -s install -y --no-install-recommends --no-upgrade "${need[@]}" 2>&1) || {
    echo "$plan" | tail -n 5
    echo "== cannot install: ${need[*]}"
    return 1
  }
  # "Inst name [old version] (new ...)" is an upgrade of an installed package; "Remv" a removal.
  changed=$(echo "$plan" | grep -E '^(Inst [^ ]+ \[|Remv )' || true)
  if [ -n "$changed" ]; then
    echo "== not installing ${need[*]}: it would change installed packages:"
    echo "$changed"
    return 1
  fi
  echo "== about to install:"
  echo "$plan" | sed -n 's/^Inst /   /p'
  if [ -n "${ZK_APT_DRY_RUN:-}" ]; then
    echo "== ZK_APT_DRY_RUN set: nothing installed"
    return 0
  fi
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends --no-upgrade "${need[@]}"
}

deps_demo() { install_pkgs "${DEMO_PKGS[@]}"; }

# Sets ARMHF_OK=1 when the armhf packages are present or were installed without touching the
# host; otherwise ARMHF_OK= and the reason is printed.
deps_armhf() {
  ARMHF_OK=
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    if [ -n "${ZK_APT_DRY_RUN:-}" ]; then
      echo "== ZK_APT_DRY_RUN set: would add the armhf architecture; armhf run skipped"
      return 0
    fi
    as_root dpkg --add-architecture armhf
    ZK_APT_UPDATED=
  fi
  local twins=() p v
  for p in "${ARMHF_TWINS[@]}"; do
    v=$(dpkg-query -W -f='${Version}' "$p:$(dpkg --print-architecture)" 2>/dev/null || true)
    [ -n "$v" ] || v=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null | head -n1 || true)
    if [ -z "$v" ]; then
      echo "== armhf run skipped: the host has no $p to match"
      return 0
    fi
    # Already there at the host's version, or available at exactly that version?
    if [ "$(dpkg-query -W -f='${Version}' "$p:armhf" 2>/dev/null || true)" != "$v" ]; then
      apt_update_once
      if ! apt-cache madison "$p:armhf" 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2}' | grep -qxF "$v"; then
        echo "== armhf run skipped: $p:armhf is not available at the host's version $v"
        echo "   (installing another version would upgrade or downgrade the host's $p)"
        return 0
      fi
    fi
    twins+=("$p:armhf=$v")
  done
  if install_pkgs "${twins[@]}" "${ARMHF_PKGS[@]}"; then
    ARMHF_OK=1
    [ -n "${ZK_APT_DRY_RUN:-}" ] && [ -n "$(missing "${twins[@]}" "${ARMHF_PKGS[@]}")" ] && ARMHF_OK=
  else
    echo "== armhf run skipped: its packages cannot be installed without changing the host"
  fi
  return 0
}

deps_test() {
  deps_demo
  install_pkgs "${TEST_PKGS[@]}"
  deps_armhf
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
  grep -v -E '^\[[0-9]+/[0-9]+\] |^ninja: no work to do\.$' "$dir/build.log" || true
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
  deps_demo
  # Only what the two programs need: no tests, no benchmarks (no GoogleTest, no Benchmark).
  configure_build build-demo -DZK_BUILD_TESTS=OFF -DZK_BUILD_BENCH=OFF -DZK_BUILD_EXAMPLES=ON \
    -- demo uart_tcp_bridge
  ./build-demo/examples/demo
  # A serial line bridged to TCP, on a pseudo-terminal of its own.
  ./build-demo/examples/uart_tcp_bridge --demo
}

cmd_test() {
  deps_test
  local failed=()
  # Sanitizer reports make the test fail instead of being printed and forgotten.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

  if configure_build build -DZK_BUILD_TESTS=ON -DZK_BUILD_BENCH=ON; then
    run_ctest build "normal build" || failed+=("normal")
  else
    failed+=("normal (build)")
  fi

  if configure_build build-asan -DZK_SANITIZE=asan; then
    run_ctest build-asan "ASan+UBSan" || failed+=("ASan+UBSan")
  else
    failed+=("ASan+UBSan (build)")
  fi

  if configure_build build-tsan -DZK_SANITIZE=tsan; then
    run_ctest build-tsan "TSan" || failed+=("TSan")
  else
    failed+=("TSan (build)")
  fi

  # LeakSanitizer does not run under qemu and ThreadSanitizer does not exist for 32-bit ARM.
  # The toolchain file passes -Wno-psabi.
  if [ -n "${ARMHF_OK:-}" ]; then
    if configure_build build-armhf -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/armhf-toolchain.cmake"; then
      # Its install.packages test makes the armhf Debian packages and runs a consumer built
      # against them.
      run_ctest build-armhf "armhf under qemu-user" || failed+=("armhf")
    else
      failed+=("armhf (build)")
    fi
  else
    echo "== armhf run skipped (see above)"
  fi

  if [ -x fuzz/run.sh ]; then
    echo "== fuzz"
    fuzz/run.sh "${FUZZ_SECONDS:-60}" || failed+=("fuzz")
  fi

  if [ ${#failed[@]} -eq 0 ]; then
    if [ -n "${ARMHF_OK:-}" ]; then echo "== all checks passed"; else echo "== all checks passed (armhf skipped)"; fi
    return 0
  fi
  local list
  list=$(printf '%s, ' "${failed[@]}")
  echo "== FAILED: ${list%, }"
  return 1
}

case "${1:-}" in
  demo) cmd_demo ;;
  test) cmd_test ;;
  *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac
