// KOVWAIT: how many seconds kov waits for the host's first byte when no key can end the wait (no
// keyboard, or the line is the terminal itself); 0 waits for ever. It is not an option letter:
// the option language stays the one the KOV variable and the command line share.
#pragma once

#include <cstdint>

struct ShellContext;

// Takes KOVWAIT from the environment into the run's settings. 0, or PARSE_EXIT_1 with a
// complaint when it is not a number of seconds.
[[nodiscard]] int16_t take_first_byte_wait(ShellContext& sh, char** envp);
