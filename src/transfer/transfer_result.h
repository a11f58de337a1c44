// What every transfer reports back (TransferResult), the limit of the sizes the protocol carries,
// and the endings the commands, the download and the upload share: a file too large, a command
// not taken where it came, a transfer abandoned.
#pragma once

#include <cstdint>

struct TransferContext;

constexpr int16_t TRANSFER_DONE = 1;
constexpr int16_t TRANSFER_INFO_TAKEN = 2;
constexpr int16_t TRANSFER_RESTART = 3;
constexpr int16_t TRANSFER_FAILED = -1;
constexpr int16_t TRANSFER_TOO_SLOW = -2;
// The operator's abort key (or a signal in its place) ended the transfer. Its low byte, the exit
// code, is 254: the abort key's in every state.
constexpr int16_t TRANSFER_ABORTED = -514;

// Sizes and positions travel as unsigned 32-bit numbers: a file of 4 GiB or more cannot be
// described to the host, nor resumed, nor told apart from a shorter one.
constexpr uint64_t PROTOCOL_SIZE_MAX = UINT32_MAX;

// True when count bytes and more bytes after them stay within PROTOCOL_SIZE_MAX.
constexpr bool protocol_carries(uint64_t count, uint64_t more) {
    return count <= PROTOCOL_SIZE_MAX && more <= PROTOCOL_SIZE_MAX - count;
}

// "The transfer is abandoned", after the operator's cancel (once) when the operator gave up.
void say_abandoned(TransferContext& t);
// A transfer that would pass PROTOCOL_SIZE_MAX: the message (none: already shown), the failure
// packet, -1.
[[nodiscard]] int16_t refuse_too_large(TransferContext& t, const char* message);
// A 'T' packet whose letter has no place where it came: the message, the failure packet, -1.
[[nodiscard]] int16_t refuse_command(TransferContext& t);
