// The settings kov takes from the environment beside KOV, each a number of its own variable:
// KOVWAIT, how many seconds kov waits for the host's first byte when no key can end the wait (no
// keyboard, or the line is the terminal itself), 0 waiting for ever; and KOVWINDOW, the
// send-ahead kov offers both ways. They are not option letters: the option language stays the
// one the KOV variable and the command line share.
#pragma once

#include <cstdint>

struct ShellContext;

// Takes KOVWAIT and KOVWINDOW from the environment into the run's settings. 0, or PARSE_EXIT_1
// with a complaint when one of them is not a number in its range.
[[nodiscard]] int16_t take_first_byte_wait(ShellContext& sh, char** envp);
