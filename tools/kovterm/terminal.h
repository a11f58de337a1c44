// The terminal itself: one poll() over the keyboard (standard input, raw while the terminal has
// it) and the line. Keys go to the line, the escape key opens the menu; the host's bytes go to
// the screen until an ENQ, which starts kov (unless -n). kov runs with the terminal in the
// user's own settings; afterwards the result line, and the terminal is raw again.
#pragma once

#include "options.h"

// The exit code of the whole session.
[[nodiscard]] int run_terminal(const TermOptions& o);
