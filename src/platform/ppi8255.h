// Intel 8255A PPI, the PC-98 system port: port B (0x33) reads the built-in RS-232C port's modem
// inputs, port C (0x35) holds its interrupt enables, and the control port (0x37) takes mode words
// and port C bit set/reset commands. Only what the serial driver touches is emulated.
#pragma once

#include <cstdint>

class Ppi8255 {
public:
    // Port B inputs on the PC-98, active low: D7 CI (ring), D6 CS (CTS), D5 CD (carrier).
    static constexpr uint8_t PORT_B_CI = 0x80;
    static constexpr uint8_t PORT_B_CS = 0x40;
    static constexpr uint8_t PORT_B_CD = 0x20;
    // Port C outputs: D2 TxRE (TxRDY interrupt), D1 TxEE (TxEMPTY interrupt), D0 RxRE (RxRDY
    // interrupt enable of the built-in USART).
    static constexpr uint8_t PORT_C_RXRE = 0x01;

    uint8_t read_port_b() const {
        // Carrier and ring are not wired to anything here: both read inactive (1).
        uint8_t b = PORT_B_CI | PORT_B_CD;
        if (!cts_asserted_) b |= PORT_B_CS;
        return b;
    }
    uint8_t read_port_c() const { return port_c_; }
    void write_port_c(uint8_t value) { port_c_ = value; }
    // Control word: D7 = 1 is a mode definition (which resets every output latch, datasheet);
    // D7 = 0 is a port C bit set/reset: D3-D1 select the bit, D0 = 1 sets it, 0 resets it.
    void write_control(uint8_t value);

    // The modem's CTS line as the backend sees it.
    void set_cts(bool asserted) { cts_asserted_ = asserted; }

    // Side-effect-free peeks.
    bool cts_asserted() const { return cts_asserted_; }
    bool rx_interrupt_enabled() const { return (port_c_ & PORT_C_RXRE) != 0; }
    uint8_t mode() const { return mode_; }

private:
    uint8_t port_c_ = 0;
    uint8_t mode_ = 0x82;  // the PC-98 BIOS's setting: A in, B in, C out
    bool cts_asserted_ = true;
};
