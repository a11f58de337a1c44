/*
 * Keeps a running check value over one packet: check_start sets the register for the method and
 * takes the first byte, then check_update or check_over takes the rest in order. A receiver ends
 * with check_verify, a sender with check_finish. The CheckState passed in carries everything
 * between calls, so it must be started again for each packet.
 */
#include "link/check.h"

namespace {

// What the register holds once sound data and its complemented check bytes, low byte first, have
// run through it, whatever the data was.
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

namespace {

template <CheckMethod M>
void over_as(CheckRegister& r, const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) check_tables::step<M>(r, bytes[i]);
}

}  // namespace

void check_over(CheckState& c, const uint8_t* bytes, uint32_t count) {
    // The method is decided once for the run of bytes, not per byte.
    switch (c.method) {
        case 1:
            return over_as<1>(c.reg, bytes, count);
        case 2:
            return over_as<2>(c.reg, bytes, count);
        case 3:
            return over_as<3>(c.reg, bytes, count);
        default:
            return over_as<0>(c.reg, bytes, count);
    }
}

int16_t check_verify(CheckState& c, uint32_t received) {
    switch (c.method) {
        case 0:
        case 1:
            return received == c.reg.value16 ? 1 : 0;
        case 2:
            // The check bytes go through the register in the order they arrived, which changes it:
            // verifying again needs a fresh run over the packet.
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
            // Stored back, so a second call would undo the complement.
            r.value16 = static_cast<uint16_t>(~r.value16);
            out[0] = static_cast<uint8_t>(r.value16);
            out[1] = static_cast<uint8_t>(r.value16 >> 8);
            return 2;
        case 3:
            r.value32 = ~r.value32;
            // Low byte first: a complemented value of 0xCBF43926 goes out as 26 39 F4 CB.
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

// Leaves the register alone, so it can be read mid-packet; after check_finish, methods 2 and 3
// would give the uncomplemented value.
uint32_t check_final_value(const CheckState& c) {
    switch (c.method) {
        case 2:
            // The cast drops the high bits that promotion to int adds: 0x1234 gives 0xEDCB, not
            // 0xFFFFEDCB.
            return static_cast<uint16_t>(~c.reg.value16);
        case 3:
            return ~c.reg.value32;
        default:
            return c.reg.value16;
    }
}
