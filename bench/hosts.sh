#!/usr/bin/env bash
# The two hosts side by side on the same transfers, in one run: a random file moved as a kov
# download and a kov upload against bphost (over its pty pair) and against kovhost (kovhost on a
# pty's master as its standard input and output, kov on the raw slave, as a BBS runs it), both
# hosts making the same offer (bphost's: WS 2, WR 2, BS 16, CRC-16, quoting 14 00 D4 00 ...).
# Every copy is compared byte for byte. Reports the medians of REPS runs: CPU seconds per MB
# (user + system) of kov and of each host, kovhost's against kov's, and the peak RSS of kov and
# of kovhost (and bphost's, which its rusage holds with kov's: the larger of the two) for each
# size, which must not grow with the file.
#
#   bench/hosts.sh [MIB...]        (default 16 64; env REPS=3, BUILD=build/bench)
source "$(dirname "$0")/lib.sh"

KOVHOST=$BUILD/bin/kovhost
[ -x "$KOVHOST" ] || { echo "missing $KOVHOST: cmake --build --preset bench" >&2; exit 1; }
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(16 64)
REPS=${REPS:-3}
OFFER=2,2,16,1,1,0,0x14,0,0xD4,0,0,0,0,0,2,2,1

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
best() { sort -g | tail -n1; }

# kovhost_run DIRECTION FILE: kovhost on the master, kov on the slave; pty_pair's fields, a_ for
# kovhost and b_ for kov.
kovhost_run() {
  local direction=$1 file=$2
  local d=$WORK/kh.$$
  rm -rf "$d" && mkdir -p "$d/agent" "$d/inbox"
  local out rc=0 copy
  if [ "$direction" = download ]; then
    out=$(cd "$d" && "$PTY_PAIR" --limit-s "${MAX_S:-900}" --stderr "$d/err" -- \
      "$KOVHOST" send --params "$OFFER" "$file" -- "$KOV" -t -d "$d/agent") || rc=$?
    copy=$d/agent/$(ls "$d/agent")
  else
    ln -s "$file" "$d/agent/DATA.BIN"
    out=$(cd "$d/agent" && "$PTY_PAIR" --limit-s "${MAX_S:-900}" --stderr "$d/err" -- \
      "$KOVHOST" receive --params "$OFFER" "$d/inbox" DATA.BIN -- "$KOV" -t -b) || rc=$?
    copy=$d/inbox/DATA.BIN
  fi
  if [ $rc -ne 0 ] || ! cmp -s "$file" "$copy"; then
    echo "kovhost $direction FAILED (pty_pair exit $rc): $out" >&2
    cat "$d/err" >&2
    KEEP=1
    trap - EXIT
    return 1
  fi
  rm -rf "$d"
  echo "$out"
}

echo "hosts: kov against bphost and against kovhost, the same offer, over a pty pair, $REPS runs each, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
echo "  (MB = 10^6 bytes; CPU: user + system seconds per MB, medians; RSS: peak KiB, the largest of the runs)"
printf '  %5s %-9s %10s %10s %10s %10s %9s %9s %11s %11s\n' MiB direction "kov CPU" "bphost" \
  "kov CPU" "kovhost" "kovhost/" "kov RSS" "bphost RSS" "kovhost RSS"
printf '  %5s %-9s %10s %10s %10s %10s %9s %9s %11s %11s\n' "" "" "(bphost)" "CPU" "(kovhost)" "CPU" \
  "kov CPU" "" "(max w/kov)" ""
for mib in "${sizes[@]}"; do
  src=$WORK/hosts.bin
  random_file "$src" "$mib"
  mb=$(calc "$(stat -c %s "$src") / 1e6" 6)
  for direction in download upload; do
    kb=() bb=() kk=() hh=() krss=() brss=() hrss=()
    for _ in $(seq "$REPS"); do
      r=$(kov_run "$direction" "$src")
      k=$(calc "$(field kov_user_s "$r") + $(field kov_sys_s "$r")" 4)
      all=$(calc "$(field hostall_user_s "$r") + $(field hostall_sys_s "$r")" 4)
      kb+=("$(calc "$k / $mb" 5)")
      bb+=("$(calc "($all - $k) / $mb" 5)")
      krss+=("$(field kov_maxrss_kib "$r")")
      brss+=("$(field hostall_maxrss_kib "$r")")
      r=$(kovhost_run "$direction" "$src")
      kk+=("$(calc "($(field b_user_s "$r") + $(field b_sys_s "$r")) / $mb" 5)")
      hh+=("$(calc "($(field a_user_s "$r") + $(field a_sys_s "$r")) / $mb" 5)")
      krss+=("$(field b_maxrss_kib "$r")")
      hrss+=("$(field a_maxrss_kib "$r")")
    done
    kbm=$(printf '%s\n' "${kb[@]}" | median)
    kkm=$(printf '%s\n' "${kk[@]}" | median)
    hhm=$(printf '%s\n' "${hh[@]}" | median)
    printf '  %5s %-9s %10s %10s %10s %10s %9s %9s %11s %11s\n' "$mib" "$direction" "$kbm" \
      "$(printf '%s\n' "${bb[@]}" | median)" "$kkm" "$hhm" \
      "$(awk "BEGIN { if ($kkm > 0) printf \"%.2f\", $hhm / $kkm; else print \"-\" }")" \
      "$(printf '%s\n' "${krss[@]}" | best)" "$(printf '%s\n' "${brss[@]}" | best)" \
      "$(printf '%s\n' "${hrss[@]}" | best)"
  done
  rm -f "$src"
done
