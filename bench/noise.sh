#!/usr/bin/env bash
# A noisy line with a wide window: a random file moved as a kov download and upload against a
# bphost that damages a share of the data packets both ways (--damage-rate), under every check
# method, at each window given (packets in flight; kov and bphost offer W - 1). Every copy is
# compared byte for byte (a mismatch stops the script). Prints MB/s and the packets the host
# damaged and resent.
#
#   bench/noise.sh [MIB]   (default 10; env RATE=10, WINDOWS="9", SEED=1, BUILD)
source "$(dirname "$0")/lib.sh"

MIB=${1:-10}
RATE=${RATE:-10}
WINDOWS=${WINDOWS:-9}
SEED=${SEED:-1}
src=$WORK/src.bin
random_file "$src" "$MIB"
size=$(stat -c %s "$src")
echo "noise: $MIB MiB, $RATE % of the data packets damaged both ways, seed $SEED"
printf '  %-9s %6s %3s %9s %s\n' direction window CM "MB/s" "the host's line faults"
for w in $WINDOWS; do
  ahead=$((w - 1))
  for direction in download upload; do
    for cm in 0 1 2 3; do
      offer="$ahead,$ahead,16,$cm,1,0,0x14,0,0xD4,0,0,0,0,0,2,2,1"
      r=$(KOVWINDOW=8 kov_run "$direction" "$src" --params "$offer" --damage-rate "$RATE" --seed "$SEED")
      printf '  %-9s %6s %3s %9s %s\n' "$direction" "$w" "$cm" \
        "$(calc "$size / $(field wall_s "$r") / 1e6")" "$(grep -o 'damaged sent [0-9]*, received [0-9]*' "$WORK/last_host.txt" || true)"
    done
  done
done
