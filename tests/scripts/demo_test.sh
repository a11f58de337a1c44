#!/usr/bin/env bash
# scripts/demo on a terminal (script(1) gives it a pty), with a small file: each direction's
# screen shows kov's progress line, its closing lines, then bphost's report apart from them; no
# report line runs into a progress line, and the upload's last progress line stays.
# Usage: demo_test.sh BUILD-DIR
set -uo pipefail
build=$(realpath "$1")
demo=$(realpath "$(dirname "$0")/../../scripts/demo")
if ! command -v script >/dev/null; then
    echo "SKIP: script(1) is not installed"
    exit 77
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
KOV_DEMO_BUILD=$build KOV_DEMO_BYTES=24576 LC_ALL=C.UTF-8 timeout 120 \
    script -qec "$demo" "$out" >/dev/null 2>&1
status=$?
screen=$(tr -d '\a' <"$out")
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
[ $status -eq 0 ] || fail "the demo ended with $status"
# A progress line is rewritten after CR; what follows its last rewrite must start a new line.
if grep -aE 'bytes [0-9]+%[^\n]*bphost:' <<<"$screen" >/dev/null; then
    fail "a report of bphost's runs into a progress line"
fi
for direction in download upload; do
    part=$(sed -n "/^== $direction/,/agent exit code/p" <<<"$screen")
    grep -aq '24576 bytes 100%' <<<"$part" || fail "the $direction's last progress line is not shown"
    grep -aq '－転送終了－' <<<"$part" || fail "the $direction does not close with the end of the transfer"
    grep -aq '速度: [0-9]*\.[0-9] バイト／秒' <<<"$part" || fail "the $direction shows no speed"
    grep -aq -- "-- bphost's report:" <<<"$part" || fail "the $direction shows no report of bphost's"
    # The report comes after kov's end, indented.
    end=$(grep -an '－KOV 処理終了－' <<<"$part" | head -1 | cut -d: -f1)
    first=$(grep -an '^ *bphost:' <<<"$part" | head -1 | cut -d: -f1)
    [ -n "$end" ] && [ -n "$first" ] && [ "$first" -gt "$end" ] ||
        fail "the $direction's report does not follow kov's end"
done
grep -aq 'identical' <<<"$screen" || fail "the files were not checked"
if [ $failures -ne 0 ]; then
    echo "---- the screen:"
    cat -A "$out" | tail -60
    exit 1
fi
echo "PASS: the demo's screen"
