// Intel 8259A programmable interrupt controller, the PC-98's master: port 0x00 takes ICW1, OCW2
// and OCW3 and reads IRR or ISR; port 0x02 takes ICW2-4 during initialisation and OCW1 (the
// interrupt mask) after it, and reads the mask. Fully nested mode: a request is served only when
// no interrupt of equal or higher priority (lower IR number) is in service.
#pragma once

#include <cstdint>

class Pic8259 {
public:
    static constexpr uint8_t EOI_NON_SPECIFIC = 0x20;

    uint8_t read(bool a0) const {
        if (a0) return imr_;
        return read_isr_ ? isr_ : irr_;
    }
    void write(bool a0, uint8_t value);

    // An IR input's level; the request stays pending while the level is high.
    void set_irq(int ir, bool level) {
        const auto bit = static_cast<uint8_t>(1u << ir);
        irr_ = static_cast<uint8_t>(level ? irr_ | bit : irr_ & ~bit);
    }
    // The IR number that would be served now, or -1.
    int pending() const;
    // The CPU takes the interrupt: the request goes in service; the result is its vector.
    uint8_t acknowledge(int ir);
    uint8_t vector_of(int ir) const { return static_cast<uint8_t>((icw2_ & 0xF8) + ir); }

    // Side-effect-free peeks.
    uint8_t imr() const { return imr_; }
    uint8_t isr() const { return isr_; }
    uint8_t irr() const { return irr_; }

private:
    enum class InitStep { ready, icw2, icw3, icw4 };

    uint8_t irr_ = 0;
    uint8_t isr_ = 0;
    // As the PC-98 BIOS leaves it: timer, keyboard and the slave's cascade unmasked, IR4 masked.
    uint8_t imr_ = 0x7C;
    uint8_t icw1_ = 0x11;
    uint8_t icw2_ = 0x08;    // master vectors 0x08-0x0F
    bool read_isr_ = false;  // OCW3 RR/RIS
    InitStep init_ = InitStep::ready;
};
