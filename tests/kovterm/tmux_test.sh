#!/usr/bin/env bash
# kovterm as a person uses it, in a tmux pane of a fixed size: against a host on one end of a
# pseudo-terminal pair (socat), kovterm on the other. The user types a line, the host answers in
# text, then opens a download and, after more text, an upload (bphost, twice); kovterm starts kov
# on each ENQ. The pane must show the text, kov's messages and the result lines; the session log
# the progress; the files must match byte for byte; the terminal's settings must be as before.
# Then kov by hand from the menu, ended by its abort key and by Ctrl-C; SIGTERM to kovterm, in
# terminal mode and while kov runs; a hang-up of the line: each must leave the terminal as it was.
# Then the serial settings (-b, -d, -y, -p, -f) on the device while kovterm runs, and the device
# as it was after. The pane is in one language, kovterm's lines and kov's alike: ja (C.UTF-8) or
# en (en_US.UTF-8, which need not be installed).
# Usage: tmux_test.sh KOVTERM KOV BPHOST ja|en [KOVTERM-OPTIONS]   (e.g. -r: kov's line relayed)
set -uo pipefail
kovterm=$(realpath "$1") kov=$(realpath "$2") bphost=$(realpath "$3") language=$4
shift 4
extra=("$@")
case $language in
    ja) locale=C.UTF-8 ;;
    en) locale=en_US.UTF-8 ;;
    *) echo "tmux_test.sh: the language is ja or en" >&2; exit 2 ;;
esac
# What the pane shows, in the pane's language.
text() {
    local ja en
    case $1 in
        on) ja="kovterm: 回線 $dir/term" en="kovterm: on $dir/term" ;;
        on_menu) ja="kovterm: 回線 $dir/term、^] でメニュー" en="kovterm: on $dir/term, ^] for the menu" ;;
        menu_on) ja="kovterm: q 終了、b ブレーク、k kov 起動、l ログ開始"
            en="kovterm: q quit, b break, k start kov, l log on" ;;
        menu_off) ja="l ログ停止" en="l log off" ;;
        log_on) ja="kovterm: セッションログを始めます: kovterm.log" en="kovterm: session log on, to kovterm.log" ;;
        ended_down) ja="kovterm: kov 終了: DOWN.BIN: 完了 (終了コード 0)"
            en="kovterm: kov ended: DOWN.BIN: finished (exit code 0)" ;;
        ended_up) ja="kovterm: kov 終了: UP.BIN: 完了 (終了コード 0)"
            en="kovterm: kov ended: UP.BIN: finished (exit code 0)" ;;
        enq_start) ja="kovterm: ホストの ENQ を受けたので kov を起動します" en="kovterm: the host's ENQ, kov starts" ;;
        by_hand) ja="kovterm: kov を手で起動します" en="kovterm: by hand, kov starts" ;;
        kov_start) ja="－KOV 処理開始－" en="-- kov starts --" ;;
        kov_end) ja="－KOV 処理終了－" en="-- kov ends --" ;;
        file_down) ja="処理ファイル名: DOWN.BIN" en="File: DOWN.BIN" ;;
        abandoned) ja="kovterm: kov 終了: 中断 (中断キー、切れた回線、遅すぎる転送) (終了コード 254)"
            en="kovterm: kov ended: abandoned (the abort key, a dead line, or too slow) (exit code 254)" ;;
        sigterm) ja="終了: SIGTERM" en="by SIGTERM" ;;
        line_named) ja="kovterm: 回線 $dir/term " en="kovterm: Line $dir/term " ;;
        line_closed) ja="kovterm: 回線が切れました" en="kovterm: the line has closed" ;;
        *) echo "tmux_test.sh: no text $1" >&2; exit 2 ;;
    esac
    if [ "$language" = ja ]; then printf '%s' "$ja"; else printf '%s' "$en"; fi
}

source "$(dirname "$0")/../support/pane.sh"
# A tmux server of its own for each pane: a server that is still going away takes no session.
panes=0
socket=kov-pane-$$-$panes
fail_files=("$dir/bphost1.log" "$dir/bphost2.log" "$dir/socat.log" "$dir/work/kovterm.log")

mkdir -p "$dir/work"
# Every byte value, runs of the control codes and 0xFF included, and a tail of noise.
{
    for _ in 1 2 3 4; do
        for i in $(seq 0 255); do printf "\\x$(printf %02x "$i")"; done
    done
    printf '\x05\x05\x10\x10\x11\x13\xff\xff\xff'
    head -c 60000 /dev/urandom
} >"$dir/down.src"
head -c 40000 /dev/urandom >"$dir/work/UP.BIN"
cp "$dir/work/UP.BIN" "$dir/up.expected"

pty_pair host term

# The host: a text dialogue, then a download, more text, an upload, more text. Each phase waits
# for a line that the user types (when kov has ended), so that no text of the host's comes while
# kov still has the line.
typed_line() {
    # Byte by byte up to CR: bash's read would set the terminal's modes on its own.
    local c
    typed=""
    for _ in $(seq 80); do
        c=$(dd bs=1 count=1 status=none <&3 | od -An -tx1 | tr -d ' ')
        [ "$c" = 0d ] && break
        typed+=$(printf "\\x$c")
    done
}
host() {
    exec 3<>"$dir/host"
    typed_line
    # "こんにちは" in code page 932, for the screen in UTF-8.
    printf 'Welcome, %s. \x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\r\nSending DOWN.BIN now.\r\n' "$typed" >&3
    "$bphost" --line "$dir/host" --text 'Text of the host\r\n' --ti B --download "$dir/down.src:DOWN.BIN" \
        --timeout-s 20 2>"$dir/bphost1.log"
    echo $? >"$dir/bphost1.rc"
    typed_line
    printf 'Now your upload, %s.\r\n' "$typed" >&3
    "$bphost" --line "$dir/host" --upload UP.BIN:"$dir/up.expected" --save "$dir/uploaded" \
        --timeout-s 20 2>"$dir/bphost2.log"
    echo $? >"$dir/bphost2.rc"
    typed_line
    printf 'Bye, %s.\r\n' "$typed" >&3
    # The line stays open until the test ends.
    cat <&3 >/dev/null
}
host &
pids+=($!)

# A fresh pane that runs the command line given (kov on its PATH), saving the terminal's
# settings before and after it and the exit code; the pane then stays for capture-pane.
start_pane() {
    tmux -L "$socket" kill-server 2>/dev/null
    panes=$((panes + 1))
    socket=kov-pane-$$-$panes
    rm -f "$dir/stty.before" "$dir/stty.after"
    {
        printf 'cd %q\n' "$dir/work"
        printf 'stty -a >%q\n' "$dir/stty.before"
        printf 'PATH=%q:"$PATH" ' "$(dirname "$kov")"
        printf '%q ' "$@"
        printf '\necho "kovterm-exit=$?"\n'
        printf 'stty -a >%q\n' "$dir/stty.after"
        printf 'echo pane-done\nexec cat\n'
    } >"$dir/pane.sh"
    tmux -L "$socket" -f /dev/null new-session -d -s t -x 120 -y 50 \
        "env LC_ALL=$locale TERM=xterm bash --norc --noprofile $(printf %q "$dir/pane.sh")" ||
        fail "tmux cannot start"
    tmux -L "$socket" set-option -t t history-limit 5000 >/dev/null
}
# kovterm has ended with the code given ($1), and the terminal is as it was before ($2: after what).
end_pane() {
    wait_pane "kovterm-exit=$1"
    wait_pane "pane-done"
    diff "$dir/stty.before" "$dir/stty.after" || fail "the terminal's settings differ after $2"
}

# The device's speed and format as socat made it: kovterm without serial options leaves them.
line_format() {
    stty -F "$dir/term" -a | tr ' ;' '\n\n' | grep -E '^(speed|[0-9]+|-?cs[5-8]|-?parenb|-?parodd|-?cstopb|-?crtscts)$' | tr '\n' ' '
}
format_before=$(line_format)

start_pane "$kovterm" "${extra[@]}" "$dir/term" -- -f

wait_pane "$(text on)"
[ "$(line_format)" = "$format_before" ] || fail "kovterm changed the device's format unasked: $(line_format)"
# The session log from the menu, then a line for the host.
tmux -L "$socket" send-keys -t t C-] 
wait_pane "$(text menu_on)"
tmux -L "$socket" send-keys -t t l
wait_pane "$(text log_on)"
tmux -L "$socket" send-keys -t t "hello host" Enter
wait_pane "Welcome, hello host. こんにちは"
wait_pane "$(text ended_down)" 60
wait_file "$dir/bphost1.rc"
tmux -L "$socket" send-keys -t t "upload" Enter
wait_pane "Now your upload, upload."
wait_pane "$(text ended_up)" 60
wait_file "$dir/bphost2.rc"
tmux -L "$socket" send-keys -t t "bye" Enter
wait_pane "Bye, bye."
for key in enq_start kov_start file_down kov_end; do
    wait_pane "$(text "$key")" 1
done
for text in "Text of the host" "40000 bytes"; do
    wait_pane "$text" 1
done
# One language on the screen: in English nothing but the host's own Japanese is not ASCII.
if [ "$language" = en ]; then
    other=$(tmux -L "$socket" capture-pane -p -J -S -200 -t t | sed 's/こんにちは//g' |
        LC_ALL=C grep -n '[^[:print:][:space:]]')
    [ -z "$other" ] || fail "the English pane shows other text: $other"
fi
[ "$(cat "$dir/bphost1.rc")" = 0 ] || fail "the download's host ended with $(cat "$dir/bphost1.rc")"
[ "$(cat "$dir/bphost2.rc")" = 0 ] || fail "the upload's host ended with $(cat "$dir/bphost2.rc")"
cmp "$dir/down.src" "$dir/work/DOWN.BIN" || fail "the downloaded file differs"
cmp "$dir/up.expected" "$dir/uploaded" || fail "the uploaded file differs"
grep -q "61033 bytes" "$dir/work/kovterm.log" || fail "the session log holds no progress line"
grep -qF "Welcome, hello host." "$dir/work/kovterm.log" || fail "the session log holds no host text"

tmux -L "$socket" send-keys -t t C-]
wait_pane "$(text menu_off)"
tmux -L "$socket" send-keys -t t q
end_pane 0 "kovterm"

# kov by hand from the menu, with no host speaking (-n: the host's bytes are no cue): kov has the
# keyboard, so its abort key and Ctrl-C end it, and kovterm carries on.
start_pane "$kovterm" -n "${extra[@]}" "$dir/term"
wait_pane "$(text on_menu)"
# An ENQ amid the host's text: with -n it goes nowhere, and kov does not start.
printf 'before\x05after\r\n' >"$dir/host"
wait_pane "beforeafter"
tmux -L "$socket" send-keys -t t C-] k
wait_pane "$(text by_hand)"
if tmux -L "$socket" capture-pane -p -J -S -200 -t t | grep -qF "$(text enq_start)"; then
    fail "kov started on the host's ENQ despite -n"
fi
wait_pane "$(text kov_start)"
tmux -L "$socket" send-keys -t t Space
wait_pane "$(text abandoned)"
tmux -L "$socket" send-keys -t t C-] k
start=$SECONDS
until [ "$(tmux -L "$socket" capture-pane -p -J -S -200 -t t | grep -cF -- "$(text kov_start)")" -ge 2 ]; do
    ((SECONDS - start < 30)) || fail "kov did not start a second time"
    sleep 0.05
done
tmux -L "$socket" send-keys -t t C-c
wait_pane "Ctrl-C (SIGINT)"
tmux -L "$socket" send-keys -t t C-] q
end_pane 0 "kov by hand"

# SIGTERM, in terminal mode and while kov runs (it is passed on to kov, whose result line
# shows): the terminal comes back as it was, and kovterm ends with 128+15.
sigterm_phase() {
    local while_kov=$1
    start_pane sh -c 'echo "kovterm-pid=$$"; exec "$@"' sh "$kovterm" "${extra[@]}" "$dir/term"
    wait_pane "$(text on)"
    local pid
    pid=$(tmux -L "$socket" capture-pane -p -J -t t | sed -n 's/.*kovterm-pid=\([0-9]*\).*/\1/p' | head -1)
    [ -n "$pid" ] || fail "no kovterm pid"
    if [ "$while_kov" = yes ]; then
        tmux -L "$socket" send-keys -t t C-] k
        wait_pane "$(text kov_start)"
    fi
    kill -TERM "$pid"
    # kov ends by the signal, or with 143 (as it reports a signal it has caught).
    [ "$while_kov" = yes ] && wait_pane "$(text sigterm)"
    end_pane 143 "SIGTERM (while kov runs: $while_kov)"
}
sigterm_phase no
sigterm_phase yes

# The serial settings in picocom's forms: the device has them while kovterm runs, and its own
# again after. A pty keeps the speed, the stop bits and the flow control; it refuses another
# character size or parity, which kovterm says before it ends.
start_pane "$kovterm" -b 2400 -p 2 -f x "${extra[@]}" "$dir/term"
wait_pane "$(text on_menu)"
during=" $(stty -F "$dir/term" -a | tr '\n;' '  ') "
for want in " speed 2400 baud " " cstopb " " ixon " " ixoff "; do
    grep -qF -- "$want" <<<"$during" || fail "the device lacks '$want': $during"
done
tmux -L "$socket" send-keys -t t C-] q
end_pane 0 "the serial settings"
[ "$(line_format)" = "$format_before" ] || fail "the device's format did not come back: $(line_format)"
start_pane "$kovterm" -d 7 -y e "${extra[@]}" "$dir/term"
end_pane 3 "settings the device refuses"
wait_pane "$(text line_named)" 1  # and why
if tmux -L "$socket" capture-pane -p -J -S -200 -t t | grep -qF "$(text on_menu)"; then
    fail "kovterm ran on a device that refused its settings"
fi
[ "$(line_format)" = "$format_before" ] || fail "the device's format changed: $(line_format)"

# The line goes (socat ends, the pty hangs up): kovterm says so and ends with 0.
start_pane "$kovterm" "${extra[@]}" "$dir/term"
wait_pane "$(text on)"
kill "$socat_pid"
wait_pane "$(text line_closed)"
end_pane 0 "the hang-up"
echo "PASS: kovterm ($language) ${extra[*]}"
