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

best() { sort -g | tail -n1; }

declare -A rate top cpu lcpu rss
for direction in download upload; do
  rates=() lrates=() cpus=() lcpus=() rsss=()
  for _ in $(seq "$REPS"); do
    r=$(kov_run "$direction" "$src")
    rates+=("$(calc "$size / $(field wall_s "$r") / 1e6")")
    cpus+=("$(calc "$(field kov_user_s "$r") + $(field kov_sys_s "$r")" 3)")
    rsss+=("$(field kov_maxrss_kib "$r")")
    r=$(lrzsz_run "$direction")
    lrates+=("$(calc "$size / $(field wall_s "$r") / 1e6")")
    # The agent's end is the slave's child (b): rz for a download, sz for an upload.
    lcpus+=("$(calc "$(field b_user_s "$r") + $(field b_sys_s "$r")" 3)")
  done
  rate[kov_$direction]=$(printf '%s\n' "${rates[@]}" | median)
  rate[lrzsz_$direction]=$(printf '%s\n' "${lrates[@]}" | median)
  top[kov_$direction]=$(printf '%s\n' "${rates[@]}" | best)
  top[lrzsz_$direction]=$(printf '%s\n' "${lrates[@]}" | best)
  cpu[$direction]=$(printf '%s\n' "${cpus[@]}" | median)
  lcpu[$direction]=$(printf '%s\n' "${lcpus[@]}" | median)
  rss[$direction]=$(printf '%s\n' "${rsss[@]}" | best)
done

mb=$(calc "$size / 1e6" 6)
echo "throughput: $MIB MiB random file over a pty pair, no line limit, $REPS runs each, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
echo "  (MB = 10^6 bytes; kov: bphost's default offer WS=8 WR=8 BS=16 CM=1, quoting 14 00 D4 00...;"
echo "   lrzsz: sz -b / rz -b, ZMODEM defaults; CPU: the agent's end only, user + system)"
printf '  %-9s %16s %16s %10s %12s %12s %10s %9s\n' direction "kov MB/s" "lrzsz MB/s" "kov/lrzsz" \
  "kov CPU" "lrzsz CPU" "CPU" "kov peak"
printf '  %-9s %16s %16s %10s %12s %12s %10s %9s\n' "" "median (best)" "median (best)" median "s/MB" "s/MB" \
  "kov/lrzsz" "RSS KiB"
for direction in download upload; do
  kc=$(calc "${cpu[$direction]} / $mb" 4)
  lc=$(calc "${lcpu[$direction]} / $mb" 4)
  printf '  %-9s %16s %16s %10s %12s %12s %10s %9s\n' "$direction" \
    "${rate[kov_$direction]} (${top[kov_$direction]})" "${rate[lrzsz_$direction]} (${top[lrzsz_$direction]})" \
    "$(calc "${rate[kov_$direction]} / ${rate[lrzsz_$direction]}" 3)" "$kc" "$lc" \
    "$(awk "BEGIN { if ($lc > 0) printf \"%.1f\", $kc / $lc; else print \"-\" }")" "${rss[$direction]}"
done
