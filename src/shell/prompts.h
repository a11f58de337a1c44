// Operator prompts: yes/no questions and typed lines, kept out of the log. While a prompt waits
// for a key the host waits for the agent, so every eight seconds without a key it is sent the
// keep-alive DLE ';'. Without a keyboard a prompt answers at once as an operator who declines.
#pragma once

#include <cstdint>

struct Agent;

struct PromptState {
    int16_t prompt_second = 0;
};

constexpr const char* KEEP_ALIVE = "\x10;";

[[nodiscard]] int16_t key_wait(Agent& a, int16_t start);
int16_t ask_line(Agent& a, char* buffer, int16_t size);
[[nodiscard]] int16_t ask_yes_no(Agent& a, const char* question);
void cut_line_end(char* text);
