#include "shell/entry.h"

#include <cstdio>

#include "serial/control_codes.h"
#include "shell/agent.h"

namespace {

constexpr uint8_t BELL = 0x07;
constexpr uint8_t LINE_FEED = 0x0A;

}  // namespace

int16_t kov_run(Agent& a, int argc, char** argv, char** envp) {
    int16_t parsed = parse_env(a, envp);
    if (parsed >= 0) parsed = parse_args(a, argc, argv);
    if (parsed == PARSE_EXIT_2) return 2;
    if (parsed < 0) return 1;

    Options& o = a.options;
    const RunSettings& s = a.settings;
    rs_open(a, a.ring_memory.data(), RING_SIZE);
    // A log that cannot be opened is not reported: the run goes on without one.
    o.log_file = (o.flags & FLAG_LOG) != 0 ? std::fopen(o.log_name, "a") : nullptr;
    log_enable(a, 1);
    if (o.message_bits != 0) out_text(a, "－KOV 処理開始－\n");
    if (s.first_byte != 0) rs_put(a, static_cast<uint8_t>(s.first_byte));

    const int16_t result = host_dialogue(a);

    if (s.xon_at_end != 0) rs_put(a, XON);
    rs_close(a);
    if (o.message_bits != 0) {
        log_enable(a, 0);
        if (s.silent == 0) out_char(a, BELL);
        out_char(a, LINE_FEED);
        log_enable(a, 1);
        out_text(a, "－KOV 処理終了－\n");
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
