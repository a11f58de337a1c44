// The four check methods of B Plus on one running register: the B checksum (8-bit rotate and
// add), CRC-16/CCITT-FALSE, the RFC 1662 16-bit FCS and CRC-32. Each step is a table lookup.
// The state is a plain record so that the host tool can run the same code.
#pragma once

#include <cstdint>

using CheckMethod = int16_t;

struct CheckRegister {
    uint16_t value16 = 0;
    uint32_t value32 = 0;
};

struct CheckState {
    CheckMethod method = 0;
    CheckRegister reg;
};

void check_start(CheckState& c, uint8_t first);
// One byte; a run of them goes through check_over, which decides the method once.
void check_update(CheckState& c, uint8_t byte);
void check_over(CheckState& c, const uint8_t* bytes, uint32_t count);
// received: the check bytes, first received most significant. 1 holds, 0 fails.
[[nodiscard]] int16_t check_verify(CheckState& c, uint32_t received);
// Number of check bytes on the wire for a method: 1, 2 or 4.
[[nodiscard]] int check_byte_count(CheckMethod method);
// The sender's final step: complements the register for methods 2 and 3, then writes the check
// bytes in wire order into out (at least 4 bytes); returns how many.
int check_finish(CheckState& c, uint8_t out[4]);
// The register after the method's final step, as one number: what a resume request (Tr)
// carries. Methods 0 and 1 the register, method 2 its 16-bit complement, method 3 its 32-bit one.
[[nodiscard]] uint32_t check_final_value(const CheckState& c);
