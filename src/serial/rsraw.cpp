#include "serial/rsraw.h"

#include "codec/control_codes.h"
#include "platform/messages.h"
#include "platform/pc98_board.h"
#include "serial/serial_context.h"

const PortConfig PORT_CONFIGS[3] = {
    // rx    status tx    irq-en vector eoi   imr   txrdy imr-mask
    {0xB1, 0xB3, 0xB1, 0x37, 0x0C, 0x00, 0x02, 0x01, 0xEF},  // extension channel 1
    {0xB9, 0xBB, 0xB9, 0x37, 0x0C, 0x00, 0x02, 0x01, 0xEF},  // extension channel 2
    {0x30, 0x32, 0x30, 0x37, 0x0C, 0x00, 0x02, 0x01, 0xEF},  // built-in port
};

namespace {

using pc98_ports::PortKind;

// 8251A command bytes: TxEN|DTR|RxE with RTS off, with RTS, and with RTS and error reset.
constexpr uint8_t CMD_RTS_OFF = 0x07;
constexpr uint8_t CMD_RTS_ON = 0x27;
constexpr uint8_t CMD_ERROR_RESET = 0x37;
constexpr uint8_t STATUS_ERRORS = 0x38;  // parity, overrun, framing
constexpr uint8_t STATUS_RXRDY = 0x02;
constexpr uint8_t EOI_NONSPECIFIC = 0x20;
constexpr uint8_t PPI_SET_RX_ENABLE = 0x01;  // 8255 bit set: port C bit 0
// The built-in port's command register and CS input serve every channel.
constexpr uint16_t BUILTIN_COMMAND_PORT = 0x32;
constexpr uint16_t PPI_PORT_B = 0x33;
constexpr uint8_t PPI_B_CTS_OFF = 0x40;
constexpr int CTS_WAIT_S = 30;

const char* const CTS_HELD_TEXT = N_("回線が CTS をオフにしたままです。送れない文字は捨てます。\n");

const PortConfig& config_for(uint8_t port_select) {
    if (port_select == 1) return PORT_CONFIGS[0];
    if (port_select == 2) return PORT_CONFIGS[1];
    return PORT_CONFIGS[2];
}

bool can_send(SerialContext& s) {
    if (port_in(s.machine, s.rs.ports.modem) & PPI_B_CTS_OFF) return false;
    return (port_in(s.machine, s.rs.ports.status) & s.rs.config.txrdy_mask) != 0;
}

// How the driver reaches the ports of every byte: through each handle, or on the one board they
// are all on (then a loop over the bytes asks no handle whether it has a board).
struct ByHandle {
    Machine& m;
    template <PortKind K>
    uint8_t in(const PortOf<K>& p) const {
        return port_in(m, p);
    }
    void out(const PortOf<PortKind::usart_data>& p, uint8_t value) const { port_out(m, p, value); }
};
struct OnBoard {
    Machine& m;
    Pc98Board& board;
    template <PortKind K>
    uint8_t in(const PortOf<K>& p) const {
        return port_in(m, board, p);
    }
    void out(const PortOf<PortKind::usart_data>& p, uint8_t value) const {
        port_out(m, board, p, value);
    }
};

}  // namespace

void rs_open(SerialContext& s, uint8_t port_select) {
    Machine& m = s.machine;
    RsRaw& rs = s.rs;
    uint8_t* memory = s.ring_memory.data();
    const uint16_t size = RING_SIZE;
    m.interrupts_disable();
    rs.config = config_for(port_select);
    // Reading an 8251A's status changes nothing on the chip; the machine learns from it which
    // USART is in use before the interrupt can bring a byte.
    (void)m.port_in(rs.config.status_port);
    rs.ports.rx_data = PortOf<PortKind::usart_data>(m.port_handle(rs.config.rx_data_port));
    rs.ports.status = PortOf<PortKind::usart_status>(m.port_handle(rs.config.status_port));
    rs.ports.tx_data = PortOf<PortKind::usart_data>(m.port_handle(rs.config.tx_data_port));
    rs.ports.modem = PortOf<PortKind::ppi_port_b>(m.port_handle(PPI_PORT_B));
    rs.ring.start = memory;
    rs.ring.size = size;
    rs.ring.end = memory + size;
    rs.ring.read_pos = memory;
    rs.ring.write_pos = memory;
    // The vector is saved once, so a second open never saves our own handler as the old one.
    if (!rs.installed) {
        rs.saved_vector = m.get_vector(static_cast<uint8_t>(rs.config.vector));
        m.set_vector(static_cast<uint8_t>(rs.config.vector), InterruptVector{rs_isr, &s});
        rs.installed = true;
    }
    rs.saved_imr = m.port_in(rs.config.imr_port);
    m.port_out(rs.config.imr_port, static_cast<uint8_t>(rs.saved_imr & rs.config.imr_mask));
    m.port_out(rs.config.irq_enable_port, PPI_SET_RX_ENABLE);
    m.interrupts_enable();
}

void rs_close(SerialContext& s) {
    Machine& m = s.machine;
    RsRaw& rs = s.rs;
    if (!rs.installed) return;  // never opened: there is nothing to put back
    m.interrupts_disable();
    m.port_out(rs.config.imr_port, rs.saved_imr);
    m.set_vector(static_cast<uint8_t>(rs.config.vector), rs.saved_vector);
    rs.installed = false;
    m.interrupts_enable();
}

namespace {

// Every byte the USART has ready, into the ring. On an 8251A, which holds one byte, the loop
// runs once. The handler does not nest and the foreground does not run meanwhile: the ring's
// positions are held in locals, which the stored bytes cannot alias.
template <class Access>
void take_ready(SerialContext& s, const Access& a, const RsPorts& ports) {
    RsRaw& rs = s.rs;
    RxRing& ring = rs.ring;
    uint8_t* const start = ring.start;
    uint8_t* const end = ring.end;
    uint8_t* const read_pos = ring.read_pos;
    uint8_t* write_pos = ring.write_pos;
    uint32_t overruns = 0;
    uint8_t status = a.in(ports.status);
    do {
        if (status & STATUS_ERRORS) s.machine.port_out(rs.config.status_port, CMD_ERROR_RESET);
        const uint8_t byte = a.in(ports.rx_data);
        if (byte != XON && byte != XOFF) {
            uint8_t* next = write_pos + 1;
            if (next == end) next = start;
            if (next == read_pos) {
                ++overruns;  // full: the unread bytes stay, the new one is lost
            } else {
                *write_pos = byte;
                write_pos = next;
            }
        }
        status = a.in(ports.status);
    } while (status & STATUS_RXRDY);
    ring.write_pos = write_pos;
    rs.overruns += overruns;
}

}  // namespace

void rs_isr(void* serial_context) {
    SerialContext& s = *static_cast<SerialContext*>(serial_context);
    Machine& m = s.machine;
    // The 8259A holds IR4 back until the end of interrupt, so this never nests in itself.
    m.interrupts_enable();
    const RsPorts ports = s.rs.ports;
    Pc98Board* const board = ports.status.board;
    if (board != nullptr && ports.rx_data.board == board) {
        take_ready(s, OnBoard{m, *board}, ports);
    } else {
        take_ready(s, ByHandle{m}, ports);
    }
    // One end of interrupt for them all.
    m.port_out(s.rs.config.eoi_port, EOI_NONSPECIFIC);
}

void rs_reset_buffer(SerialContext& s) {
    s.machine.interrupts_disable();
    s.rs.ring.read_pos = s.rs.ring.start;
    s.rs.ring.write_pos = s.rs.ring.start;
    s.machine.interrupts_enable();
}

int16_t rs_rx_count(SerialContext& s) {
    s.machine.interrupts_disable();
    int32_t d = static_cast<int32_t>(s.rs.ring.write_pos - s.rs.ring.read_pos);
    s.machine.interrupts_enable();
    if (d < 0) d += s.rs.ring.size;
    return static_cast<int16_t>(d);
}

uint8_t rs_get(SerialContext& s) {
    RxRing& ring = s.rs.ring;
    while (ring.read_pos == ring.write_pos) {
        // Callers ask only for a byte that is there; a dead line must not leave this hanging.
        if (s.machine.line_closed()) return 0;
        s.machine.idle_line();  // a key would end the sleep at once, and nobody reads keys here
    }
    return ring_take(ring);
}

namespace {

// CTS or TxRDY is off: wait for both, up to the bound. True when the byte may go.
[[gnu::noinline]] bool wait_to_send(SerialContext& s) {
    Machine& m = s.machine;
    RsRaw& rs = s.rs;
    // Once CTS has been held off for the whole wait, later bytes are dropped at once until
    // it comes back: the packet layer's time-outs take over instead of a wait per byte.
    if (rs.cts_held) return false;
    int changes = 0;
    uint8_t last_s = m.dos_time().seconds;
    while (!can_send(s)) {
        if (changes >= CTS_WAIT_S) {
            rs.cts_held = true;
            if (!rs.cts_reported) {
                rs.cts_reported = true;
                s.console.say(_(CTS_HELD_TEXT));
            }
            return false;
        }
        m.idle_line();  // keys are not read here: a waiting one must not end every sleep
        const uint8_t now_s = m.dos_time().seconds;
        if (now_s != last_s) {
            ++changes;
            last_s = now_s;
        }
    }
    return true;
}

// CTS and TxRDY, then one OUT: the handler never touches the transmitter, so nothing needs
// interrupts off. ports and the mask are the caller's copies, which a stored byte cannot alias.
template <class Access>
[[gnu::always_inline]] inline void put_one(SerialContext& s, const Access& a, const RsPorts& ports,
                                           uint16_t txrdy_mask, uint8_t byte) {
    const bool ready =
        (a.in(ports.modem) & PPI_B_CTS_OFF) == 0 && (a.in(ports.status) & txrdy_mask) != 0;
    if (!ready && !wait_to_send(s)) return;
    s.rs.cts_held = false;
    a.out(ports.tx_data, byte);
}

}  // namespace

void rs_put(SerialContext& s, uint8_t byte) {
    put_one(s, ByHandle{s.machine}, s.rs.ports, s.rs.config.txrdy_mask, byte);
}

void rs_write(SerialContext& s, const uint8_t* bytes, size_t count) {
    const RsPorts ports = s.rs.ports;
    const uint16_t txrdy_mask = s.rs.config.txrdy_mask;
    Pc98Board* const board = ports.status.board;
    if (board != nullptr && ports.modem.board == board && ports.tx_data.board == board) {
        const OnBoard on_board{s.machine, *board};
        for (size_t i = 0; i < count; ++i) put_one(s, on_board, ports, txrdy_mask, bytes[i]);
        return;
    }
    const ByHandle by_handle{s.machine};
    for (size_t i = 0; i < count; ++i) put_one(s, by_handle, ports, txrdy_mask, bytes[i]);
}

void rs_flush(SerialContext& s) {
    s.machine.line_flush();
}

void rs_hold(SerialContext& s) {
    s.machine.interrupts_disable();
    s.machine.port_out(BUILTIN_COMMAND_PORT, CMD_RTS_OFF);
    s.machine.interrupts_enable();
}

void rs_release(SerialContext& s) {
    s.machine.interrupts_disable();
    s.machine.port_out(BUILTIN_COMMAND_PORT, CMD_RTS_ON);
    s.machine.interrupts_enable();
}
