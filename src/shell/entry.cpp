#include "shell/entry.h"

#include <cstdio>
#include <string>

#include "codec/control_codes.h"
#include "dialogue/dialogue.h"
#include "platform/messages.h"
#include "serial/link_io.h"
#include "serial/rsraw.h"
#include "shell/agent.h"
#include "shell/first_byte_wait.h"

namespace {

constexpr uint8_t BELL = 0x07;
constexpr uint8_t LINE_FEED = 0x0A;
constexpr int16_t LINE_REFUSED_EXIT = 3;

// A run that ends before its log was opened (an option it cannot read, a line it cannot open):
// the log that was asked for (by the options read so far) still gets the reason.
void leave_reason_in_log(ShellContext& sh) {
    Options& o = sh.options;
    if ((o.flags & FLAG_LOG) == 0) return;
    o.log_file = std::fopen(o.log_name, "a");
    if (o.log_file == nullptr) return;
    sh.output.log_enable(true);
    std::fclose(o.log_file);
    o.log_file = nullptr;
}

// Before the host began the protocol, kov on its own terminal was talking to a person whom its
// console could not reach: why it ended goes to that terminal once it is back.
void tell_why_it_ended(Agent& a, int16_t result) {
    if (a.serial.io.host_started) return;
    if (result == DIALOGUE_NO_HOST) {
        a.shell.output.tell_person(_(NO_HOST_TEXT));
    } else if (a.shell.machine.caught_signal() != 0) {
        a.shell.output.tell_person(operator_cancel_text(a.serial).c_str());
    }
}

}  // namespace

int16_t kov_run(Agent& a, int argc, char** argv, char** envp) {
    ShellContext& sh = a.shell;
    int16_t parsed = parse_env(sh, envp);
    if (parsed >= 0) parsed = parse_args(sh, argc, argv);
    if (parsed >= 0) parsed = take_first_byte_wait(sh, envp);
    if (parsed == PARSE_EXIT_0) return 0;
    if (parsed == PARSE_EXIT_2 || parsed < 0) {
        leave_reason_in_log(sh);
        return parsed == PARSE_EXIT_2 ? 2 : 1;
    }

    Options& o = sh.options;
    const RunSettings& s = sh.settings;
    Output& out = sh.output;
    hand_down_settings(a);
    rs_open(a.serial, s.port_select);
    // The opening has said why: there is nothing to run on.
    if (sh.machine.line_refused()) {
        rs_close(a.serial);
        leave_reason_in_log(sh);
        return LINE_REFUSED_EXIT;
    }
    // A log that cannot be opened is not reported: the run goes on without one. What was shown
    // before (the line's opening) goes into it first.
    o.log_file = (o.flags & FLAG_LOG) != 0 ? std::fopen(o.log_name, "a") : nullptr;
    out.log_enable(true);
    if (o.message_bits != 0) out.out_text(_("－KOV 処理開始－\n"));
    const std::string& refused = sh.machine.text_edge().refused_charset();
    if (o.message_bits != 0 && !refused.empty()) {
        out.out_warning(_("文字コード "));
        out.out_warning_local(refused.c_str());
        out.out_warning(_("（KOVCHARSET）は使えないので UTF-8 で表示します\n"));
    }
    if (s.first_byte != 0) rs_put(a.serial, static_cast<uint8_t>(s.first_byte));

    const int16_t result = host_dialogue(a.dialogue);

    if (s.xon_at_end) rs_put(a.serial, XON);
    rs_close(a.serial);
    tell_why_it_ended(a, result);
    if (o.message_bits != 0) {
        out.log_enable(false);
        if (!s.silent) out.out_char(BELL);
        out.out_char(LINE_FEED);
        out.log_enable(true);
        out.out_text(_("－KOV 処理終了－\n"));
    }
    if (o.log_file != nullptr) {
        std::fclose(o.log_file);
        o.log_file = nullptr;
    }
    // Ended by a signal: the conventional status, whatever the transfer's result was.
    const int sig = sh.machine.caught_signal();
    return sig != 0 ? static_cast<int16_t>(128 + sig) : result;
}

// -256 has low bits 0 and becomes 255; -1 is 255 already; 256 gives 0, as it is not negative.
int exit_code(int16_t result) {
    const int code = result & 0xFF;
    return (result < 0 && code == 0) ? 0xFF : code;
}
