// Reading fields out of a received packet: single bytes and decimal numbers (optional spaces, an
// optional '-', digits, and the spaces after them). A malformed field sets the error flag; so does
// a number of more than 32 bits, which no field can hold.
#pragma once

#include <cstdint>

struct TransferContext;

struct FieldCursor {
    uint16_t position = 0;  // offsets into PacketBuffer
    uint16_t end = 0;
    bool error = false;
    // A number has passed what 32 bits hold (a size of 4 GiB or more); the error flag is set too.
    bool too_large = false;
};

void field_begin(TransferContext& t, uint16_t offset);
[[nodiscard]] int16_t field_byte(TransferContext& t);
[[nodiscard]] int32_t field_number(TransferContext& t);
