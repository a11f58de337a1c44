# The shell tests' one rig for a program in a tmux pane, sourced: a temporary directory ($dir),
# a tmux server of the test's own ($socket, which a test may change for a fresh server), the
# processes it starts in the background ($pids), all gone at exit; fail, which shows the pane and
# the files of $fail_files; bounded waits for the pane and for a file; a pty pair from socat.
# A test that needs more tools than tmux and socat names them in $pane_tools before it sources
# this; a tool missing skips the test (77).
for tool in tmux socat ${pane_tools:-}; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/setup installs it)"
        exit 77
    fi
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/kov-pane-XXXXXX")
socket=kov-pane-$$
pids=()
fail_files=()
pane_cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null
    rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/kov-pane-$$"*
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$dir"
}
trap pane_cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "---- the pane:"
    tmux -L "$socket" capture-pane -p -t t 2>/dev/null
    local f
    for f in "${fail_files[@]}"; do
        [ -f "$f" ] && { echo "---- $f:"; tail -c 3000 "$f"; }
    done
    exit 1
}
# Polls the pane (its last 200 lines) until the text shows, for at most $2 seconds.
wait_pane() {
    local text=$1 limit=${2:-30} start=$SECONDS
    until tmux -L "$socket" capture-pane -p -J -S -200 -t t 2>/dev/null | grep -qF -- "$text"; do
        ((SECONDS - start < limit)) || fail "the pane never showed '$text' in ${limit}s"
        sleep 0.05
    done
}
wait_file() {
    local file=$1 limit=${2:-30} start=$SECONDS
    until [ -s "$file" ]; do
        ((SECONDS - start < limit)) || fail "$file never appeared in ${limit}s"
        sleep 0.05
    done
}
# A pty pair from socat, its ends linked at $dir/$1 and $dir/$2; its pid in $socat_pid.
pty_pair() {
    socat PTY,link="$dir/$1",raw,echo=0 PTY,link="$dir/$2",raw,echo=0 2>"$dir/socat.log" &
    socat_pid=$!
    pids+=("$socat_pid")
    local start=$SECONDS
    until [ -e "$dir/$1" ] && [ -e "$dir/$2" ]; do
        ((SECONDS - start < 10)) || fail "socat made no pty pair"
        sleep 0.05
    done
}
