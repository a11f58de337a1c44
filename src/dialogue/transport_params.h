// Transport parameters: the host offers its set in a '+' packet, the agent answers with the
// agreed set (the smaller value of each field, the OR of the quote masks) and works with it. The
// reply goes out with the checksum and everything quoted; the agreed check method takes over
// after the send, the agreed quoting after the host's acknowledgement.
#pragma once

#include <array>
#include <cstdint>

struct Agent;

constexpr int PARAM_COUNT = 17;
constexpr int PARAM_WS = 0, PARAM_WR = 1, PARAM_BS = 2, PARAM_CM = 3, PARAM_DQ = 4, PARAM_TL = 5,
              PARAM_Q1 = 6, PARAM_Q8 = 13, PARAM_DR = 14, PARAM_UR = 15, PARAM_FI = 16;

using TransportParams = std::array<uint8_t, PARAM_COUNT>;

struct TransportState {
    TransportParams own_params{2, 2, 16, 3, 1, 0, 0x14, 0x00, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1};
    TransportParams default_params{0, 0, 0, 0, 0, 0, 0x14, 0x00, 0xD4, 0, 0, 0, 0, 0, 0, 0, 0};
    TransportParams agreed_params{};
    int16_t bs_in_force = 4;
    int16_t dr_in_force = 0;
    int16_t ur_in_force = 0;
    int16_t fi_in_force = 1;
};

[[nodiscard]] int16_t transport_reply(Agent& a);
[[nodiscard]] int16_t negotiate(Agent& a);
void show_params(Agent& a, const char* label, const uint8_t* set, int16_t count);
