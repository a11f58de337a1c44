#include "platform/pc98_board.h"

namespace {
constexpr uint16_t PIC_COMMAND = 0x00;
constexpr uint16_t PIC_MASK = 0x02;
constexpr uint16_t PPI_PORT_B = 0x33;
constexpr uint16_t PPI_PORT_C = 0x35;
constexpr uint16_t PPI_CONTROL = 0x37;
constexpr uint8_t OPEN_BUS = 0xFF;

struct UsartPorts {
    uint16_t data;
    uint16_t status;
};
constexpr std::array<UsartPorts, Pc98Board::USART_COUNT> USART_PORTS = {{
    {0x30, 0x32},  // built-in RS-232C
    {0xB1, 0xB3},  // extension board, channel 1
    {0xB9, 0xBB},  // extension board, channel 2
}};
}  // namespace

int Pc98Board::usart_of_port(uint16_t port, bool& status) {
    for (int channel = 0; channel < USART_COUNT; ++channel) {
        if (port == USART_PORTS[channel].data || port == USART_PORTS[channel].status) {
            status = port == USART_PORTS[channel].status;
            return channel;
        }
    }
    status = false;
    return -1;
}

uint8_t Pc98Board::port_in(uint16_t port) {
    bool status = false;
    const int channel = usart_of_port(port, status);
    if (channel >= 0) {
        line_.accessed(channel);
        Usart8251& u = usarts_[channel];
        if (status) return u.read_status();
        const uint8_t byte = u.read_data();
        update_irq();
        return byte;
    }
    switch (port) {
        case PIC_COMMAND:
            return pic_.read(false);
        case PIC_MASK:
            return pic_.read(true);
        case PPI_PORT_B:
            ppi_.set_cts(line_.cts_asserted());
            return ppi_.read_port_b();
        case PPI_PORT_C:
            return ppi_.read_port_c();
        default:
            return OPEN_BUS;
    }
}

void Pc98Board::port_out(uint16_t port, uint8_t value) {
    bool status = false;
    const int channel = usart_of_port(port, status);
    if (channel >= 0) {
        Usart8251& u = usarts_[channel];
        if (!status) {
            line_.accessed(channel);
            line_.transmit(channel, value);
            return;
        }
        // A command alone does not open a line: RTS is remembered and applied at open.
        const bool rts_before = u.rts();
        u.write_command(value);
        if (u.rts() != rts_before) line_.rts_changed(channel, u.rts());
        return;
    }
    switch (port) {
        case PIC_COMMAND:
            pic_.write(false, value);
            break;
        case PIC_MASK:
            pic_.write(true, value);
            break;
        case PPI_PORT_C:
            ppi_.write_port_c(value);
            break;
        case PPI_CONTROL:
            ppi_.write_control(value);
            break;
        default:
            break;
    }
    update_irq();
}

void Pc98Board::fill_receivers() {
    for (int channel = 0; channel < USART_COUNT; ++channel) {
        Usart8251& u = usarts_[channel];
        if (u.rx_count() == 0 && u.rts() && u.receiver_enabled()) line_.fill(channel, u);
    }
}

void Pc98Board::update_irq() {
    // Every channel's RxRDY reaches IR4 through the built-in port's RxRE gate.
    bool ready = false;
    for (const Usart8251& u : usarts_) ready = ready || u.rx_ready();
    pic_.set_irq(IR_RS232C, ready && ppi_.rx_interrupt_enabled());
}

uint64_t Pc98Board::bytes_taken() const {
    uint64_t n = 0;
    for (const Usart8251& u : usarts_) n += u.bytes_read();
    return n;
}

bool Pc98Board::receive_path_open() const {
    return ppi_.rx_interrupt_enabled() && (pic_.imr() & (1u << IR_RS232C)) == 0 &&
           vectors_[pic_.vector_of(IR_RS232C)].handler != nullptr;
}

void Pc98Board::interrupt_point() {
    // Inside the handler (it enables interrupts for its port accesses) nothing can be
    // delivered before its end of interrupt; the loop below fills again after it returns.
    if ((pic_.isr() & (1u << IR_RS232C)) != 0) return;
    while (interrupt_flag_) {
        fill_receivers();
        update_irq();
        if (pic_.pending() != IR_RS232C) return;
        const InterruptVector handler = vectors_[pic_.vector_of(IR_RS232C)];
        // No handler (0:0) would crash a PC-98; here the request just stays pending.
        if (handler.handler == nullptr) return;
        const uint64_t before = bytes_taken();
        (void)pic_.acknowledge(IR_RS232C);
        // The CPU clears IF on entry and IRET restores it, whatever the handler did.
        interrupt_flag_ = false;
        handler.handler(handler.context);
        interrupt_flag_ = true;
        // A handler that left the byte in the USART is asked again at the next point, not now.
        if (bytes_taken() == before) return;
    }
}
