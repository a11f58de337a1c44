#!/usr/bin/env bash
# A caller's first session as a person has it: `kovhost serve --listen telnet:` on the loopback,
# kovterm in a tmux pane calling it over telnet. The banner shows, L lists the area, `D 1` starts
# the download and kovterm starts kov on the host's ENQ, the file arrives byte for byte and the
# prompt comes back with the result; `U UP.BIN` the same way into the uploads' directory; B ends
# the session and the line. A second caller beyond --max-callers 1 reads "all lines are busy".
# SIGTERM then ends the server, which leaves no process behind. The pane is in English.
# Usage: serve_tmux_test.sh KOVTERM KOV KOVHOST
set -uo pipefail
kovterm=$(realpath "$1") kov=$(realpath "$2") kovhost=$(realpath "$3")
source "$(dirname "$0")/../support/pane.sh"
fail_files=("$dir/server.log")

mkdir -p "$dir/area" "$dir/up" "$dir/work"
# Every byte value (telnet's IAC and the protocol's codes among them), then noise.
{
    for _ in 1 2 3 4; do
        for i in $(seq 0 255); do printf "\\x$(printf %02x "$i")"; done
    done
    head -c 150000 /dev/urandom
} >"$dir/area/DOWN.BIN"
head -c 2000 /dev/urandom >"$dir/area/OTHER.TXT"
head -c 30000 /dev/urandom >"$dir/work/UP.BIN"

LC_ALL=en_US.UTF-8 "$kovhost" serve --listen telnet:127.0.0.1:0 --max-callers 1 \
    --uploads "$dir/up" "$dir/area" 2>"$dir/server.log" &
server=$!
pids+=("$server")
start=$SECONDS
until grep -q 'listening on 127.0.0.1:[0-9]' "$dir/server.log" 2>/dev/null; do
    ((SECONDS - start < 10)) || fail "the server never said where it listens"
    sleep 0.05
done
port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$dir/server.log" | head -n1 | sed 's/.*://')

{
    printf 'cd %q\n' "$dir/work"
    printf 'PATH=%q:"$PATH" ' "$(dirname "$kov")"
    printf '%q ' "$kovterm" "telnet:127.0.0.1:$port"
    printf '\necho "kovterm-exit=$?"\nexec cat\n'
} >"$dir/pane.sh"
tmux -L "$socket" -f /dev/null new-session -d -s t -x 100 -y 50 \
    "env LC_ALL=en_US.UTF-8 TERM=xterm bash --norc --noprofile $(printf %q "$dir/pane.sh")" ||
    fail "tmux cannot start"
tmux -L "$socket" set-option -t t history-limit 5000 >/dev/null

wait_pane "Welcome to area: files by B Plus."
wait_pane "/> "
tmux -L "$socket" send-keys -t t "L" Enter
wait_pane "Files in /: 2"
wait_pane "DOWN.BIN"
wait_pane "OTHER.TXT"
tmux -L "$socket" send-keys -t t "D 1" Enter
wait_pane "kovterm: the host's ENQ, kov starts" 30
wait_pane "kovterm: kov ended: DOWN.BIN: finished (exit code 0)" 60
wait_pane "DOWN.BIN: 151024 bytes sent, whole."
cmp "$dir/area/DOWN.BIN" "$dir/work/DOWN.BIN" || fail "the downloaded file differs"

# A second caller while the one line is taken.
busy=$(timeout 10 socat -T 5 - "TCP:127.0.0.1:$port" </dev/null 2>&1)
[ "$busy" = $'all lines are busy\r' ] || fail "the second caller read '$busy'"

tmux -L "$socket" send-keys -t t "U UP.BIN" Enter
wait_pane "Receiving UP.BIN by B Plus"
wait_pane "kovterm: kov ended: UP.BIN: finished (exit code 0)" 60
wait_pane "UP.BIN: 30000 bytes received, whole."
cmp "$dir/work/UP.BIN" "$dir/up/UP.BIN" || fail "the uploaded file differs"
# The prompt after each command's result: the banner's, L's, D's and U's.
start=$SECONDS
until [ "$(tmux -L "$socket" capture-pane -p -J -S -200 -t t | grep -c '^/> ')" -ge 4 ]; do
    ((SECONDS - start < 10)) || fail "the prompt did not come back after each command"
    sleep 0.05
done

tmux -L "$socket" send-keys -t t "B" Enter
wait_pane "Goodbye."
wait_pane "kovterm: the line has closed" 15

kill -TERM "$server"
start=$SECONDS
while kill -0 "$server" 2>/dev/null; do
    ((SECONDS - start < 15)) || fail "the server outlived SIGTERM"
    sleep 0.05
done
wait "$server"
rc=$?
[ "$rc" = 143 ] || fail "the server ended with $rc after SIGTERM, not 143"
grep -q 'process [0-9]* ended (exit code 0)' "$dir/server.log" || fail "the session's end was not said"
echo "PASS"
