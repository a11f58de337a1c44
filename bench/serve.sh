#!/usr/bin/env bash
# Many callers at once: `kovhost serve --listen telnet:` on the loopback, and CALLERS copies of kov
# that each download a different file of SIZE bytes through modem_relay, a WiFi modem's stand-in
# (the agent's serial line paced to PACE bytes per second, telnet to the host; it types `D NAME`
# at the session's prompt). Three rounds, a fresh server each: CALLERS paced, CALLERS unpaced,
# one unpaced. Every file is compared byte for byte. Reported for the paced round: each
# transfer's ideal time over its time (kov's whole run, connection and menu included; the ideal
# is the file's bytes at the frame's limit for the agreed block size, check and quoting, as
# bench/line_efficiency.sh computes it, at PACE), the least and the median; the server's CPU in
# all (its rusage with every caller's process it reaped) over the round's wall time, in cores;
# the largest peak RSS of the server's processes (the parent's and each caller's); kov's largest.
# For the unpaced rounds: the aggregate MB/s (all bytes over the round's wall time) and one
# caller's alone.
#
#   bench/serve.sh            CALLERS=100 SIZE=1048576 PACE=11520 PROMPT='> '
source "$(dirname "$0")/lib.sh"

KOVHOST=$BUILD/bin/kovhost
RELAY=$BUILD/bench/modem_relay
for p in "$KOVHOST" "$RELAY"; do
  [ -x "$p" ] || { echo "missing $p: cmake --preset bench && cmake --build --preset bench" >&2; exit 1; }
done
CALLERS=${CALLERS:-100}
SIZE=${SIZE:-1048576}
PACE=${PACE:-11520}
PROMPT=${PROMPT:-> }
# A bound on each round (a paced 1 MB file takes about 94 s).
LIMIT_S=${LIMIT_S:-$((SIZE / PACE * 3 + 60))}

area=$WORK/area
mkdir -p "$area"
for i in $(seq 1 "$CALLERS"); do
  name=$(printf 'F%03d.BIN' "$i")
  head -c "$SIZE" /dev/urandom >"$area/$name"
  echo "D $name"
done >"$WORK/commands"

# wait_for FILE PATTERN: bounded wait for a line of FILE to match; prints the match.
wait_for() {
  local i
  for i in $(seq 1 200); do
    if grep -m1 -o "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

# quoted_codes Q1..Q8 (decimal): how many codes the agreed mask quotes.
quoted_codes() {
  local n=0 byte
  for byte in "$@"; do
    while [ "$byte" -ne 0 ]; do
      n=$((n + (byte & 1)))
      byte=$((byte >> 1))
    done
  done
  echo $n
}

# round NAME CALLERS PACE: one server, CALLERS agents at once; prints key=value fields.
round() {
  local name=$1 callers=$2 pace=$3
  local d=$WORK/$name
  rm -rf "$d" && mkdir -p "$d"
  "$CHILD_USAGE" "$d/server.usage" -- "$KOVHOST" serve --listen telnet:127.0.0.1:0 \
    --max-callers "$callers" "$area" 2>"$d/server.log" &
  local server=$!
  local port
  port=$(wait_for "$d/server.log" '127\.0\.0\.1:[0-9]*' | sed 's/.*://')
  "$RELAY" --port-file "$d/relay.port" --host "$port" --commands "$WORK/commands" \
    --pace "$pace" --prompt "$PROMPT" 2>"$d/relay.log" &
  local relay=$!
  wait_for "$d/relay.port" '^[0-9]*' >/dev/null
  local relay_port
  relay_port=$(cat "$d/relay.port")
  local t0 t1 i
  local -a agents=()
  t0=$(now_s)
  for i in $(seq 1 "$callers"); do
    mkdir -p "$d/c$i"
    KOVLINE=tcp:127.0.0.1:$relay_port KOVWAIT=60 timeout "$LIMIT_S" \
      "$CHILD_USAGE" "$d/c$i/usage" -- "$KOV" -v -b -d "$d/c$i" >"$d/c$i/kov.log" 2>&1 &
    agents+=($!)
  done
  local failed=0
  for i in "${!agents[@]}"; do wait "${agents[$i]}" || failed=$((failed + 1)); done
  t1=$(now_s)
  kill "$relay" 2>/dev/null || true
  wait "$relay" 2>/dev/null || true
  # The listening parent's own peak, apart from its sessions' (child_usage's figure is the
  # largest of them all).
  local parent_rss
  parent_rss=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$(pgrep -P "$server" | head -n1)/status")
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  # Every file whole, in the order the relay typed the commands (the k-th agent to connect got
  # the k-th file): whichever file an agent got, it must equal the area's.
  local whole=0 f
  for i in $(seq 1 "$callers"); do
    f=$(find "$d/c$i" -name 'F*.BIN' -printf '%f\n' | head -n1)
    if [ -n "$f" ] && cmp -s "$area/$f" "$d/c$i/$f"; then whole=$((whole + 1)); fi
  done
  if [ "$failed" -ne 0 ] || [ "$whole" -ne "$callers" ]; then
    echo "$name: $whole of $callers files whole, $failed agents failed; see $d" >&2
    KEEP=1
    trap - EXIT
    return 1
  fi
  # The agreed values from the first agent's -v: BS, CM and the eight quoting masks.
  local ours bs cm q
  ours=$(tr '\r' '\n' <"$d/c1/kov.log" | grep -A1 '^our *:' | tr -d ' ')
  bs=$(sed -n 's/.*BS=\([0-9]*\).*/\1/p' <<<"$ours" | head -n1)
  cm=$(sed -n 's/.*CM=\([0-9]*\).*/\1/p' <<<"$ours" | head -n1)
  # shellcheck disable=SC2046
  q=$(quoted_codes $(sed -n 's/^Q1=//p' <<<"$ours" | tr ',' '\n' | sed 's/^Q[0-9]=//'))
  local walls rss server_rss server_cpu
  walls=$(for i in $(seq 1 "$callers"); do field wall_s "$(cat "$d/c$i/usage")"; done)
  rss=$(for i in $(seq 1 "$callers"); do field maxrss_kib "$(cat "$d/c$i/usage")"; done | sort -n | tail -n1)
  server_rss=$(field maxrss_kib "$(cat "$d/server.usage")")
  server_cpu=$(calc "$(field user_s "$(cat "$d/server.usage")") + $(field sys_s "$(cat "$d/server.usage")")" 3)
  echo "wall_s=$(calc "$t1 - $t0" 3) bs=$bs cm=$cm q=$q server_cpu_s=$server_cpu" \
    "server_rss_kib=$server_rss parent_rss_kib=$parent_rss kov_rss_kib=$rss walls=$(tr '\n' ',' <<<"$walls")"
}

echo "serve: $CALLERS callers at once, each a different file of $SIZE bytes, over telnet on the loopback ($(nproc) cores)"
r=$(round paced "$CALLERS" "$PACE")
block=$(($(field bs "$r") * 128))
[ $block -gt 2048 ] && block=2048
case $(field cm "$r") in 0) checks=1 tail=0 ;; 1) checks=2 tail=0 ;; 2) checks=2 tail=1 ;; *) checks=4 tail=1 ;; esac
q=$(field q "$r")
limit=$(calc "$block / (5 + ($block + $checks) * (1 + $q / 256) + $tail)" 5)
ideal=$(calc "$SIZE / $limit / $PACE" 3)
ratios=$(tr ',' '\n' <<<"$(field walls "$r")" | sed '/^$/d' | awk -v ideal="$ideal" '{ printf "%.4f\n", ideal / $1 }' | sort -n)
least=$(head -n1 <<<"$ratios")
median=$(awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }' <<<"$ratios")
below=$(awk '$1 < 0.99' <<<"$ratios" | wc -l)
cores=$(calc "$(field server_cpu_s "$r") / $(field wall_s "$r")" 3)
echo "  paced at $PACE bytes/s: B=$block CM=$(field cm "$r") q=$q, limit $limit, ideal $ideal s per file"
echo "    ideal ÷ time: least $least, median $median, $below of $CALLERS below 0.99"
echo "    server CPU $(field server_cpu_s "$r") s in $(field wall_s "$r") s: $cores cores"
echo "    peak RSS KiB: server's processes (largest) $(field server_rss_kib "$r"), its listening parent $(field parent_rss_kib "$r"), kov (largest) $(field kov_rss_kib "$r")"
r=$(round unpaced "$CALLERS" 0)
aggregate=$(calc "$CALLERS * $SIZE / 1000000 / $(field wall_s "$r")" 2)
one=$(round alone 1 0)
alone=$(calc "$SIZE / 1000000 / $(field wall_s "$one")" 2)
echo "  unpaced: $CALLERS callers $aggregate MB/s in all ($(field wall_s "$r") s), one caller alone $alone MB/s ($(field wall_s "$one") s)"
echo "    server CPU $(field server_cpu_s "$r") s; peak RSS KiB: server's processes $(field server_rss_kib "$r"), its parent $(field parent_rss_kib "$r"), kov $(field kov_rss_kib "$r")"
