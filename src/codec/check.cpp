/*
 * Computes and checks the four check types a packet can carry: an 8-bit rotating checksum, two
 * 16-bit CRCs and a 32-bit one. Lookup tables are built at compile time, and the method in
 * CheckState picks which of them a byte goes through. A block goes through check_start with its
 * first byte, then check_update or check_over for the rest, in any mix. The sender ends with
 * check_finish, the receiver with check_verify; for the two reflected CRCs both change the
 * register, so each block ends once and the next begins at check_start.
 */
#include "codec/check.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> make_crc16_msb_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i << 8;
        // Highest bit first. Bits pushed above bit 15 pile up in the 32-bit v, but the test looks
        // at bit 15 alone and the mask below drops them. For i = 1, seven shifts take 0x100 to
        // 0x8000 and the eighth leaves 0x1021.
        for (int bit = 0; bit < 8; ++bit) v = (v & 0x8000) ? ((v << 1) ^ 0x1021) : (v << 1);
        t[i] = static_cast<uint16_t>(v & 0xFFFF);
    }
    return t;
}

constexpr std::array<uint16_t, 256> make_fcs16_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        // Lowest bit first, so the register shifts right and 0x8408 is 0x1021 with its bits
        // mirrored.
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

constexpr std::array<uint16_t, 256> TABLE1 = make_crc16_msb_table();
constexpr std::array<uint16_t, 256> TABLE2 = make_fcs16_table();
constexpr std::array<uint32_t, 256> TABLE3 = make_fcs32_table();

// Entry 1 pins both polynomial and bit order: a wrong constant or shift direction stops the build.
static_assert(TABLE1[1] == 0x1021);
static_assert(TABLE2[1] == 0x1189);
static_assert(TABLE3[1] == 0x77073096u);

// One step of method M; every other number runs the B checksum.
template <CheckMethod M>
[[gnu::always_inline]] inline void step(CheckRegister& r, uint8_t byte) {
    if constexpr (M == CheckMethod::crc16) {
        r.value16 =
            static_cast<uint16_t>(TABLE1[((r.value16 >> 8) ^ byte) & 0xFF] ^ (r.value16 << 8));
    } else if constexpr (M == CheckMethod::fcs16) {
        r.value16 = static_cast<uint16_t>(TABLE2[(r.value16 ^ byte) & 0xFF] ^ (r.value16 >> 8));
    } else if constexpr (M == CheckMethod::crc32) {
        r.value32 = TABLE3[(r.value32 ^ byte) & 0xFF] ^ (r.value32 >> 8);
    } else {
        // The B checksum: an 8-bit rotate left, then an end-around-carry add.
        uint32_t v = static_cast<uint32_t>(r.value16) << 1;
        // The bit shifted out returns at the bottom: 0x81 becomes 0x102, then 0x03.
        if (v > 255) v = (v & 0xFF) + 1;
        v += byte;
        // The carry is added back in: 0xFF + 0xFF = 0x1FE gives 0xFF, so the register fits in 8
        // bits after each step.
        if (v > 255) v = (v & 0xFF) + 1;
        r.value16 = static_cast<uint16_t>(v);
    }
}

// What the register holds after a block and its own complemented check bytes have both run through
// it, whatever the block was. check_verify compares with these.
constexpr uint16_t FCS16_GOOD = 0xF0B8;
constexpr uint32_t FCS32_GOOD = 0xDEBB20E3u;

// A run takes four bytes per step: a table for a byte followed by k zero bytes lets the
// lookups of one step run side by side instead of each waiting for the one before.
// [k]: a byte followed by k zeros; [0] is the one-byte table.
constexpr std::array<std::array<uint16_t, 256>, 4> crc16_msb_quad_tables() {
    std::array<std::array<uint16_t, 256>, 4> t{};
    t[0] = TABLE1;
    for (int k = 1; k < 4; ++k) {
        // Each entry is the one from the table before, stepped over one more zero byte; with a
        // zero byte the index is the register's top byte alone. t[1][1] comes from 0x1021: 0x2100
        // ^ TABLE1[0x10] (0x1231) = 0x3331.
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] << 8) ^ TABLE1[t[k - 1][i] >> 8]);
    }
    return t;
}

constexpr std::array<std::array<uint16_t, 256>, 4> fcs16_quad_tables() {
    std::array<std::array<uint16_t, 256>, 4> t{};
    t[0] = TABLE2;
    for (int k = 1; k < 4; ++k) {
        // The same zero-byte step for a reflected register, whose next index is its low byte.
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ TABLE2[t[k - 1][i] & 0xFF]);
    }
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, 4> fcs32_quad_tables() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    t[0] = TABLE3;
    for (int k = 1; k < 4; ++k) {
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ TABLE3[t[k - 1][i] & 0xFF];
    }
    return t;
}

constexpr std::array<std::array<uint16_t, 256>, 4> QUAD1 = crc16_msb_quad_tables();
constexpr std::array<std::array<uint16_t, 256>, 4> QUAD2 = fcs16_quad_tables();
constexpr std::array<std::array<uint32_t, 256>, 4> QUAD3 = fcs32_quad_tables();

// On a copy of the register: the bytes could alias the one in memory, which would then be
// stored and loaded again for every byte.
template <CheckMethod M>
void over_as(CheckRegister& r, const uint8_t* bytes, uint32_t count) {
    CheckRegister local = r;
    uint32_t i = 0;
    // The checksum has no branch here: its carries do not split into XORed table lookups, so its
    // whole run goes through the byte loop at the end.
    if constexpr (M == CheckMethod::crc16) {
        for (; i + 4 <= count; i += 4) {
            // The 16-bit register is used up by the first two bytes, so the last two are looked up
            // unmixed. The first byte sits in the top half of x and has three bytes after it,
            // hence QUAD1[3].
            const uint32_t x = local.value16 ^ ((uint32_t{bytes[i]} << 8) | bytes[i + 1]);
            local.value16 = static_cast<uint16_t>(QUAD1[3][x >> 8] ^ QUAD1[2][x & 0xFF] ^
                                                  QUAD1[1][bytes[i + 2]] ^ QUAD1[0][bytes[i + 3]]);
        }
    } else if constexpr (M == CheckMethod::fcs16) {
        for (; i + 4 <= count; i += 4) {
            // Mirrored order: the first byte meets the register's low half, so x & 0xFF goes to
            // QUAD2[3].
            const uint32_t x = local.value16 ^ (bytes[i] | (uint32_t{bytes[i + 1]} << 8));
            local.value16 = static_cast<uint16_t>(QUAD2[3][x & 0xFF] ^ QUAD2[2][x >> 8] ^
                                                  QUAD2[1][bytes[i + 2]] ^ QUAD2[0][bytes[i + 3]]);
        }
    } else if constexpr (M == CheckMethod::crc32) {
        for (; i + 4 <= count; i += 4) {
            // A 32-bit register reaches all four bytes. Building x by shifts keeps it independent
            // of the machine's byte order and of the alignment of bytes.
            const uint32_t x =
                local.value32 ^ (bytes[i] | (uint32_t{bytes[i + 1]} << 8) |
                                 (uint32_t{bytes[i + 2]} << 16) | (uint32_t{bytes[i + 3]} << 24));
            local.value32 = QUAD3[3][x & 0xFF] ^ QUAD3[2][(x >> 8) & 0xFF] ^
                            QUAD3[1][(x >> 16) & 0xFF] ^ QUAD3[0][x >> 24];
        }
    }
    // Takes the zero to three bytes left over: of a count of 10, eight go above and two here. A
    // count of 0 leaves the register as it was.
    for (; i < count; ++i) step<M>(local, bytes[i]);
    r = local;
}

}  // namespace

void check_start(CheckState& c, uint8_t first) {
    if (c.method == CheckMethod::checksum) {
        // The checksum starts from zero. A CRC starts from all ones, so that leading zero bytes
        // still change the result.
        c.reg.value16 = 0;
    } else {
        c.reg.value16 = 0xFFFF;
        c.reg.value32 = 0xFFFFFFFFu;
    }
    check_update(c, first);
}

void check_update(CheckState& c, uint8_t byte) {
    switch (c.method) {
        case CheckMethod::crc16:
            return step<CheckMethod::crc16>(c.reg, byte);
        case CheckMethod::fcs16:
            return step<CheckMethod::fcs16>(c.reg, byte);
        case CheckMethod::crc32:
            return step<CheckMethod::crc32>(c.reg, byte);
        default:
            return step<CheckMethod::checksum>(c.reg, byte);
    }
}

// Gives the same register as check_update on each byte in turn, so a block may be cut into runs at
// any point.
void check_over(CheckState& c, const uint8_t* bytes, uint32_t count) {
    // The method is decided once for the run of bytes, not per byte.
    switch (c.method) {
        case CheckMethod::crc16:
            return over_as<CheckMethod::crc16>(c.reg, bytes, count);
        case CheckMethod::fcs16:
            return over_as<CheckMethod::fcs16>(c.reg, bytes, count);
        case CheckMethod::crc32:
            return over_as<CheckMethod::crc32>(c.reg, bytes, count);
        default:
            return over_as<CheckMethod::checksum>(c.reg, bytes, count);
    }
}

// Returns 1 on a match. received holds the check bytes in the order sent, the first one highest,
// which for the reflected CRCs is not the number check_final_value returns: an FCS of 0x906E is
// sent as 6E 90 and must arrive here as 0x6E90.
int16_t check_verify(CheckState& c, uint32_t received) {
    switch (c.method) {
        case CheckMethod::checksum:
        case CheckMethod::crc16:
            return received == c.reg.value16 ? 1 : 0;
        case CheckMethod::fcs16:
            // Runs the received bytes through the register as if they were data, which alters it;
            // a second call on the same state would fail.
            check_update(c, static_cast<uint8_t>(received >> 8));
            check_update(c, static_cast<uint8_t>(received));
            return c.reg.value16 == FCS16_GOOD ? 1 : 0;
        case CheckMethod::crc32:
            check_update(c, static_cast<uint8_t>(received >> 24));
            check_update(c, static_cast<uint8_t>(received >> 16));
            check_update(c, static_cast<uint8_t>(received >> 8));
            check_update(c, static_cast<uint8_t>(received));
            return c.reg.value32 == FCS32_GOOD ? 1 : 0;
        default:
            return 0;
    }
}

// Must agree with the count check_finish returns for the same method.
int check_byte_count(CheckMethod method) {
    switch (method) {
        case CheckMethod::crc16:
        case CheckMethod::fcs16:
            return 2;
        case CheckMethod::crc32:
            return 4;
        default:
            return 1;  // every other number runs the B checksum
    }
}

// Writes the check bytes in sending order and returns how many; the rest of out is left untouched.
// crc16 goes high byte first, the reflected CRCs low byte first.
int check_finish(CheckState& c, uint8_t out[4]) {
    CheckRegister& r = c.reg;
    switch (c.method) {
        case CheckMethod::crc16:
            out[0] = static_cast<uint8_t>(r.value16 >> 8);
            out[1] = static_cast<uint8_t>(r.value16);
            return 2;
        case CheckMethod::fcs16:
            // The complement is stored in the register, so a second call would undo it, and
            // check_final_value has to be asked before this one.
            r.value16 = static_cast<uint16_t>(~r.value16);
            out[0] = static_cast<uint8_t>(r.value16);
            out[1] = static_cast<uint8_t>(r.value16 >> 8);
            return 2;
        case CheckMethod::crc32:
            r.value32 = ~r.value32;
            out[0] = static_cast<uint8_t>(r.value32);
            out[1] = static_cast<uint8_t>(r.value32 >> 8);
            out[2] = static_cast<uint8_t>(r.value32 >> 16);
            out[3] = static_cast<uint8_t>(r.value32 >> 24);
            return 4;
        default:
            out[0] = static_cast<uint8_t>(r.value16);
            return 1;
    }
}

uint32_t check_final_value(const CheckState& c) {
    switch (c.method) {
        case CheckMethod::fcs16:
            // The cast drops the upper ones that ~ leaves after promotion to int: 0x6F91 gives
            // 0x906E, not 0xFFFF906E.
            return static_cast<uint16_t>(~c.reg.value16);
        case CheckMethod::crc32:
            return ~c.reg.value32;
        default:
            return c.reg.value16;
    }
}
