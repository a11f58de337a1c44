#!/usr/bin/env bash
# kov as minicom's transfer program, configured as the README says, in a tmux pane: bphost plays
# the host on one end of a pty pair (socat), minicom runs on the other. minicom (2.8) redraws its
# transfer window, when it scrolls, by characters instead of columns, so every full-width
# character of a line pushes the window's right border one column on (tmux drops it); kov in
# English (LANGUAGE=en in its command) writes nothing full-width. The download must arrive
# whole and every row of the window keep its right border in the same column.
# Usage: minicom_test.sh KOV BPHOST
set -uo pipefail
kov=$(realpath "$1") bphost=$(realpath "$2")
pane_tools=minicom
source "$(dirname "$0")/../support/pane.sh"
fail_files=("$dir/host.log")

mkdir -p "$dir/home" "$dir/work"
head -c 30000 /dev/urandom >"$dir/src.bin"
# The README's entries, with the build's kov; minicom's own protocols keep entries 1 to 9.
cat >"$dir/home/.minirc.dfl" <<MINIRC
pu pname10          NDNYNkov
pu pprog10          env LANGUAGE=en $kov -v
pu updir            $dir/work
pu downdir          $dir/work
MINIRC
pty_pair host term
"$bphost" --line "$dir/host" --timeout-s 30 --ti B --download "$dir/src.bin:MC.BIN" >"$dir/host.log" 2>&1 &
pids+=($!)
tmux -L "$socket" -f /dev/null new-session -d -s t -x 100 -y 30 \
    "cd $(printf %q "$dir/work") && env HOME=$(printf %q "$dir/home") LC_ALL=C.UTF-8 TERM=xterm minicom -o -D $(printf %q "$dir/term")" ||
    fail "tmux cannot start"
wait_pane "Welcome to minicom"
tmux -L "$socket" send-keys -t t C-a r
wait_pane "kov"
# The download menu: zmodem, ymodem, xmodem, kermit, then entry 10.
for _ in 1 2 3 4; do tmux -L "$socket" send-keys -t t Down; done
tmux -L "$socket" send-keys -t t Enter
wait_pane "READY: press any key to continue"
cmp "$dir/src.bin" "$dir/work/MC.BIN" || fail "the file differs"
# Every row between the window's corners ends with its border in the corners' column.
pane=$(tmux -L "$socket" capture-pane -p -t t)
python3 - "$pane" <<'PY' || fail "the window's right border is not whole"
import sys, unicodedata
rows = sys.argv[1].split("\n")
width = lambda s: sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in s)
top = next(i for i, r in enumerate(rows) if "[kov download" in r)
bottom = next(i for i in range(top + 1, len(rows)) if rows[i].lstrip().startswith("+-"))
edge = width(rows[top].rstrip())
bad = [r for r in rows[top:bottom + 1] if width(r.rstrip()) != edge or not r.rstrip().endswith(("|", "+"))]
if bad:
    print("\n".join(bad))
    sys.exit(1)
PY
echo "PASS: minicom's window stays whole"
