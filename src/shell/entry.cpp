#include "shell/entry.h"

#include <cstdio>

#include "agent.h"
#include "dialogue/dialogue.h"
#include "platform/messages.h"
#include "serial/control_codes.h"
#include "serial/rsraw.h"

namespace {

constexpr uint8_t BELL = 0x07;
constexpr uint8_t LINE_FEED = 0x0A;

}  // namespace

int16_t kov_run(Agent& a, int argc, char** argv, char** envp) {
    ShellContext& sh = a.shell;
    int16_t parsed = parse_env(sh, envp);
    if (parsed >= 0) parsed = parse_args(sh, argc, argv);
    if (parsed == PARSE_EXIT_2) return 2;
    if (parsed < 0) return 1;

    Options& o = sh.options;
    const RunSettings& s = sh.settings;
    Output& out = sh.output;
    hand_down_settings(a);
    rs_open(a.serial, s.port_select);
    // A log that cannot be opened is not reported: the run goes on without one.
    o.log_file = (o.flags & FLAG_LOG) != 0 ? std::fopen(o.log_name, "a") : nullptr;
    out.log_enable(1);
    if (o.message_bits != 0) out.out_text(_("－KOV 処理開始－\n"));
    if (s.first_byte != 0) rs_put(a.serial, static_cast<uint8_t>(s.first_byte));

    const int16_t result = host_dialogue(a.dialogue);

    if (s.xon_at_end != 0) rs_put(a.serial, XON);
    rs_close(a.serial);
    if (o.message_bits != 0) {
        out.log_enable(0);
        if (s.silent == 0) out.out_char(BELL);
        out.out_char(LINE_FEED);
        out.log_enable(1);
        out.out_text(_("－KOV 処理終了－\n"));
    }
    if (o.log_file != nullptr) {
        std::fclose(o.log_file);
        o.log_file = nullptr;
    }
    return result;
}

int exit_code(int16_t result) {
    const int code = result & 0xFF;
    return (result < 0 && code == 0) ? 0xFF : code;
}
