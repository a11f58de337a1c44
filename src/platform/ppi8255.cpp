/*
 * Tells the two kinds of control word apart: a mode word also clears port C, the other changes one
 * bit.
 */
#include "platform/ppi8255.h"

void Ppi8255::write_control(uint8_t value) {
    if ((value & 0x80) != 0) {
        mode_ = value;
        port_c_ = 0;
        return;
    }
    // 0x05 selects bit 2, giving the mask 0x04, and its low bit sets it; 0x04 clears the same bit.
    const uint8_t bit = static_cast<uint8_t>(1u << ((value >> 1) & 0x07));
    if ((value & 0x01) != 0) {
        port_c_ |= bit;
    } else {
        port_c_ &= static_cast<uint8_t>(~bit);
    }
}
