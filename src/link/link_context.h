// The link layer's records: the serial context it sends and reads through, the check register
// and the quoting table in force, the sender's and the receiver's state, the send-ahead window,
// the one PacketBuffer, the block size in force and the failure state. link_open makes PacketBuffer
// for the block size and empties the window; link_close releases it. The layers above hold a
// reference to it.
#pragma once

#include "codec/check.h"
#include "codec/quote.h"
#include "link/link_state.h"
#include "platform/console_sink.h"
#include "serial/serial_context.h"

struct LinkContext {
    explicit LinkContext(SerialContext& s) : serial(s), console(s.console) {}
    LinkContext(const LinkContext&) = delete;
    LinkContext& operator=(const LinkContext&) = delete;

    SerialContext& serial;
    ConsoleSink& console;
    CheckState check;
    QuoteTable quote;
    SenderState sender;
    ReceiverState receiver;
    SendWindow window;
    PacketBuffer packet;
    // The block size in force: what the receiver takes, and what PacketBuffer is made for.
    uint16_t block_bytes = DEFAULT_BLOCK_BYTES;
    FailureState failure_state = FailureState::none;
};

// PacketBuffer of block_bytes + 16 bytes, and the window emptied. -1 when there is no memory.
[[nodiscard]] int16_t link_open(LinkContext& lc);
// The largest block PacketBuffer holds (block_bytes as it was when it was made), 0 without one:
// what block_bytes may be set to again.
[[nodiscard]] inline uint16_t buffer_block_bytes(const LinkContext& lc) {
    return lc.packet.size > PACKET_BUFFER_EXTRA
               ? static_cast<uint16_t>(lc.packet.size - PACKET_BUFFER_EXTRA)
               : uint16_t{0};
}
void link_close(LinkContext& lc);
