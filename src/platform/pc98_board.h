// The emulated PC-98 port space that both machines share: three 8251A USARTs (built-in at
// 0x30/0x32, extension channels at 0xB1/0xB3 and 0xB9/0xBB), the system 8255 (0x31-0x37, odd) and
// the master 8259A (0x00/0x02), the CPU's interrupt flag and the vector table. A LineBackend
// stands behind the USARTs' pins. The receive interrupt is single-threaded: interrupt_point()
// calls the handler of vector 0x0C while the request can be served. Port accesses run several
// times per byte, so their dispatch is a table and the chips' registers are inline.
#pragma once

#include <array>
#include <cstdint>

#include "platform/machine.h"
#include "platform/pc98_ports.h"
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
    // The CPU touched the channel's data or status register (a line may open lazily here). Once
    // told, a channel is told again only after another channel's register was touched.
    virtual void accessed(int channel) { (void)channel; }
    // The built-in port's CTS input.
    virtual bool cts_asserted() = 0;
};

class Pc98Board {
public:
    using PortKind = pc98_ports::PortKind;
    using PortSlot = pc98_ports::PortSlot;
    static constexpr int USART_COUNT = 3;
    static constexpr int IR_RS232C = 4;
    static constexpr uint8_t VECTOR_RS232C = 0x0C;

    explicit Pc98Board(LineBackend& line) : line_(line) {}

    // The CPU's port instructions (no interrupt point: the machine adds those).
    uint8_t port_in(uint16_t port) { return port_in(pc98_ports::slot_of(port)); }
    uint8_t port_in(PortSlot slot) {
        // In the order of their use: status and data for every byte received, status and port B
        // for every byte sent.
        if (slot.kind == PortKind::usart_status) return read<PortKind::usart_status>(slot.channel);
        if (slot.kind == PortKind::usart_data) return read<PortKind::usart_data>(slot.channel);
        if (slot.kind == PortKind::ppi_port_b) return read<PortKind::ppi_port_b>(slot.channel);
        return port_in_other(slot.kind);
    }
    void port_out(uint16_t port, uint8_t value) { port_out(pc98_ports::slot_of(port), value); }
    void port_out(PortSlot slot, uint8_t value) {
        if (slot.kind == PortKind::usart_data) return write_data(slot.channel, value);
        port_out_other(slot, value);
    }
    // The registers of every byte, for a caller that knows which kind of port it holds.
    template <PortKind K>
    uint8_t read(uint8_t channel) {
        static_assert(K == PortKind::usart_status || K == PortKind::usart_data ||
                      K == PortKind::ppi_port_b);
        if constexpr (K == PortKind::usart_status) {
            touch(channel);
            return usarts_[channel].read_status();
        } else if constexpr (K == PortKind::usart_data) {
            touch(channel);
            Usart8251& u = usarts_[channel];
            const uint8_t byte = u.read_data();
            // RxRDY, and with it IR4, drops only with the last byte.
            if (!u.rx_ready()) update_irq();
            return byte;
        } else {
            // Asserted CTS is believed until the line says otherwise (cts_changed); CTS seen
            // off is asked again at every look.
            if (!ppi_.cts_asserted()) ask_cts();
            return ppi_.read_port_b();
        }
    }
    void write_data(uint8_t channel, uint8_t value) {
        touch(channel);
        TxSink& sink = *sinks_[channel];
        if (sink.count < sink.room) {
            sink.bytes[sink.count++] = value;
            return;
        }
        line_.transmit(channel, value);
    }

    // The line's transmit buffer of a channel, which written bytes may go to directly.
    void set_tx_sink(int channel, TxSink& sink) { sinks_[channel] = &sink; }

    // The line's CTS input may have changed: the next look at port B asks it.
    void cts_changed() { ppi_.set_cts(false); }

    bool interrupt_flag() const { return interrupt_flag_; }
    void set_interrupt_flag(bool enabled) {
        interrupt_flag_ = enabled;
        refresh_idle();
    }
    InterruptVector get_vector(uint8_t number) const { return vectors_[number]; }
    void set_vector(uint8_t number, InterruptVector vector) { vectors_[number] = vector; }

    // With interrupts enabled: fill the USARTs from the line, then serve the receive interrupt
    // as long as it is requested, unmasked, not blocked by one in service, and has a handler.
    void interrupt_point();
    // True when a byte in a USART would be delivered at an interrupt point with interrupts on.
    bool receive_path_open() const;
    // Whether a line behind the USARTs is armed for a read (the backend says so): an interrupt
    // point would fill a USART then.
    void set_line_armed(bool armed) {
        line_armed_ = armed;
        refresh_idle();
    }
    // An interrupt point now would do nothing: interrupts are off, or it is quiet and no line
    // is armed. One flag, so that such a point costs a compare.
    bool idle_point() const { return idle_point_; }

    Usart8251& usart(int channel) { return usarts_[channel]; }
    const Usart8251& usart(int channel) const { return usarts_[channel]; }
    Ppi8255& ppi() { return ppi_; }
    const Ppi8255& ppi() const { return ppi_; }
    const Pic8259& pic() const { return pic_; }

private:
    static constexpr uint8_t OPEN_BUS = 0xFF;
    static constexpr uint8_t IR4_BIT = 1u << IR_RS232C;

    // The ports a transfer does not touch for every byte.
    [[gnu::noinline]] uint8_t port_in_other(PortKind kind) const;
    [[gnu::noinline]] void port_out_other(PortSlot slot, uint8_t value);
    void touch(uint8_t channel) {
        if (channel != touched_) touch_other(channel);
    }
    // Out of line, so that the accesses of every byte keep a small frame.
    [[gnu::noinline]] void touch_other(uint8_t channel) {
        line_.accessed(channel);
        touched_ = channel;
    }
    [[gnu::noinline]] void ask_cts() { ppi_.set_cts(line_.cts_asserted()); }
    void write_command(uint8_t channel, uint8_t value) {
        // A command alone does not open a line: RTS is remembered and applied at open.
        Usart8251& u = usarts_[channel];
        const bool rts_before = u.rts();
        u.write_command(value);
        if (u.rts() != rts_before) line_.rts_changed(channel, u.rts());
    }
    void fill_receivers();
    void update_irq() {
        // Every channel's RxRDY reaches IR4 through the built-in port's RxRE gate.
        const bool ready =
            (usarts_[0].rx_count() | usarts_[1].rx_count() | usarts_[2].rx_count()) != 0;
        pic_.set_irq(IR_RS232C, ready && ppi_.rx_interrupt_enabled());
        refresh_quiet();
    }
    void refresh_quiet() {
        const bool held =
            (usarts_[0].rx_count() | usarts_[1].rx_count() | usarts_[2].rx_count()) != 0;
        quiet_ = (pic_.isr() & IR4_BIT) != 0 || (!held && (pic_.irr() & IR4_BIT) == 0);
        refresh_idle();
    }
    void refresh_idle() { idle_point_ = !interrupt_flag_ || (quiet_ && !line_armed_); }
    uint64_t bytes_taken() const;

    LineBackend& line_;
    std::array<Usart8251, USART_COUNT> usarts_{};
    TxSink no_sink_;  // room 0: every byte goes to the line
    std::array<TxSink*, USART_COUNT> sinks_{&no_sink_, &no_sink_, &no_sink_};
    Ppi8255 ppi_;
    Pic8259 pic_;
    std::array<InterruptVector, 256> vectors_{};
    bool interrupt_flag_ = true;  // DOS runs with interrupts enabled
    uint8_t touched_ = 0xFF;      // the channel whose register the CPU touched last
    // An interrupt point could do nothing but fill a USART from the line: no USART holds a
    // byte and IR4 is not requested. The receive handler runs between its first port access
    // and its end of interrupt with IR4 in service: nothing can be delivered then either.
    bool quiet_ = true;
    bool line_armed_ = false;
    bool idle_point_ = false;  // what idle_point() tells, kept by refresh_idle()
};

// An access through a handle: straight to the board while an interrupt point would be idle,
// else the machine's own access with its interrupt point. Skipped points are not counted
// towards the machine's periodic look at its lines; its own calls and its flushes do that.
[[gnu::noinline]] uint8_t port_in_at_point(Machine& m, uint16_t port);
[[gnu::noinline]] void port_out_at_point(Machine& m, uint16_t port, uint8_t value);
// The same, for a caller that knows the board the port is on (the handle's own).
template <pc98_ports::PortKind K>
[[gnu::always_inline]] inline uint8_t port_in(Machine& m, Pc98Board& board, const PortOf<K>& p) {
    if (!board.idle_point()) [[unlikely]] {
        return port_in_at_point(m, p.port);
    }
    return board.template read<K>(p.channel);
}
[[gnu::always_inline]] inline void port_out(Machine& m, Pc98Board& board,
                                            const PortOf<pc98_ports::PortKind::usart_data>& p,
                                            uint8_t value) {
    if (!board.idle_point()) [[unlikely]] {
        return port_out_at_point(m, p.port, value);
    }
    board.write_data(p.channel, value);
}
template <pc98_ports::PortKind K>
[[gnu::always_inline]] inline uint8_t port_in(Machine& m, const PortOf<K>& p) {
    if (p.board == nullptr) [[unlikely]] {
        return port_in_at_point(m, p.port);
    }
    return port_in(m, *p.board, p);
}
[[gnu::always_inline]] inline void port_out(Machine& m,
                                            const PortOf<pc98_ports::PortKind::usart_data>& p,
                                            uint8_t value) {
    if (p.board == nullptr) [[unlikely]] {
        return port_out_at_point(m, p.port, value);
    }
    port_out(m, *p.board, p, value);
}
