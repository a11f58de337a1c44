#include "platform/pc98_board.h"

uint8_t Pc98Board::port_in_other(PortKind kind) const {
    switch (kind) {
        case PortKind::pic_command:
            return pic_.read(false);
        case PortKind::pic_mask:
            return pic_.read(true);
        case PortKind::ppi_port_c:
            return ppi_.read_port_c();
        default:
            return OPEN_BUS;
    }
}

void Pc98Board::port_out_other(PortSlot slot, uint8_t value) {
    switch (slot.kind) {
        case PortKind::usart_status:
            write_command(slot.channel, value);
            return;
        case PortKind::pic_command:
            pic_.write(false, value);
            break;
        case PortKind::pic_mask:
            pic_.write(true, value);
            break;
        case PortKind::ppi_port_c:
            ppi_.write_port_c(value);
            break;
        case PortKind::ppi_control:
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

uint64_t Pc98Board::bytes_taken() const {
    uint64_t n = 0;
    for (const Usart8251& u : usarts_) n += u.bytes_read();
    return n;
}

bool Pc98Board::receive_path_open() const {
    return ppi_.rx_interrupt_enabled() && (pic_.imr() & IR4_BIT) == 0 &&
           vectors_[pic_.vector_of(IR_RS232C)].handler != nullptr;
}

void Pc98Board::interrupt_point() {
    // Inside the handler (it enables interrupts for its port accesses) nothing can be
    // delivered before its end of interrupt; the loop below fills again after it returns.
    if ((pic_.isr() & IR4_BIT) != 0) return;
    while (interrupt_flag_) {
        fill_receivers();
        update_irq();
        if (pic_.pending() != IR_RS232C) return;
        const InterruptVector handler = vectors_[pic_.vector_of(IR_RS232C)];
        // No handler (0:0) would crash a PC-98; here the request just stays pending.
        if (handler.handler == nullptr) return;
        const uint64_t before = bytes_taken();
        (void)pic_.acknowledge(IR_RS232C);
        refresh_quiet();
        // The CPU clears IF on entry and IRET restores it, whatever the handler did.
        interrupt_flag_ = false;
        refresh_idle();
        handler.handler(handler.context);
        interrupt_flag_ = true;
        refresh_quiet();
        // A handler that left the byte in the USART is asked again at the next point, not now.
        if (bytes_taken() == before) return;
    }
}

uint8_t port_in_at_point(Machine& m, uint16_t port) {
    return m.port_in(port);
}

void port_out_at_point(Machine& m, uint16_t port, uint8_t value) {
    m.port_out(port, value);
}
