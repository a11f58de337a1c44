#!/usr/bin/env bash
# Throughput over a pty pair with no line limit: one random file moved as a kov download and a
# kov upload (against bphost), and by lrzsz (sz on one end of a pty pair, rz on the other) in
# both directions; every copy is compared byte for byte. Each figure is the median of REPS runs.
# Also kov's own CPU seconds per MB for both directions.
#
#   bench/throughput.sh [MIB]        (default 16; env REPS=3, BUILD=build/bench)
source "$(dirname "$0")/lib.sh"

MIB=${1:-16}
REPS=${REPS:-3}
command -v sz >/dev/null && command -v rz >/dev/null ||
  { echo "sz/rz missing: KOV_BENCH=1 scripts/setup" >&2; exit 1; }

src=$WORK/src.bin
random_file "$src" "$MIB"
size=$(stat -c %s "$src")

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# lrzsz_run DIRECTION: "download" runs sz on the master (the host's end) and rz on the raw slave
# (the agent's end); "upload" swaps them.
lrzsz_run() {
  local d=$WORK/lrzsz
  rm -rf "$d" && mkdir -p "$d/in"
  local -a send=(sz -b -q "$src") receive=(rz -b -q)
  local out rc=0
  if [ "$1" = download ]; then
    out=$(cd "$d/in" && "$PTY_PAIR" --limit-s 300 --stderr "$d/err" -- "${send[@]}" -- "${receive[@]}") || rc=$?
  else
    out=$(cd "$d/in" && "$PTY_PAIR" --limit-s 300 --stderr "$d/err" -- "${receive[@]}" -- "${send[@]}") || rc=$?
  fi
  if [ $rc -ne 0 ] || ! cmp -s "$src" "$d/in/src.bin"; then
    echo "lrzsz $1 FAILED (pty_pair exit $rc): $out" >&2
    cat "$d/err" >&2
    return 1
  fi
  echo "$out"
}

declare -A rate cpu rss
for direction in download upload; do
  walls=() cpus=() rsss=() lwalls=()
  for _ in $(seq "$REPS"); do
    r=$(kov_run "$direction" "$src")
    walls+=("$(field wall_s "$r")")
    cpus+=("$(calc "$(field kov_user_s "$r") + $(field kov_sys_s "$r")" 3)")
    rsss+=("$(field kov_maxrss_kib "$r")")
    r=$(lrzsz_run "$direction")
    lwalls+=("$(field wall_s "$r")")
  done
  w=$(printf '%s\n' "${walls[@]}" | median)
  lw=$(printf '%s\n' "${lwalls[@]}" | median)
  rate[kov_$direction]=$(calc "$size / $w / 1e6")
  rate[lrzsz_$direction]=$(calc "$size / $lw / 1e6")
  cpu[$direction]=$(printf '%s\n' "${cpus[@]}" | median)
  rss[$direction]=$(printf '%s\n' "${rsss[@]}" | sort -g | tail -n1)
done

echo "throughput: $MIB MiB random file over a pty pair, no line limit, median of $REPS runs, $(nproc) cores"
echo "  (MB = 10^6 bytes; kov: bphost's default offer WS=2 WR=2 BS=16 CM=1, quoting 14 00 D4 00...;"
echo "   lrzsz: sz -b / rz -b, ZMODEM defaults)"
printf '  %-9s %12s %12s %10s %16s %14s\n' direction "kov MB/s" "lrzsz MB/s" kov/lrzsz "kov CPU s/MB" "kov peak RSS"
for direction in download upload; do
  printf '  %-9s %12s %12s %10s %16s %11s KiB\n' "$direction" "${rate[kov_$direction]}" "${rate[lrzsz_$direction]}" \
    "$(calc "${rate[kov_$direction]} / ${rate[lrzsz_$direction]}" 3)" \
    "$(calc "${cpu[$direction]} / ($size / 1e6)" 4)" "${rss[$direction]}"
done
