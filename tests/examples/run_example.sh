#!/usr/bin/env bash
# run_example.sh <case> <examples bin dir> <source dir>: runs one example program the way a user
# would and checks its result. ZK_EMULATOR (e.g. "qemu-arm -L /") prefixes every program.
set -uo pipefail
case_=$1 bin=$2 src=$3
emu=${ZK_EMULATOR:-}
# Only read by a ThreadSanitizer build: races inside libnng itself are not ours to report.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$src/tests/examples/tsan_nng.supp"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }
# wait_for <file> <regex> <seconds>
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q -E "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

case $case_ in
tcp_echo)
  # start_server <log>: a server on $port; another port when that one is taken.
  start_server() {
    local attempt
    for attempt in 1 2 3 4 5; do
      $emu "$bin/tcp_echo" server "$port" --seconds 60 >"$1" 2>&1 &
      server=$!
      pids+=("$server")
      if wait_for "$1" '^listening on' 10; then return 0; fi
      kill -KILL "$server" 2>/dev/null; wait "$server" 2>/dev/null
      [ -n "${fixed_port:-}" ] && sleep 0.5 || port=$((20000 + RANDOM % 20000))
    done
    return 1
  }
  port=$((20000 + RANDOM % 20000))
  start_server "$work/server1.log" || fail "server does not listen"
  fixed_port=1
  $emu "$bin/tcp_echo" client "$port" --count 12 --interval 100 --seconds 60 >"$work/client.log" 2>&1 &
  client=$!
  pids+=("$client")
  wait_for "$work/client.log" '^echo: msg 3$' 20 || fail "no echoes from the first server"
  # The server goes away and comes back on the same port; the client reconnects by itself.
  kill -TERM "$server"
  wait "$server" || fail "server did not stop cleanly on SIGTERM"
  grep -q '^server stopped' "$work/server1.log" || fail "server did not report its stop"
  start_server "$work/server2.log" || fail "restarted server does not listen"
  wait "$client" || fail "client did not finish"
  grep -q '^done: 12 of 12 echoed' "$work/client.log" || fail "client result"
  grep -q '^connected (2)' "$work/client.log" || fail "client did not reconnect"
  kill -TERM "$server"
  wait "$server" || fail "second server did not stop cleanly"
  ;;
telemetry)
  $emu "$bin/telemetry" --samples 10 --seconds 60 --dir "$work" >"$work/telemetry.log" 2>&1 || fail "telemetry"
  grep -q '^done: ' "$work/telemetry.log" || fail "no result line"
  ;;
dir_watch)
  mkdir "$work/dir"
  $emu "$bin/dir_watch" "$work/dir" --seconds 60 --until-deleted >"$work/dir_watch.log" 2>&1 &
  watcher=$!
  pids+=("$watcher")
  wait_for "$work/dir_watch.log" '^watching' 20 || fail "watcher did not start"
  echo one >"$work/dir/file.txt"
  echo two >>"$work/dir/file.txt"
  rm "$work/dir/file.txt"
  wait "$watcher" || fail "dir_watch"
  for what in created modified deleted; do
    grep -q "^$what file.txt " "$work/dir_watch.log" || fail "no '$what file.txt' line"
  done
  ;;
h26x_info)
  cd "$src/tests/media/data" || exit 1
  # shellcheck disable=SC2046
  $emu "$bin/h26x_info" $(LC_ALL=C ls *.264 *.265) >"$work/h26x_info.log" 2>&1 || fail "h26x_info"
  grep -v -E '^(async |zk_log)' "$work/h26x_info.log" >"$work/h26x_info.out"
  diff -u "$src/tests/examples/h26x_info.expected" "$work/h26x_info.out" || fail "unexpected stream properties"
  ;;
demo)
  $emu "$bin/demo" >"$work/demo.log" 2>&1 || fail "demo"
  ;;
uart_tcp_bridge)
  $emu "$bin/uart_tcp_bridge" --demo >"$work/bridge.log" 2>&1 || fail "uart_tcp_bridge --demo"
  ;;
*)
  echo "unknown case $case_"
  exit 2
  ;;
esac
echo "example $case_ ok"
