#!/usr/bin/env bash
# run_example.sh <case> <examples bin dir> <source dir>: runs one example program the way a user
# would and checks its result. ZK_EMULATOR (e.g. "qemu-arm -L /") prefixes every program. The
# cases doc_<name> run the programs of the guides (tests/docs/CMakeLists.txt) and check what the
# guide says they print.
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
# run_doc [args...]: runs the guide's program $case_; standard output to out.log, standard error
# to err.log. Fails unless it exits with 0.
run_doc() {
  $emu "$bin/$case_" "$@" >"$work/out.log" 2>"$work/err.log" || fail "$case_ $* exited with $?"
}
# expect <out|err> <regex> [more regexes]: every regex matches a line of that stream.
expect() {
  local stream=$1 name=output re
  [ "$stream" = err ] && name=error
  shift
  for re in "$@"; do
    grep -q -E -- "$re" "$work/$stream.log" || fail "no line /$re/ on standard $name"
  done
}

# pick_port: a random port below the range the system takes ports from by itself (bind to port 0,
# the local port of a connect), so that no socket of the tests running beside takes it while a
# server is away, and a client reconnecting to it meanwhile cannot come out of it and reach itself.
pick_port() {
  local low=32768 high=60999
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null
  if ((low > 11024)); then
    echo $((10000 + RANDOM % (low - 10000)))
  elif ((high < 64511)); then
    echo $((high + 1 + RANDOM % (65535 - high)))
  else
    echo $((20000 + RANDOM % 20000))
  fi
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
      [ -n "${fixed_port:-}" ] && sleep 0.5 || port=$(pick_port)
    done
    return 1
  }
  port=$(pick_port)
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
doc_readme)
  run_doc
  expect err ' INFO  T\[[^]]*\] +\[[0-9]+\] starting, build [0-9]{14}  main ' \
    ' ERROR T\[[^]]*\] +\[[0-9]+\] open failed: -1  main '
  ;;
doc_executors)
  run_doc
  expect err 'WARN  T\[app\] +\[[0-9]+\] Threadname: app, ThreadId: [0-9]+ started ' 'posted call with 42 ' \
    'ERROR T\[app\] +\[[0-9]+\] timerId [0-9]+ not found  TimerHandler ' 'Threadname: app, ThreadId: [0-9]+ edned '
  ;;
doc_logging)
  run_doc
  expect out '^\[store\] main:15 open failed: no such device$'
  expect err ' ERROR T\[[^]]*\] +\[[0-9]+\] open failed: no such device  main \(15\)$' '^async zk_log:FD:'
  ! grep -q 'not shown' "$work/err.log" || fail "a DEBUG line passed the INFO filter"
  ;;
doc_devices)
  # 5555 may be taken on this machine: a random port, another one when that is taken too.
  ran=
  for _ in 1 2 3 4 5; do
    port=$(pick_port)
    if $emu "$bin/$case_" "$port" >"$work/out.log" 2>"$work/err.log"; then
      ran=1
      break
    fi
    grep -q 'listen .*Address already in use' "$work/err.log" || fail "$case_ $port exited with an error"
  done
  [ -n "$ran" ] || fail "$case_: five ports in use"
  expect err 'NOTICET\[net\] +\[[0-9]+\] 2[0-9a-f]{6} accepted 3[0-9a-f]{6} ' 'client got welcome'
  ;;
doc_packet_channels)
  run_doc
  expect err 'NOTICET\[pkt\] +\[[0-9]+\] got re: ping ' 'nng_aio_result 20 Operation canceled'
  ;;
doc_event_services)
  $emu "$bin/$case_" "$work/watched" >"$work/out.log" 2>"$work/err.log" &
  watcher=$!
  pids+=("$watcher")
  wait_for "$work/out.log" '^watching ' 20 || fail "the watch was not set up"
  echo one >"$work/watched/file.txt"
  rm "$work/watched/file.txt"
  wait "$watcher" || fail "$case_ exited with $?"
  expect out '^file.txt: n \(0x100\)$' '^file.txt: w \(0x8\)$' '^file.txt: d \(0x200\)$'
  ;;
doc_event_services_2)
  run_doc
  expect out '^data on [0-9]+$' '^quiet for 2 s$'
  ;;
doc_media)
  # The guide's program against the stream properties the h26x_info example is checked with.
  cd "$src/tests/media/data" || exit 1
  while IFS= read -r line; do
    file=${line%%:*}
    want=$(sed -E 's/^[^:]*: (H\.26[45]) .* coded ([0-9x]+) display ([0-9x]+) fps ([0-9.]+)$/\1 \3 (coded \2) \4 fps/' <<<"$line")
    run_doc "$file"
    [ "$(cat "$work/out.log")" = "$want" ] || fail "$file: '$(cat "$work/out.log")', expected '$want'"
  done <"$src/tests/examples/h26x_info.expected"
  $emu "$bin/$case_" README.md >"$work/out.log" 2>"$work/err.log" && fail "$case_ README.md exited with 0"
  expect out '^no SPS$'
  ;;
doc_*)
  # A guide's program without a case of its own: it runs without arguments and ends well.
  run_doc
  ;;
*)
  echo "unknown case $case_"
  exit 2
  ;;
esac
echo "example $case_ ok"
