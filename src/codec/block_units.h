// Block sizes on either side of the line: the transport parameter BS counts a packet's data in
// units of BLOCK_UNIT_BYTES, the one factor from a size in units to one in bytes. A quantity keeps
// its unit in its name (block_units, block_bytes) wherever it travels.
#pragma once

#include <cstdint>

constexpr int16_t BLOCK_UNIT_BYTES = 128;
// An exchange starts with BS 4 (512 bytes) until its negotiation.
constexpr int16_t RESET_BLOCK_UNITS = 4;
