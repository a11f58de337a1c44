/*
 * Runs the terminal session: one poll loop carries host bytes to the screen and keys to the line,
 * until the user quits, the line or keyboard ends, or a signal arrives. Host bytes are split at
 * ENQ and keys go through the menu's state machine; either path can start kov, which holds up the
 * loop until it ends. The session state shared by these handlers carries the menu mode between
 * reads and the quit flag and signal back to the loop. The keyboard is raw except while kov runs,
 * and is restored before the process ends.
 */
#include "terminal.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "host_stream.h"
#include "keys.h"
#include "kov_child.h"
#include "platform/messages.h"
#include "platform/signal_guard.h"
#include "platform/termios_guard.h"
#include "result.h"
#include "screen.h"
#include "term_line.h"

namespace {

constexpr int EXIT_LINE = 3;

// The references are to objects that run_terminal() owns or was given, so a session must not
// outlive that call.
struct Session {
    const TermOptions& o;
    TermLine& line;
    Screen& screen;
    TermiosGuard keyboard;  // standard input, raw while the terminal has it
    KeyMode mode = KeyMode::terminal;
    bool quit = false;
    int passed_on_signal = 0;
};

std::string menu_text(const Session& s) {
    const std::string esc = key_name(s.o.escape_key);
    return std::string(_("kovterm: q 終了、b ブレーク、k kov 起動、l ログ")) +
           (s.screen.logging() ? _("停止") : _("開始")) + _("、") + esc + _(" で ") + esc +
           _(" を送る、ほかのキーで戻る");
}

// `why`: the line that says what started kov.
void start_kov(Session& s, std::span<const uint8_t> handed, const char* why) {
    s.screen.say(why);
    // kov reads the same terminal, so the raw mode has to be undone before it starts and taken
    // again once it has ended.
    s.keyboard.release();
    const KovOutcome out = run_kov(s.line, s.screen, s.o.kov_args, handed);
    s.screen.say("kovterm: " + result_line(out.file, out.wait_status));
    // A signal passed on to kov ends kovterm too; the keyboard stays released and run_terminal()
    // raises the signal again.
    if (out.passed_on_signal != 0) {
        s.passed_on_signal = out.passed_on_signal;
        s.quit = true;
        return;
    }
    if (!s.keyboard.take(0, make_raw_line)) s.quit = true;
}

void toggle_log(Session& s) {
    if (s.screen.logging()) {
        // Said before the log closes, so that the log ends with this line; the start message
        // likewise comes after log_on().
        s.screen.say(_("kovterm: セッションログを止めました"));
        s.screen.log_off();
        return;
    }
    std::string why;
    if (s.screen.log_on(s.o.log_path, why)) {
        s.screen.say(_("kovterm: セッションログを始めます: ") + s.o.log_path);
    } else {
        s.screen.say(_("kovterm: セッションログ ") + s.o.log_path + _(" を開けません: ") + why);
    }
}

// Sends keys in bursts rather than one write each. Whatever is pending goes out before the menu
// opens, a break is sent or kov starts, so the host gets the bytes in the order they were typed.
void on_keys(Session& s, const uint8_t* keys, size_t count) {
    std::array<uint8_t, 256> to_line{};
    size_t n = 0;
    auto flush = [&] {
        if (n > 0) write_term_line(s.line, to_line.data(), n);
        n = 0;
    };
    // Keys after a quit are dropped, but those typed before it are still sent by the flush after
    // the loop.
    for (size_t i = 0; i < count && !s.quit; ++i) {
        const KeyStep step = key_step(s.mode, keys[i], s.o.escape_key);
        s.mode = step.next;
        switch (step.event) {
            case KeyEvent::to_line:
                to_line[n++] = keys[i];
                break;
            case KeyEvent::send_escape:
                to_line[n++] = s.o.escape_key;
                break;
            case KeyEvent::open_menu:
                flush();
                s.screen.say(menu_text(s));
                break;
            case KeyEvent::quit:
                s.quit = true;
                break;
            case KeyEvent::send_break:
                flush();
                s.screen.say(
                    send_break(s.line)
                        ? _("kovterm: ブレークを送りました")
                        : _("kovterm: 回線がシリアルデバイスではないのでブレークは送れません"));
                break;
            case KeyEvent::start_kov:
                flush();
                start_kov(s, {}, _("kovterm: kov を手で起動します"));
                break;
            case KeyEvent::toggle_log:
                toggle_log(s);
                break;
            case KeyEvent::close_menu:
                break;
        }
        // A key adds at most one byte, so testing after each key keeps the 256-byte buffer from
        // overrunning, however many keys one read brought.
        if (n == to_line.size()) flush();
    }
    flush();
}

void on_host(Session& s, std::span<const uint8_t> bytes) {
    while (!s.quit) {
        // With auto-start off, "AB", ENQ, "CD" shows AB, skips the ENQ and shows CD on the next
        // pass; with it on, AB is shown and CD is handed to kov.
        const EnqSplit split = split_at_enq(bytes);
        s.screen.show_host(
            std::string_view(reinterpret_cast<const char*>(split.text.data()), split.text.size()));
        if (!split.enq) return;
        if (s.o.auto_start) {
            // Those that came with the ENQ are the start of the exchange: kov's.
            start_kov(s, split.after, _("kovterm: ホストの ENQ を受けたので kov を起動します"));
            return;
        }
        bytes = split.after;  // without auto-start the ENQ goes nowhere
    }
}

}  // namespace

int run_terminal(const TermOptions& o) {
    if (isatty(0) == 0) {
        const std::string why = _("kovterm: 標準入力が端末ではありません\n");
        (void)!write(2, why.data(), why.size());
        return 1;
    }
    // SIGINT, SIGTERM, SIGHUP: noted, and the loop ends with the terminal restored (a second one
    // restores it and ends kovterm at once).
    SignalGuard signals;
    // Declared before the screen and the session, which are built on it, so it is destroyed after
    // them.
    TermLine line;
    std::string why = open_term_line(line, o.line, o.relay);
    if (why.empty()) why = set_serial(line, o.serial);
    Screen screen(line.lines);
    if (!why.empty()) {
        // Cuts trailing newlines, as say() ends the line itself; a text of nothing but newlines
        // becomes empty, because npos + 1 wraps to 0.
        screen.say("kovterm: " + why.substr(0, why.find_last_not_of('\n') + 1));
        return EXIT_LINE;
    }
    Session s{o, line, screen, {}};
    if (!s.keyboard.take(0, make_raw_line)) {
        screen.say(_("kovterm: 端末を設定できません（バックグラウンドで動いていますか）"));
        return 1;
    }
    screen.say(_("kovterm: 回線 ") + o.line + _("、") + key_name(o.escape_key) + _(" でメニュー") +
               (o.auto_start ? _("、ホストの ENQ で kov を起動します") : ""));
    std::array<uint8_t, TERM_READ_ROOM> buf{};
    while (!s.quit) {
        std::array<pollfd, 2> fds{{{0, POLLIN, 0}, {line.line().in_fd(), POLLIN, 0}}};
        const int ready = poll(fds.data(), fds.size(), -1);
        // Checked before the result of poll(), which fails when a signal interrupts it; a failure
        // with no signal noted just polls again.
        if (SignalGuard::caught() != 0) {
            s.passed_on_signal = SignalGuard::caught();
            break;
        }
        if (ready < 0) continue;
        // Tests for any event, not only POLLIN, so a hangup or an error also leads to the read
        // that finds the end of the line.
        if (fds[1].revents != 0) {
            const size_t n = read_term_line(line, buf.data(), buf.size());
            on_host(s, std::span<const uint8_t>(buf.data(), n));
            // Asked only after on_host(), so the last bytes before the line dropped are still
            // shown.
            if (!line.line().readable()) {
                screen.say(_("kovterm: 回線が切れました"));
                break;
            }
        }
        if (!s.quit && fds[0].revents != 0) {
            const ssize_t n = retry_eintr([&] { return read(0, buf.data(), buf.size()); });
            if (n <= 0) break;  // the terminal is gone
            on_keys(s, buf.data(), static_cast<size_t>(n));
        }
    }
    // Has to come before the raise below: the default action ends the process without running
    // destructors, which would leave the user's terminal raw.
    s.keyboard.release();
    (void)line.line().close();
    if (s.passed_on_signal != 0) {
        // Ended as kov was: by the signal, with the terminal as the user had it.
        (void)signal(s.passed_on_signal, SIG_DFL);
        (void)raise(s.passed_on_signal);
    }
    return 0;
}
