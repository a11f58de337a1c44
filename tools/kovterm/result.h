// The one line the terminal shows when kov has ended: the file it named and how it ended, in
// words, from the wait status. The codes are kov's own (README, "Exit codes").
#pragma once

#include <string>
#include <string_view>

// kov could not be started (not found, not executable): the child's code, as a shell has it.
constexpr int KOV_NOT_STARTED = 127;

[[nodiscard]] std::string exit_in_words(int wait_status);
[[nodiscard]] std::string result_line(std::string_view file, int wait_status);
