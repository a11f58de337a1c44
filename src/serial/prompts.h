// Operator prompts: yes/no questions and typed lines, kept out of the log. While a prompt waits
// for a key the host waits for the agent, so every eight seconds without a key it is sent the
// keep-alive DLE ';'. Without a keyboard a prompt answers at once as an operator who declines.
// They live in the serial layer, which has all they use (the keyboard and the clock of the
// machine, the keep-alive on the line, the console), so that the transfers ask downward.
#pragma once

#include <cstdint>

struct SerialContext;

struct PromptState {
    int16_t prompt_second = 0;
};

constexpr const char* KEEP_ALIVE = "\x10;";

[[nodiscard]] int16_t key_wait(SerialContext& s, int16_t start);
int16_t ask_line(SerialContext& s, char* buffer, int16_t size);
[[nodiscard]] int16_t ask_yes_no(SerialContext& s, const char* question);
void cut_line_end(char* text);
