#!/bin/sh
# Runs every libFuzzer entry point for a bounded time, side by side, each over a work copy of its
# seed corpus (the committed corpus is never written). Findings land in BUILD/fuzz-artifacts/<target>.
#   tests/fuzz/run_fuzzers.sh [BUILD_DIR] [SECONDS] [TARGET...]
# BUILD_DIR defaults to build/fuzz (configured with -DKOV_FUZZ=ON), SECONDS to 120.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/fuzz}" && pwd)
seconds=${2:-120}
[ $# -gt 2 ] && shift 2 || set --
targets=${*:-"receiver dialogue dialogue_script options fields names"}

for t in $targets; do
    work="$build/fuzz-work/$t"
    out="$build/fuzz-artifacts/$t"
    mkdir -p "$work" "$out"
    cp -n "$here/corpus/$t/"* "$work/" 2>/dev/null || true
    # The dialogue's targets are slow per input: they get four workers each.
    case $t in dialogue*|receiver) fork=-fork=4 ;; *) fork= ;; esac
    (cd "$out" && "$build/tests/fuzz/fuzz_$t" $fork -max_total_time="$seconds" -timeout=10 \
        -max_len=4096 -print_final_stats=1 "$work" >"$out/log" 2>&1) &
done
wait
for t in $targets; do
    out="$build/fuzz-artifacts/$t"
    found=$(find "$out" -name 'crash-*' -o -name 'timeout-*' -o -name 'leak-*' -o -name 'oom-*' | wc -l)
    echo "$t: $found finding(s) in $out"
done
