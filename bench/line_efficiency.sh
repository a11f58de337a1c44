#!/usr/bin/env bash
# Line efficiency on an emulated slow line: bphost paces its output to N bytes/s (and may delay
# each direction), kov downloads a random file sized for a run of about 14 s. Reported: file bytes
# per second over line bytes per second, file bytes over the host's line bytes (wire log), and
# the protocol's limit for the agreed block size, check method and quoting:
#
#   limit = B / (3 + 1 + B (1 + q/256) + 1 + c (1 + q/256) + t)
#
# DLE 'B' and the sequence digit (3, raw), the type letter 'N' (never quoted), B data bytes of
# which q/256 are quoted for random data (q codes in the agreed mask), ETX (raw), c check bytes
# (1, 2 or 4, quoted like data) and t = 1 for the 0x1E after methods 2 and 3. The agent's
# acknowledgements travel the other direction of a full-duplex line and are not counted.
#
#   bench/line_efficiency.sh [PACE,BS,DELAY_MS ...]   (default 9600,16,0 38400,16,0 38400,4,0 38400,16,50)
source "$(dirname "$0")/lib.sh"

cases=("$@")
[ ${#cases[@]} -eq 0 ] && cases=("9600,16,0" "38400,16,0" "38400,4,0" "38400,16,50")
SECONDS_PER_RUN=${SECONDS_PER_RUN:-14}

# quoted_codes MASK16HEX: how many codes the mask quotes.
quoted_codes() {
  local mask=$1 n=0 i byte
  for i in 0 2 4 6 8 10 12 14; do
    byte=$((16#${mask:$i:2}))
    while [ $byte -ne 0 ]; do
      n=$((n + (byte & 1)))
      byte=$((byte >> 1))
    done
  done
  echo $n
}

echo "line efficiency: kov download from a paced bphost (host output limited to PACE bytes/s), $(nproc) cores"
printf '  %7s %5s %8s %3s %3s %9s %12s %10s %8s %8s\n' \
  PACE B delay_ms CM q "file B" "file/s÷pace" "file÷line" limit "÷limit"
for c in "${cases[@]}"; do
  IFS=, read -r pace bs delay <<<"$c"
  bytes=$((pace * SECONDS_PER_RUN))
  src=$WORK/line.bin
  head -c "$bytes" /dev/urandom >"$src"
  params="2,2,$bs,1,1,0,0x14,0x00,0xD4,0,0,0,0,0,2,2,1"
  r=$(WIRE=1 kov_run download "$src" --params "$params" --pace "$pace" --delay-ms "$delay")
  block=$(($(field BS "$r") * 128))
  [ $block -gt 2048 ] && block=2048
  cm=$(field CM "$r")
  q=$(quoted_codes "$(field Q "$r")")
  case $cm in 0) checks=1 tail=0 ;; 1) checks=2 tail=0 ;; 2) checks=2 tail=1 ;; *) checks=4 tail=1 ;; esac
  limit=$(calc "$block / (5 + ($block + $checks) * (1 + $q / 256) + $tail)" 4)
  by_time=$(calc "$bytes / $(field wall_s "$r") / $pace" 4)
  by_bytes=$(calc "$bytes / $(field host_bytes "$r")" 4)
  printf '  %7s %5s %8s %3s %3s %9s %12s %10s %8s %8s\n' "$pace" "$block" "$delay" "$cm" "$q" "$bytes" \
    "$by_time" "$by_bytes" "$limit" "$(calc "$by_time / $limit" 3)"
done
echo "  file/s÷pace: file bytes per second of the whole run (handshake included) over PACE;"
echo "  file÷line: file bytes over all bytes the host put on the line; limit: the frame's bound above"
