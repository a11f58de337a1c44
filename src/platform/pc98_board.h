// The emulated PC-98 port space that both machines share: three 8251A USARTs (built-in at
// 0x30/0x32, extension channels at 0xB1/0xB3 and 0xB9/0xBB), the system 8255 (0x31-0x37, odd) and
// the master 8259A (0x00/0x02), the CPU's interrupt flag and the vector table. A LineBackend
// stands behind the USARTs' pins. The receive interrupt is single-threaded: interrupt_point()
// calls the handler of vector 0x0C once per received byte while the request can be served.
#pragma once

#include <array>
#include <cstdint>

#include "platform/machine.h"
#include "platform/pic8259.h"
#include "platform/ppi8255.h"
#include "platform/usart8251.h"

// What stands behind the USARTs' pins: the sim's in-memory line or a file descriptor.
class LineBackend {
public:
    virtual ~LineBackend() = default;
    // The channel's USART holds no byte and wants more (RTS and RxE on): give it what the line
    // has now, without waiting.
    virtual void fill(int channel, Usart8251& usart) = 0;
    // A byte written to the channel's data register.
    virtual void transmit(int channel, uint8_t byte) = 0;
    // The channel's RTS output changed.
    virtual void rts_changed(int channel, bool on) = 0;
    // The CPU touched the channel's data or status register (a line may open lazily here).
    virtual void accessed(int channel) { (void)channel; }
    // The built-in port's CTS input.
    virtual bool cts_asserted() = 0;
};

class Pc98Board {
public:
    static constexpr int USART_COUNT = 3;
    static constexpr int IR_RS232C = 4;
    static constexpr uint8_t VECTOR_RS232C = 0x0C;

    explicit Pc98Board(LineBackend& line) : line_(line) {}

    // The CPU's port instructions (no interrupt point: the machine adds those).
    uint8_t port_in(uint16_t port);
    void port_out(uint16_t port, uint8_t value);

    bool interrupt_flag() const { return interrupt_flag_; }
    void set_interrupt_flag(bool enabled) { interrupt_flag_ = enabled; }
    InterruptVector get_vector(uint8_t number) const { return vectors_[number]; }
    void set_vector(uint8_t number, InterruptVector vector) { vectors_[number] = vector; }

    // With interrupts enabled: fill the USARTs from the line, then serve the receive interrupt
    // as long as it is requested, unmasked, not blocked by one in service, and has a handler.
    void interrupt_point();
    // True when a byte in a USART would be delivered at an interrupt point with interrupts on.
    bool receive_path_open() const;

    // Which USART a port belongs to (-1 for none); `status` tells the status/command register.
    static int usart_of_port(uint16_t port, bool& status);

    Usart8251& usart(int channel) { return usarts_[channel]; }
    const Usart8251& usart(int channel) const { return usarts_[channel]; }
    Ppi8255& ppi() { return ppi_; }
    const Ppi8255& ppi() const { return ppi_; }
    const Pic8259& pic() const { return pic_; }

private:
    void fill_receivers();
    void update_irq();
    uint64_t bytes_taken() const;

    LineBackend& line_;
    std::array<Usart8251, USART_COUNT> usarts_{};
    Ppi8255 ppi_;
    Pic8259 pic_;
    std::array<InterruptVector, 256> vectors_{};
    bool interrupt_flag_ = true;  // DOS runs with interrupts enabled
};
