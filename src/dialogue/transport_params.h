// Transport parameters: the host offers its set in a '+' packet, the agent answers with the
// agreed set (the smaller value of each field, the OR of the quote masks) and works with it. The
// reply goes out with the checksum and everything quoted; the agreed check method takes over
// after the send, the agreed quoting after the host's acknowledgement.
#pragma once

#include <array>
#include <cstdint>

#include "codec/block_units.h"

class ConsoleSink;
struct DialogueContext;

constexpr int PARAM_COUNT = 17;
constexpr int PARAM_WS = 0, PARAM_WR = 1, PARAM_BS = 2, PARAM_CM = 3, PARAM_DQ = 4, PARAM_TL = 5,
              PARAM_Q1 = 6, PARAM_Q8 = 13, PARAM_DR = 14, PARAM_UR = 15, PARAM_FI = 16;

using TransportParams = std::array<uint8_t, PARAM_COUNT>;

struct TransportState {
    TransportParams own_params{8, 8, 16, 3, 1, 0, 0x14, 0x00, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1};
    TransportParams default_params{0, 0, 0, 0, 0, 0, 0x14, 0x00, 0xD4, 0, 0, 0, 0, 0, 0, 0, 0};
    TransportParams agreed_params{};
    // The values in force are the transfers' (TransferContext::in_force), which follow them.
};

[[nodiscard]] int16_t transport_reply(DialogueContext& d);
[[nodiscard]] int16_t negotiate(DialogueContext& d);
void show_params(ConsoleSink& console, const char* label, const uint8_t* set, int16_t count);
