// The agent's side of the B Plus start-up and its main loop: the ENQ reply, the identification,
// the terminal state showing the host's text, and the packet state that dispatches '+' to the
// transport parameters and 'T' to the transfer commands. The end tells the host of a failure,
// drains the line and releases the buffers.
#pragma once

#include <cstdint>

#include "platform/messages.h"

struct DialogueContext;

enum class DialogueState : int16_t { terminal = 0, after_dle = 1, packet = 2 };

constexpr const char* ENQ_REPLY =
    "\x10++\x10"
    "0";
constexpr const char IDENTIFICATION[] = "#XXX,CA,RU7r,PB,+";

// No packet from the host within KOVWAIT in the terminal state (the host may not even have begun
// the protocol: text alone does not count), and no keyboard could have ended the wait. Its low
// byte, the exit code, is 4.
constexpr int16_t DIALOGUE_NO_HOST = -252;
constexpr const char* NO_HOST_TEXT = N_("ホストから応答がないので処理を中断します\n");
// The operator's abort key, the host's four-DLE abort or a failed read right after a DLE ended
// the run. Its low byte, the exit code, is 254: the abort key's in every state.
constexpr int16_t DIALOGUE_ABORTED = -2;
// KOVWAIT when nothing sets it: as long as rz waits for its sender.
constexpr int16_t FIRST_BYTE_WAIT_S = 60;
// KOVWINDOW: the send-ahead the agent offers, its WS and WR. As many as the sequence digits
// allow (the newest packet and eight before it outstanding) when nothing sets it; 2 is the offer
// of the program kov comes from, for a host that misbehaves with more. The negotiation agrees
// the smaller of the two offers, so a host that offers less gets what it offers.
constexpr uint8_t WINDOW_OFFER_MAX = 8;

[[nodiscard]] int16_t host_dialogue(DialogueContext& d);
// The dialogue's start: the agent's own parameters from the settings, PacketBuffer made and the
// window emptied, the transfers' buffers made. -1 when PacketBuffer cannot be made.
[[nodiscard]] int16_t link_init(DialogueContext& d);
void exchange_reset(DialogueContext& d);
// link_init and exchange_reset, as the dialogue starts: -1 when PacketBuffer cannot be made.
[[nodiscard]] int16_t dialogue_begin(DialogueContext& d);
[[nodiscard]] int16_t terminal_step(DialogueContext& d);
[[nodiscard]] int16_t after_dle_step(DialogueContext& d);
[[nodiscard]] int16_t packet_step(DialogueContext& d);
void identify_reply(DialogueContext& d);
void dialogue_end(DialogueContext& d, int16_t result);
