// The packet receiver: one state machine of thirteen states that reads everything the host sends
// while the agent waits for a packet (receiving mode) or for acknowledgements (sending mode). It
// checks and stores packets, refuses bad ones with NAK, acknowledges duplicates again, asks the
// host with two ENQs where it stands and starts the resend.
#pragma once

#include <cstdint>

struct Agent;

enum class RxState : int16_t {
    wait_dle = 1,
    after_dle = 2,
    sequence = 3,
    packet_bytes = 4,
    first_check = 5,
    more_check = 6,
    verify = 7,
    verify_sum = 8,
    accept = 9,
    nak = 10,
    ack = 11,
    enquire = 12,
    resend = 13,
};

enum class ReceiveMode : int16_t { receiving = 0, sending = 1 };

constexpr int16_t RX_ABANDONED = -259;
constexpr int16_t RX_TOO_MANY_NAKS = -260;

const char* to_string(RxState s);
[[nodiscard]] int16_t packet_receive(Agent& a, ReceiveMode mode);
[[nodiscard]] int16_t await_packet(Agent& a, int16_t first_state);
