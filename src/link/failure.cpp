#include "link/failure.h"

#include <algorithm>
#include <cstring>

#include "link/sender.h"
#include "shell/agent.h"

void send_failure(Agent& a, const char* text) {
    if (a.link.failure_state != FAILURE_NONE) return;
    window_reset(a);
    // The reset leaves nothing of ours outstanding but the failure packet itself, so it goes out
    // at once: a window that no acknowledgement empties is often why the transfer failed.
    a.link.last_acked = previous_seq(a.link.current_seq);
    a.link.failure_state = FAILURE_SENT;
    if (a.packet.bytes == nullptr) return;
    // A text too long for the buffer is cut: the code letter and the start still tell the host.
    size_t length = std::strlen(text);
    if (length + 1 > a.packet.size) length = a.packet.size - 1u;
    uint8_t* buf = a.packet.bytes.get();
    buf[0] = 'F';
    std::copy(text, text + length, buf + 1);  // no terminator on the wire
    SendSlot& slot = a.window[a.link.current_seq];
    slot.kind = SlotKind::failure;
    slot.file = nullptr;
    slot.offset = 0;
    // Its own bytes go out, not what a host packet stored during the wait for room left in
    // PacketBuffer; every failure text is short enough to be kept.
    keep_packet_bytes(a, static_cast<uint16_t>(length + 1));
    // Nothing is outstanding before it, so no wait for room can fail it.
    (void)packet_send(a, static_cast<uint16_t>(length + 1));
}
