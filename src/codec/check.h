// The four check methods of B Plus on one running register: the B checksum (8-bit rotate and
// add), CRC-16/CCITT-FALSE, the RFC 1662 16-bit FCS and CRC-32. Each step is a table lookup.
// The state is a plain record so that the host tool can run the same code.
#pragma once

#include <array>
#include <cstdint>

// The number is what the wire carries (CM of the transport parameters); a number outside 0-3
// runs the B checksum and never verifies.
enum class CheckMethod : int16_t { checksum = 0, crc16 = 1, fcs16 = 2, crc32 = 3 };

[[nodiscard]] constexpr int16_t check_method_number(CheckMethod m) {
    return static_cast<int16_t>(m);
}
[[nodiscard]] constexpr CheckMethod check_method_from_number(int number) {
    return static_cast<CheckMethod>(number);
}
[[nodiscard]] constexpr bool check_method_known(CheckMethod m) {
    return m >= CheckMethod::checksum && m <= CheckMethod::crc32;
}
constexpr std::array<CheckMethod, 4> CHECK_METHODS = {CheckMethod::checksum, CheckMethod::crc16,
                                                      CheckMethod::fcs16, CheckMethod::crc32};

struct CheckRegister {
    uint16_t value16 = 0;
    uint32_t value32 = 0;
};

struct CheckState {
    CheckMethod method = CheckMethod::checksum;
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
// The sender's final step: complements the register for the two FCS methods, then writes the check
// bytes in wire order into out (at least 4 bytes); returns how many.
int check_finish(CheckState& c, uint8_t out[4]);
// The register after the method's final step, as one number: what a resume request (Tr)
// carries. The checksum and CRC-16 the register, the 16-bit FCS its 16-bit complement, CRC-32
// its 32-bit one.
[[nodiscard]] uint32_t check_final_value(const CheckState& c);
