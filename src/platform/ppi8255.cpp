#include "platform/ppi8255.h"

uint8_t Ppi8255::read_port_b() const {
    // Carrier and ring are not wired to anything here: both read inactive (1).
    uint8_t b = PORT_B_CI | PORT_B_CD;
    if (!cts_asserted_) b |= PORT_B_CS;
    return b;
}

void Ppi8255::write_control(uint8_t value) {
    if ((value & 0x80) != 0) {
        mode_ = value;
        port_c_ = 0;
        return;
    }
    const uint8_t bit = static_cast<uint8_t>(1u << ((value >> 1) & 0x07));
    if ((value & 0x01) != 0) {
        port_c_ |= bit;
    } else {
        port_c_ &= static_cast<uint8_t>(~bit);
    }
}
