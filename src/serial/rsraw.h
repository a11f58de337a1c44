// rsraw: the PC-98 RS-232C driver. It takes over the receive interrupt (IR4, vector 0x0C), stores
// every received byte but XON and XOFF in the serial context's ring, sends by polling CTS and
// TxRDY, and switches RTS off and on around disk writes. It never programs speed or format: the
// only commands it writes to the 8251A are 0x37 (error reset), 0x07 (RTS off) and 0x27 (RTS on).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/machine.h"

struct SerialContext;

constexpr uint16_t RING_SIZE = 4096;

struct PortConfig {
    uint16_t rx_data_port = 0;
    uint16_t status_port = 0;
    uint16_t tx_data_port = 0;
    uint16_t irq_enable_port = 0;
    uint16_t vector = 0;
    uint16_t eoi_port = 0;
    uint16_t imr_port = 0;
    uint16_t txrdy_mask = 0;
    uint16_t imr_mask = 0;
};

// Rows for port_select 1, 2 and any other value (the built-in port).
extern const PortConfig PORT_CONFIGS[3];

struct RxRing {
    uint8_t* start = nullptr;
    uint16_t size = 0;
    uint8_t* end = nullptr;
    uint8_t* read_pos = nullptr;   // moved by the foreground only
    uint8_t* write_pos = nullptr;  // moved by the handler only
};

// The byte at the read position of a ring that holds one; the foreground's half of rs_get.
inline uint8_t ring_take(RxRing& ring) {
    const uint8_t byte = *ring.read_pos;
    if (++ring.read_pos == ring.end) ring.read_pos = ring.start;
    return byte;
}

// The ports of every byte, resolved at rs_open.
struct RsPorts {
    PortOf<pc98_ports::PortKind::usart_data> rx_data;
    PortOf<pc98_ports::PortKind::usart_status> status;
    PortOf<pc98_ports::PortKind::usart_data> tx_data;
    PortOf<pc98_ports::PortKind::ppi_port_b> modem;  // the 8255's port B: CTS
};

struct RsRaw {
    PortConfig config{};
    RsPorts ports;
    RxRing ring;
    InterruptVector saved_vector;
    uint8_t saved_imr = 0;
    uint32_t overruns = 0;      // bytes dropped because the ring was full
    bool installed = false;     // rs_isr holds the vector, from rs_open to rs_close
    bool cts_held = false;      // the last byte was dropped after the whole CTS wait
    bool cts_reported = false;  // the console has been told that CTS stays off
};

// port_select chooses the line: 1 and 2 the extension channels, any other value the built-in
// port. The ring is the context's memory.
void rs_open(SerialContext& s, uint8_t port_select);
void rs_close(SerialContext& s);
void rs_isr(void* serial_context);
void rs_reset_buffer(SerialContext& s);
[[nodiscard]] int16_t rs_rx_count(SerialContext& s);
[[nodiscard]] uint8_t rs_get(SerialContext& s);
void rs_put(SerialContext& s, uint8_t byte);
// The bytes in order, each as rs_put sends it.
void rs_write(SerialContext& s, const uint8_t* bytes, size_t count);
// A block (a packet, an acknowledgement, a text) is complete: it goes to the line now.
void rs_flush(SerialContext& s);
void rs_hold(SerialContext& s);
void rs_release(SerialContext& s);
