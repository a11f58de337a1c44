#!/bin/sh
# Runs every libFuzzer entry point for a bounded time, side by side, each over a work copy of its
# seed corpus (the committed corpus is never written). Findings land in BUILD/fuzz-artifacts/<target>,
# the work corpora grow in BUILD/fuzz-work/<target>, so that a second run goes on from the first.
#   tests/fuzz/run_fuzzers.sh [BUILD_DIR] [SECONDS] [TARGET...]
# BUILD_DIR defaults to build/fuzz (cmake --preset fuzz: RelWithDebInfo with the sanitizers), SECONDS
# to 120, the targets to every fuzz_<target> built there. KOV_FUZZ_JOBS (default: the number of
# processors) workers are shared out, the dialogue's slow targets getting two shares each.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/fuzz}" && pwd)
seconds=${2:-120}
[ $# -gt 2 ] && shift 2 || set --
bin="$build/tests/fuzz"
targets=${*:-$(cd "$bin" && ls fuzz_* | sed -n '/_corpus$/d; /^fuzz_make_seeds$/d; s/^fuzz_//p')}
jobs=${KOV_FUZZ_JOBS:-$(nproc)}

# A dialogue runs a whole exchange per input: a hundred or so a second against thousands.
share() {
    case $1 in dialogue* | receiver | file_info | upload) echo 2 ;; *) echo 1 ;; esac
}
shares=0
for t in $targets; do shares=$((shares + $(share "$t"))); done

for t in $targets; do
    work="$build/fuzz-work/$t"
    out="$build/fuzz-artifacts/$t"
    mkdir -p "$work" "$out"
    cp -n "$here/corpus/$t/"* "$work/" 2>/dev/null || true
    workers=$((jobs * $(share "$t") / shares))
    [ "$workers" -ge 1 ] || workers=1
    # Fork mode in every case: a finding is kept and the run goes on to the next one.
    (cd "$out" && "$bin/fuzz_$t" -fork="$workers" -ignore_crashes=1 -max_total_time="$seconds" \
        -timeout=10 -max_len=4096 -print_final_stats=1 "$work" >"$out/log" 2>&1) &
done
wait
for t in $targets; do
    out="$build/fuzz-artifacts/$t"
    found=$(find "$out" -name 'crash-*' -o -name 'timeout-*' -o -name 'leak-*' -o -name 'oom-*' | wc -l)
    # Fork mode's own exec/s is the last job's: the rate over the whole run is worked out here.
    last=$(grep -E '^#[0-9]+: cov' "$out/log" | tail -1 |
        sed -n 's/^#\([0-9]*\):.* time: \([0-9]*\)s.*/\1 \2/p' |
        awk '{ printf "%d runs in %d s, %d a second", $1, $2, ($2 > 0 ? $1 / $2 : 0) }')
    echo "$t: ${last:-no stats}; $found finding(s) in $out"
done
