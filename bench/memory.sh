#!/usr/bin/env bash
# Peak RSS of kov for large files: a download and an upload of each size (MiB), from kov's own
# rusage. One PacketBuffer serves every packet, so the figure should not grow with the file.
#
#   bench/memory.sh [MIB...]        (default 64 256)
source "$(dirname "$0")/lib.sh"

sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(64 256)

echo "memory: kov's peak RSS (wait4 ru_maxrss) moving one random file, $(nproc) cores"
printf '  %8s %-9s %14s %10s %10s\n' MiB direction "peak RSS KiB" "wall s" "MB/s"
for mib in "${sizes[@]}"; do
  src=$WORK/mem.bin
  random_file "$src" "$mib"
  for direction in download upload; do
    r=$(kov_run "$direction" "$src")
    printf '  %8s %-9s %14s %10s %10s\n' "$mib" "$direction" "$(field kov_maxrss_kib "$r")" "$(field wall_s "$r")" \
      "$(calc "$(field size "$r") / $(field wall_s "$r") / 1e6")"
  done
  rm -f "$src"
done
