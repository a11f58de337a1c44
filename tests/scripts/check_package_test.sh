#!/usr/bin/env bash
# scripts/check-package --install-step says whether the install step would run, and when it does
# not, what it needs: root first (sudo), then the yes of CI or KOV_CHECK_DPKG=1. As root the
# non-root case runs through setpriv as nobody, and as a user the root case through a user
# namespace (unshare -r); each is skipped where the system has no way to it.
set -uo pipefail
script=$(realpath "$(dirname "$0")/../../scripts/check-package")
failures=0
# expect WHAT WANTED [NAME=VALUE...] [WRAPPER...]: the script's answer holds WANTED.
expect() {
    local what=$1 wanted=$2 got
    shift 2
    got=$(env -u CI -u KOV_CHECK_DPKG "$@" "$script" --install-step 2>&1)
    if [[ $got != *"$wanted"* ]]; then
        echo "FAIL: $what: '$got' lacks '$wanted'"
        failures=$((failures + 1))
    fi
}
as_root=()
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
    unshare -r true 2>/dev/null && as_root=(unshare -r)
fi
if [ "$(id -u)" -eq 0 ] || [ ${#as_root[@]} -gt 0 ]; then
    expect "root, not asked" "only in CI or when asked: KOV_CHECK_DPKG=1 scripts/check-package" "${as_root[@]}"
    if dpkg-query -W -f='${Status}' kov 2>/dev/null | grep -q 'ok installed'; then
        expect "root, asked, kov installed" "is installed on this machine already" KOV_CHECK_DPKG=1 "${as_root[@]}"
    else
        expect "root, asked" "the install step runs" KOV_CHECK_DPKG=1 "${as_root[@]}"
        expect "root in CI" "the install step runs" CI=true "${as_root[@]}"
    fi
fi
if [ "$(id -u)" -ne 0 ] || [ ${#as_user[@]} -gt 0 ]; then
    expect "a user" "needs root: sudo KOV_CHECK_DPKG=1 scripts/check-package" "${as_user[@]}"
    expect "a user, asked" "needs root" KOV_CHECK_DPKG=1 "${as_user[@]}"
fi
[ $failures -eq 0 ] && echo "PASS: check-package says what its install step needs"
exit $((failures > 0))
