#!/usr/bin/env bash
# The window's ceiling beside kov and lrzsz, in one run, interleaved: for each round and each
# window W (packets in flight), a bare ping-pong over a pty pair (PACKET-byte writes, a two-byte
# answer for each, at most W unanswered, no other work: bench/ping_pong), then a kov download and
# upload of the same size with a send-ahead of W - 1 both ways (bphost offers it; W packets in
# flight), and once per round lrzsz both ways. Every copy is compared byte for byte. Prints the
# medians: the ceiling's MB/s and kov's at each window and direction, kov's ratio to the ceiling,
# kov's CPU per MB, and lrzsz's speed and CPU per MB beside kov's at each window.
#
#   bench/ceiling.sh [MIB]   (default 16; env REPS=3, WINDOWS="1 2 3 8 9", PACKET=2100, BUILD)
source "$(dirname "$0")/lib.sh"

MIB=${1:-16}
REPS=${REPS:-3}
WINDOWS=${WINDOWS:-1 2 3 8 9}
# A data packet of 2048 bytes on the wire: DLE 'B', the digit, 'N', the data, ETX, CRC-16, and
# the bytes the agreed mask quotes (6 codes of 256 for random data).
PACKET=${PACKET:-2100}
PING_PONG=$BUILD/bench/ping_pong
[ -x "$PING_PONG" ] || { echo "missing $PING_PONG: cmake --build --preset bench" >&2; exit 1; }
command -v sz >/dev/null && command -v rz >/dev/null ||
  { echo "sz/rz missing: KOV_BENCH=1 scripts/setup" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

src=$WORK/src.bin
random_file "$src" "$MIB"
size=$(stat -c %s "$src")
mb=$(calc "$size / 1e6" 6)

# ping DIRECTION WINDOW: the sender on the master (download, the host's end) or on the slave
# (upload, the agent's end); prints MB/s.
ping() {
  local out rc=0
  if [ "$1" = download ]; then
    out=$("$PTY_PAIR" --limit-s 300 -- "$PING_PONG" send "$size" "$PACKET" "$2" -- "$PING_PONG" answer "$size" "$PACKET") || rc=$?
  else
    out=$("$PTY_PAIR" --limit-s 300 -- "$PING_PONG" answer "$size" "$PACKET" -- "$PING_PONG" send "$size" "$PACKET" "$2") || rc=$?
  fi
  [ $rc -eq 0 ] || { echo "ping_pong $1 $2 FAILED: $out" >&2; return 1; }
  calc "$size / $(field wall_s "$out") / 1e6"
}

lrzsz() {
  local d=$WORK/lrzsz out rc=0
  rm -rf "$d" && mkdir -p "$d/in"
  if [ "$1" = download ]; then
    out=$(cd "$d/in" && "$PTY_PAIR" --limit-s 300 --stderr "$d/err" -- sz -b -q "$src" -- rz -b -q) || rc=$?
  else
    out=$(cd "$d/in" && "$PTY_PAIR" --limit-s 300 --stderr "$d/err" -- rz -b -q -- sz -b -q "$src") || rc=$?
  fi
  if [ $rc -ne 0 ] || ! cmp -s "$src" "$d/in/src.bin"; then
    echo "lrzsz $1 FAILED (pty_pair exit $rc): $out" >&2
    return 1
  fi
  echo "$out"
}

echo "ceiling: ping-pong ($PACKET-byte writes, 2-byte answers) against kov and lrzsz, $MIB MiB, $REPS rounds, interleaved"
echo "  $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg) at the start; MB = 10^6 bytes; window = packets in flight (kov: send-ahead W-1)"
declare -A v=()
for _ in $(seq "$REPS"); do
  for direction in download upload; do
    r=$(lrzsz "$direction")
    v[lrzsz_rate_$direction]+="$(calc "$size / $(field wall_s "$r") / 1e6") "
    v[lrzsz_cpu_$direction]+="$(calc "($(field b_user_s "$r") + $(field b_sys_s "$r")) / $mb" 5) "
  done
  for w in $WINDOWS; do
    ahead=$((w - 1))
    offer="$ahead,$ahead,16,1,1,0,0x14,0,0xD4,0,0,0,0,0,2,2,1"
    for direction in download upload; do
      v[ping_${w}_$direction]+="$(ping "$direction" "$w") "
      r=$(KOVWINDOW=8 kov_run "$direction" "$src" --params "$offer")
      v[kov_${w}_$direction]+="$(calc "$size / $(field wall_s "$r") / 1e6") "
      v[kcpu_${w}_$direction]+="$(calc "($(field kov_user_s "$r") + $(field kov_sys_s "$r")) / $mb" 5) "
    done
  done
done
echo
printf '  %-9s %6s %12s %9s %10s %9s %10s %10s %9s\n' direction window "ceiling MB/s" "kov MB/s" "kov/ceil" "kov s/MB" "lrzsz MB/s" "kov/lrzsz" "CPU ratio"
for direction in download upload; do
  m() { printf '%s\n' ${v[$1]} | median; }
  lr=$(m "lrzsz_rate_$direction") lc=$(m "lrzsz_cpu_$direction")
  for w in $WINDOWS; do
    pr=$(m "ping_${w}_$direction") kr=$(m "kov_${w}_$direction") kc=$(m "kcpu_${w}_$direction")
    printf '  %-9s %6s %12s %9s %10s %9s %10s %10s %9s\n' "$direction" "$w" "$pr" "$kr" \
      "$(calc "$kr / $pr" 3)" "$kc" "$lr" "$(calc "$kr / $lr" 3)" "$(calc "$kc / $lc" 2)"
  done
done
echo "  load $(cut -d' ' -f1 /proc/loadavg) at the end"
