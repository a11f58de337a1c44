// The four check methods of B Plus on one running register: the B checksum (8-bit rotate and
// add), CRC-16/CCITT-FALSE, the RFC 1662 16-bit FCS and CRC-32. Each step is one table lookup.
// The state is a plain record so that the host tool can run the same code.
#pragma once

#include <array>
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
// Runs for every byte of a packet in both directions: inline at the call.
inline void check_update(CheckState& c, uint8_t byte);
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

// The tables and the step, here so that every caller inlines them.
namespace check_tables {

constexpr std::array<uint16_t, 256> make_crc16_msb_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i << 8;
        for (int bit = 0; bit < 8; ++bit) v = (v & 0x8000) ? ((v << 1) ^ 0x1021) : (v << 1);
        t[i] = static_cast<uint16_t>(v & 0xFFFF);
    }
    return t;
}

constexpr std::array<uint16_t, 256> make_fcs16_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? ((v >> 1) ^ 0x8408) : (v >> 1);
        t[i] = static_cast<uint16_t>(v);
    }
    return t;
}

constexpr std::array<uint32_t, 256> make_fcs32_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? ((v >> 1) ^ 0xEDB88320u) : (v >> 1);
        t[i] = v;
    }
    return t;
}

inline constexpr std::array<uint16_t, 256> TABLE1 = make_crc16_msb_table();
inline constexpr std::array<uint16_t, 256> TABLE2 = make_fcs16_table();
inline constexpr std::array<uint32_t, 256> TABLE3 = make_fcs32_table();

static_assert(TABLE1[1] == 0x1021);
static_assert(TABLE2[1] == 0x1189);
static_assert(TABLE3[1] == 0x77073096u);

// One step of method M; every other number runs the B checksum.
template <CheckMethod M>
[[gnu::always_inline]] inline void step(CheckRegister& r, uint8_t byte) {
    if constexpr (M == 1) {
        r.value16 =
            static_cast<uint16_t>(TABLE1[((r.value16 >> 8) ^ byte) & 0xFF] ^ (r.value16 << 8));
    } else if constexpr (M == 2) {
        r.value16 = static_cast<uint16_t>(TABLE2[(r.value16 ^ byte) & 0xFF] ^ (r.value16 >> 8));
    } else if constexpr (M == 3) {
        r.value32 = TABLE3[(r.value32 ^ byte) & 0xFF] ^ (r.value32 >> 8);
    } else {
        // The B checksum: an 8-bit rotate left, then an end-around-carry add.
        uint32_t v = static_cast<uint32_t>(r.value16) << 1;
        if (v > 255) v = (v & 0xFF) + 1;
        v += byte;
        if (v > 255) v = (v & 0xFF) + 1;
        r.value16 = static_cast<uint16_t>(v);
    }
}

}  // namespace check_tables

[[gnu::always_inline]] inline void check_update(CheckState& c, uint8_t byte) {
    using check_tables::step;
    switch (c.method) {
        case 1:
            return step<1>(c.reg, byte);
        case 2:
            return step<2>(c.reg, byte);
        case 3:
            return step<3>(c.reg, byte);
        default:
            return step<0>(c.reg, byte);
    }
}
