#!/usr/bin/env bash
# kovhost serve on a serial line as a caller meets it: kovterm in a tmux pane on one end of a
# pseudo-terminal pair (socat), kovhost serve --line on the other. The caller presses Enter, sees
# the banner, lists the area (a Japanese description in code page 932, shown by kovterm), downloads
# a file (kovterm starts kov on the host's ENQ), uploads one, says goodbye; the line is reset and
# the banner waits for the next caller's Enter. Files compare byte for byte; SIGTERM ends kovhost.
# Usage: serve_tmux_test.sh KOVTERM KOV KOVHOST
set -uo pipefail
kovterm=$(realpath "$1") kov=$(realpath "$2") kovhost=$(realpath "$3")
source "$(dirname "$0")/../support/pane.sh"
fail_files=("$dir/kovhost.log" "$dir/socat.log")

mkdir -p "$dir/area/GAMES" "$dir/work" "$dir/up"
head -c 60000 /dev/urandom >"$dir/area/DOWN.BIN"
printf 'DOWN.BIN 日本語の説明\nREADME.TXT Read me\n' >"$dir/area/FILES.BBS"
printf 'read me\r\n' >"$dir/area/README.TXT"
head -c 40000 /dev/urandom >"$dir/work/UP.BIN"

pty_pair host term
LC_ALL=C.UTF-8 "$kovhost" serve --line "$dir/host" --charset cp932 --uploads "$dir/up" \
    --idle-s 120 "$dir/area" 2>"$dir/kovhost.log" &
host_pid=$!
pids+=("$host_pid")

{
    printf 'cd %q\n' "$dir/work"
    printf 'PATH=%q:"$PATH" ' "$(dirname "$kov")"
    printf '%q ' "$kovterm" "$dir/term" -- -f
    printf '\necho "kovterm-exit=$?"\nexec cat\n'
} >"$dir/pane.sh"
tmux -L "$socket" -f /dev/null new-session -d -s t -x 100 -y 50 \
    "env LC_ALL=C.UTF-8 TERM=xterm bash --norc --noprofile $(printf %q "$dir/pane.sh")" ||
    fail "tmux cannot start"
tmux -L "$socket" set-option -t t history-limit 5000 >/dev/null

wait_pane "kovterm: 回線 $dir/term"
tmux -L "$socket" send-keys -t t Enter
wait_pane "Welcome to area: files by B Plus."
wait_pane "/> "
tmux -L "$socket" send-keys -t t "l" Enter
wait_pane "DOWN.BIN"
wait_pane "日本語の説明"
tmux -L "$socket" send-keys -t t "D 1" Enter
wait_pane "DOWN.BIN: 60000 bytes sent, whole." 60
cmp "$dir/area/DOWN.BIN" "$dir/work/DOWN.BIN" || fail "the downloaded file differs"
tmux -L "$socket" send-keys -t t "u UP.BIN" Enter
wait_pane "UP.BIN: 40000 bytes received, whole." 60
cmp "$dir/work/UP.BIN" "$dir/up/UP.BIN" || fail "the uploaded file differs"
tmux -L "$socket" send-keys -t t "bye" Enter
wait_pane "Goodbye."
# The next caller: Enter brings the banner again.
tmux -L "$socket" send-keys -t t Enter
until [ "$(tmux -L "$socket" capture-pane -p -J -S -200 -t t | grep -c 'Welcome to area')" -ge 2 ]; do
    ((SECONDS < 60)) || fail "no banner for the next caller"
    sleep 0.05
done
tmux -L "$socket" send-keys -t t "b" Enter
kill -TERM "$host_pid"
status=0
for _ in $(seq 200); do
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.05
done
wait "$host_pid"
status=$?
[ "$status" = 143 ] || fail "kovhost ended with $status after SIGTERM"
grep -q "DOWN.BIN を送りました" "$dir/kovhost.log" || fail "kovhost's log says nothing of the download"
echo "serve on a line: banner, list, download, upload, goodbye and the next caller, as expected"
