#!/usr/bin/env bash
# Every benchmark in turn, with the figures the README's table holds. Build first:
#   KOV_BENCH=1 scripts/setup && cmake --preset bench && cmake --build --preset bench
set -euo pipefail
here=$(dirname "$0")
BUILD=${BUILD:-$here/../build/bench}
echo "machine: $(nproc) cores, $(uname -sr), $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
echo
"$BUILD/bench/bench_wait"
echo
"$here/compare.sh" ${COMPARE_MIB:-16 64}
echo
"$here/memory.sh" ${MEMORY_MIB:-64 256}
echo
"$here/hosts.sh" ${HOSTS_MIB:-16 64}
echo
"$here/line_efficiency.sh"
echo
"$here/serve.sh"
