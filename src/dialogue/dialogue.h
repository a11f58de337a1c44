// The agent's side of the B Plus start-up and its main loop: the ENQ reply, the identification,
// the terminal state showing the host's text, and the packet state that dispatches '+' to the
// transport parameters and 'T' to the transfer commands. The end tells the host of a failure,
// drains the line and releases the buffers.
#pragma once

#include <cstdint>

struct Agent;

enum class DialogueState : int16_t { terminal = 0, after_dle = 1, packet = 2 };

struct DialogueContext {
    DialogueState state = DialogueState::terminal;
};

constexpr const char* ENQ_REPLY =
    "\x10++\x10"
    "0";
constexpr const char IDENTIFICATION[] = "#XXX,CA,RU7r,PB,+";

[[nodiscard]] int16_t host_dialogue(Agent& a);
[[nodiscard]] int16_t link_init(Agent& a);
void exchange_reset(Agent& a);
[[nodiscard]] int16_t terminal_step(Agent& a);
[[nodiscard]] int16_t after_dle_step(Agent& a);
[[nodiscard]] int16_t packet_step(Agent& a);
void identify_reply(Agent& a);
void dialogue_end(Agent& a, int16_t result);
