// The packet receiver: one state machine of thirteen states that reads everything the host sends
// while the agent waits for a packet (receiving mode) or for acknowledgements (sending mode). It
// checks and stores packets, refuses bad ones with NAK, acknowledges duplicates again, asks the
// host with two ENQs where it stands and starts the resend.
#pragma once

#include <cstdint>
#include <optional>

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

// One run of packet_receive: its mode and the check bytes gathered so far (first most significant).
struct RxRun {
    ReceiveMode mode = ReceiveMode::receiving;
    uint32_t received_check = 0;
};

const char* to_string(RxState s);
// Runs the state in rx_state once and sets rx_state to the next one; the run's result when the
// state ends the run (rx_state is then wait_dle), else nothing. packet_receive is these steps.
[[nodiscard]] std::optional<int16_t> rx_step(Agent& a, RxRun& run);
[[nodiscard]] int16_t packet_receive(Agent& a, ReceiveMode mode);
[[nodiscard]] int16_t await_packet(Agent& a, int16_t first_state);
// True when a packet from the host has been accepted and not yet taken (it is in PacketBuffer).
[[nodiscard]] bool host_packet_pending(const Agent& a);
