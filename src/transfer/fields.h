// Reading fields out of a received packet: single bytes and decimal numbers (optional spaces, an
// optional '-', digits, and the spaces after them). A malformed field sets the error flag.
#pragma once

#include <cstdint>

struct Agent;

struct FieldCursor {
    uint16_t position = 0;  // offsets into PacketBuffer
    uint16_t end = 0;
    bool error = false;
};

void field_begin(Agent& a, uint16_t offset);
[[nodiscard]] int16_t field_byte(Agent& a);
[[nodiscard]] int32_t field_number(Agent& a);
