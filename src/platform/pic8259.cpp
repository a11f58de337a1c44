#include "platform/pic8259.h"

void Pic8259::write(bool a0, uint8_t value) {
    if (!a0) {
        if ((value & 0x10) != 0) {
            // ICW1: D4 = 1; D1 SNGL (no ICW3), D0 IC4 (ICW4 follows). Initialisation clears the
            // mask and the in-service register.
            icw1_ = value;
            imr_ = 0;
            isr_ = 0;
            read_isr_ = false;
            init_ = InitStep::icw2;
        } else if ((value & 0x08) == 0) {
            // OCW2: D7 R, D6 SL, D5 EOI, D2-D0 level. 0x20 non-specific EOI clears the
            // highest-priority bit in service; 0x60+L (specific EOI) clears bit L. Rotations
            // are not used on this machine.
            const uint8_t r_sl_eoi = value >> 5;
            if (r_sl_eoi == 0x1) {
                isr_ &= static_cast<uint8_t>(isr_ - 1);  // the lowest bit set: the highest level
            } else if (r_sl_eoi == 0x3) {
                isr_ &= static_cast<uint8_t>(~(1u << (value & 0x07)));
            }
        } else {
            // OCW3: D1 RR, D0 RIS: 10 reads IRR, 11 reads ISR at port 0x00.
            if ((value & 0x02) != 0) read_isr_ = (value & 0x01) != 0;
        }
        return;
    }
    switch (init_) {
        case InitStep::ready:
            imr_ = value;  // OCW1
            return;
        case InitStep::icw2:
            icw2_ = value;
            if ((icw1_ & 0x02) == 0) {
                init_ = InitStep::icw3;
            } else {
                init_ = (icw1_ & 0x01) != 0 ? InitStep::icw4 : InitStep::ready;
            }
            return;
        case InitStep::icw3:
            init_ = (icw1_ & 0x01) != 0 ? InitStep::icw4 : InitStep::ready;
            return;
        case InitStep::icw4:
            init_ = InitStep::ready;
            return;
    }
}

int Pic8259::pending() const {
    // The lowest level that is either requested and unmasked or in service decides: a request
    // there is served, an interrupt in service there blocks it and everything below.
    const unsigned candidates = static_cast<unsigned>((irr_ & ~imr_) | isr_);
    if (candidates == 0) return -1;
    const int ir = __builtin_ctz(candidates);
    return (isr_ & (1u << ir)) != 0 ? -1 : ir;
}

uint8_t Pic8259::acknowledge(int ir) {
    const uint8_t bit = static_cast<uint8_t>(1u << ir);
    isr_ |= bit;
    irr_ &= static_cast<uint8_t>(~bit);
    return vector_of(ir);
}
