#!/usr/bin/env bash
# kov against lrzsz and cat over a direct pty pair, interleaved in one run: for each size, REPS
# rounds of kov download, sz -> rz, cat master -> slave, kov upload, rz <- sz, cat slave ->
# master, each copy compared byte for byte. Prints the medians, kov's ratios to lrzsz (MB/s and
# CPU per MB of the agent's end), kov's and bphost's CPU per MB, and the ceiling that cat shows.
# Then callgrind's instructions per file byte for a kov download and upload (CALLGRIND_MIB).
#
#   bench/compare.sh [MIB...]     (default 16 64; env REPS=3, CALLGRIND_MIB=4 (0: none), BUILD)
source "$(dirname "$0")/lib.sh"

sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(16 64)
REPS=${REPS:-3}
CALLGRIND_MIB=${CALLGRIND_MIB:-4}
command -v sz >/dev/null && command -v rz >/dev/null ||
  { echo "sz/rz missing: KOV_BENCH=1 scripts/setup" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# pair_run NAME FILE -- A... -- B...: A on the master, B on the raw slave, in $WORK/pair (the
# copy lands in $WORK/pair/in/src.bin); prints pty_pair's fields.
pair_run() {
  local name=$1 file=$2
  shift 2
  local d=$WORK/pair out rc=0
  rm -rf "$d" && mkdir -p "$d/in"
  out=$(cd "$d/in" && "$PTY_PAIR" --limit-s 600 --stderr "$d/err" "$@") || rc=$?
  if [ $rc -ne 0 ] || ! cmp -s "$file" "$d/in/src.bin"; then
    echo "$name FAILED (pty_pair exit $rc): $out" >&2
    cat "$d/err" >&2
    return 1
  fi
  echo "$out"
}

echo "compare: kov <-> bphost, sz <-> rz and cat over a pty pair, no line limit, interleaved, $REPS rounds"
echo "  $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg); MB = 10^6 bytes; CPU = user + system"
echo "  kov: bphost's default offer (WS 8, WR 8, BS 16, CRC-16); lrzsz: sz -b / rz -b;"
echo "  the agent's end (kov, rz for a download, sz for an upload) is the slave"
for mib in "${sizes[@]}"; do
  src=$WORK/src.bin
  random_file "$src" "$mib"
  size=$(stat -c %s "$src")
  mb=$(calc "$size / 1e6" 6)
  declare -A v=()
  for _ in $(seq "$REPS"); do
    for direction in download upload; do
      r=$(kov_run "$direction" "$src")
      kcpu=$(calc "$(field kov_user_s "$r") + $(field kov_sys_s "$r")" 4)
      hcpu=$(calc "$(field hostall_user_s "$r") + $(field hostall_sys_s "$r") - $kcpu" 4)
      v[kov_rate_$direction]+="$(calc "$size / $(field wall_s "$r") / 1e6") "
      v[kov_cpu_$direction]+="$(calc "$kcpu / $mb" 5) "
      v[host_cpu_$direction]+="$(calc "$hcpu / $mb" 5) "
      if [ "$direction" = download ]; then
        r=$(pair_run lrzsz "$src" -- sz -b -q "$src" -- rz -b -q)
        # The master stays open until the slave has read all: a master that closes drops it.
        c=$(pair_run cat "$src" -- sh -c 'cat "$1"; read -r _ || true' cat "$src" -- sh -c "head -c $size >src.bin")
      else
        r=$(pair_run lrzsz "$src" -- rz -b -q -- sz -b -q "$src")
        c=$(pair_run cat "$src" -- sh -c "head -c $size >src.bin" -- sh -c 'cat "$1"; read -r _ || true' cat "$src")
      fi
      v[lrzsz_rate_$direction]+="$(calc "$size / $(field wall_s "$r") / 1e6") "
      v[lrzsz_cpu_$direction]+="$(calc "($(field b_user_s "$r") + $(field b_sys_s "$r")) / $mb" 5) "
      v[cat_rate_$direction]+="$(calc "$size / $(field wall_s "$c") / 1e6") "
    done
  done
  echo
  echo "  $mib MiB"
  printf '  %-9s %9s %9s %9s %9s %10s %10s %9s %10s %9s\n' direction "kov MB/s" "lrzsz" "cat" "kov/lrzsz" \
    "kov s/MB" "lrzsz s/MB" "CPU ratio" "bphost s/MB" "bph/kov"
  for direction in download upload; do
    m() { printf '%s\n' ${v[$1_$direction]} | median; }
    kr=$(m kov_rate) lr=$(m lrzsz_rate) cr=$(m cat_rate) kc=$(m kov_cpu) lc=$(m lrzsz_cpu) hc=$(m host_cpu)
    printf '  %-9s %9s %9s %9s %9s %10s %10s %9s %10s %9s\n' "$direction" "$kr" "$lr" "$cr" \
      "$(calc "$kr / $lr" 3)" "$kc" "$lc" "$(calc "$kc / $lc" 2)" "$hc" "$(calc "$hc / $kc" 2)"
  done
  rm -f "$src"
done

[ "$CALLGRIND_MIB" = 0 ] && exit 0
command -v valgrind >/dev/null || { echo "valgrind missing: no instruction counts" >&2; exit 0; }
echo
src=$WORK/cg.bin
random_file "$src" "$CALLGRIND_MIB"
size=$(stat -c %s "$src")
for direction in download upload; do
  d=$WORK/cg.$direction
  rm -rf "$d" && mkdir -p "$d/agent"
  if [ "$direction" = download ]; then
    host=(--download "$src:DATA.BIN")
  else
    ln -s "$src" "$d/agent/DATA.BIN"
    host=(--upload "DATA.BIN:$src" --save "$d/got")
  fi
  "$BPHOST" --max-s 900 --timeout-s 60 "${host[@]}" -- valgrind --tool=callgrind \
    --callgrind-out-file="$d/cg.out" "$KOV" -b -d "$d/agent" >"$d/host.txt" 2>&1 ||
    { echo "callgrind $direction FAILED; see $d" >&2; KEEP=1; trap - EXIT; exit 1; }
  ir=$(grep -m1 '^summary:' "$d/cg.out" | awk '{ print $2 }')
  echo "callgrind: kov $direction of $CALLGRIND_MIB MiB, $ir instructions, $(calc "$ir / $size" 1) per file byte"
done
