# shellcheck shell=bash
# Shared by the benchmark scripts: where the programs are, a scratch directory, and one run of
# kov against bphost with kov's own rusage. Sourced, not run.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench}
KOV=$BUILD/src/kov
BPHOST=$BUILD/tools/bphost/bphost
PTY_PAIR=$BUILD/bench/pty_pair
CHILD_USAGE=$BUILD/bench/child_usage
for p in "$KOV" "$BPHOST" "$PTY_PAIR" "$CHILD_USAGE"; do
  [ -x "$p" ] || { echo "missing $p: cmake --preset bench && cmake --build --preset bench" >&2; exit 1; }
done

WORK=${WORK:-$(mktemp -d /tmp/kov-bench.XXXXXX)}
mkdir -p "$WORK"
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$WORK"' EXIT

now_s() { date +%s.%N; }

# random_file PATH MIB: a file of random bytes (the same bytes for every transfer of one run).
random_file() { head -c $(($2 * 1048576)) /dev/urandom >"$1"; }

# field NAME LINE: the value of NAME=VALUE in a line of key=value fields.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p" | head -n1; }

# calc EXPRESSION: floating-point arithmetic.
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }

# kov_run DIRECTION FILE [BPHOST OPTIONS...]: moves FILE through kov (download: bphost sends it,
# kov saves it; upload: kov sends it, bphost saves it) and compares the copy byte for byte.
# Prints key=value fields: wall_s (bphost's whole run), kov's exit, user_s, sys_s, maxrss_kib,
# bphost's with kov's (hostall_*), and the host's line bytes (host_bytes, from the wire log) when
# WIRE=1.
kov_run() {
  local direction=$1 file=$2
  shift 2
  local d=$WORK/run.$$
  rm -rf "$d" && mkdir -p "$d/agent"
  local size
  size=$(stat -c %s "$file")
  local -a host=(--max-s "${MAX_S:-900}" --agent-output "$d/console.txt")
  [ "${WIRE:-0}" = 1 ] && host+=(--wire-log "$d/wire.log")
  if [ "$direction" = download ]; then
    host+=(--download "$file:DATA.BIN")
  else
    ln -s "$file" "$d/agent/DATA.BIN"
    host+=(--upload "DATA.BIN:$file" --save "$d/got")
  fi
  local t0 t1 rc=0
  t0=$(now_s)
  # bphost's own rusage holds kov's too (its reaped descendants): the host's share is the rest.
  "$CHILD_USAGE" "$d/hostusage" -- "$BPHOST" "${host[@]}" "$@" -- "$CHILD_USAGE" "$d/usage" -- "$KOV" -b -d "$d/agent" >"$d/host.txt" 2>&1 || rc=$?
  t1=$(now_s)
  local copy=$d/agent/DATA.BIN
  [ "$direction" = upload ] && copy=$d/got
  if [ $rc -ne 0 ] || ! cmp -s "$file" "$copy"; then
    echo "kov $direction of $size bytes FAILED (bphost exit $rc); see $d" >&2
    KEEP=1
    trap - EXIT
    return 1
  fi
  local usage agreed host_bytes=0
  usage=$(sed 's/\([a-z_]*\)=/kov_\1=/g' "$d/usage")
  usage="$usage $(sed 's/\([a-z_]*\)=/hostall_\1=/g' "$d/hostusage")"
  agreed=$(grep -m1 'agreed' "$d/host.txt" | sed 's/.*them) //; s/ Q=\([0-9a-f ]*\) DR/ Q=\1DR/; s/Q=\([0-9a-f]*\) \([0-9a-f]*\) \([0-9a-f]*\) \([0-9a-f]*\) \([0-9a-f]*\) \([0-9a-f]*\) \([0-9a-f]*\) \([0-9a-f]*\)/Q=\1\2\3\4\5\6\7\8 /')
  [ "${WIRE:-0}" = 1 ] && host_bytes=$(awk '/^H/ { n += NF - 1 } END { print n + 0 }' "$d/wire.log")
  echo "size=$size wall_s=$(calc "$t1 - $t0" 3) $usage host_bytes=$host_bytes $agreed"
  # bphost's report of the last run, for a script that reads more of it.
  cp "$d/host.txt" "$WORK/last_host.txt"
  rm -rf "$d"
}
