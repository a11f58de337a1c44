// Running kov on the terminal's line. kov is the binary next to kovterm, else the one on PATH,
// with the options after "--" (KOV comes with the environment). Its keyboard is the user's
// terminal, in the settings the user had (kovterm's raw mode is taken back first), so kov's
// prompts, its abort key and Ctrl-C work as they do without kovterm; kovterm ignores SIGINT
// meanwhile and passes SIGTERM and SIGHUP on to kov. Its console (standard output and error)
// comes through a pseudo-terminal to the screen, so that the file it names is seen for the result
// line. Its line is the device itself (KOVLINE, the same path), or a pseudo-terminal that kovterm
// relays to the line in both directions. One poll() waits for all of it and for kov's end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "screen.h"
#include "term_line.h"

struct KovOutcome {
    int wait_status = 0;
    std::string file;          // the file kov named, if it did
    int passed_on_signal = 0;  // SIGTERM or SIGHUP that came to kovterm while kov ran
};

// `handed`: the host's bytes that followed its ENQ, which kov reads first (relay only: a device
// kov reads itself).
[[nodiscard]] KovOutcome run_kov(TermLine& line, Screen& screen,
                                 const std::vector<std::string>& kov_args,
                                 std::span<const uint8_t> handed);
