#include "link/check.h"

#include <array>

namespace {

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

constexpr std::array<uint16_t, 256> TABLE1 = make_crc16_msb_table();
constexpr std::array<uint16_t, 256> TABLE2 = make_fcs16_table();
constexpr std::array<uint32_t, 256> TABLE3 = make_fcs32_table();

static_assert(TABLE1[1] == 0x1021);
static_assert(TABLE2[1] == 0x1189);
static_assert(TABLE3[1] == 0x77073096u);

constexpr uint16_t FCS16_GOOD = 0xF0B8;
constexpr uint32_t FCS32_GOOD = 0xDEBB20E3u;

}  // namespace

void check_start(CheckState& c, uint8_t first) {
    if (c.method == 0) {
        c.reg.value16 = 0;
    } else {
        c.reg.value16 = 0xFFFF;
        c.reg.value32 = 0xFFFFFFFFu;
    }
    check_update(c, first);
}

void check_update(CheckState& c, uint8_t byte) {
    CheckRegister& r = c.reg;
    switch (c.method) {
        case 1:
            r.value16 =
                static_cast<uint16_t>(TABLE1[((r.value16 >> 8) ^ byte) & 0xFF] ^ (r.value16 << 8));
            return;
        case 2:
            r.value16 = static_cast<uint16_t>(TABLE2[(r.value16 ^ byte) & 0xFF] ^ (r.value16 >> 8));
            return;
        case 3:
            r.value32 = TABLE3[(r.value32 ^ byte) & 0xFF] ^ (r.value32 >> 8);
            return;
        default: {
            // The B checksum: an 8-bit rotate left, then an end-around-carry add.
            uint32_t v = static_cast<uint32_t>(r.value16) << 1;
            if (v > 255) v = (v & 0xFF) + 1;
            v += byte;
            if (v > 255) v = (v & 0xFF) + 1;
            r.value16 = static_cast<uint16_t>(v);
            return;
        }
    }
}

void check_over(CheckState& c, const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) check_update(c, bytes[i]);
}

int16_t check_verify(CheckState& c, uint32_t received) {
    switch (c.method) {
        case 0:
        case 1:
            return received == c.reg.value16 ? 1 : 0;
        case 2:
            check_update(c, static_cast<uint8_t>(received >> 8));
            check_update(c, static_cast<uint8_t>(received));
            return c.reg.value16 == FCS16_GOOD ? 1 : 0;
        case 3:
            check_update(c, static_cast<uint8_t>(received >> 24));
            check_update(c, static_cast<uint8_t>(received >> 16));
            check_update(c, static_cast<uint8_t>(received >> 8));
            check_update(c, static_cast<uint8_t>(received));
            return c.reg.value32 == FCS32_GOOD ? 1 : 0;
        default:
            return 0;
    }
}

int check_byte_count(CheckMethod method) {
    switch (method) {
        case 1:
        case 2:
            return 2;
        case 3:
            return 4;
        default:
            return 1;  // every other number runs the B checksum
    }
}

int check_finish(CheckState& c, uint8_t out[4]) {
    CheckRegister& r = c.reg;
    switch (c.method) {
        case 1:
            out[0] = static_cast<uint8_t>(r.value16 >> 8);
            out[1] = static_cast<uint8_t>(r.value16);
            return 2;
        case 2:
            r.value16 = static_cast<uint16_t>(~r.value16);
            out[0] = static_cast<uint8_t>(r.value16);
            out[1] = static_cast<uint8_t>(r.value16 >> 8);
            return 2;
        case 3:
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
        case 2:
            return static_cast<uint16_t>(~c.reg.value16);
        case 3:
            return ~c.reg.value32;
        default:
            return c.reg.value16;
    }
}
