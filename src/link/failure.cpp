#include "link/failure.h"

#include <algorithm>
#include <cstring>

#include "link/link_context.h"
#include "link/sender.h"

void send_failure(LinkContext& lc, const char* text) {
    if (lc.failure_state != FailureState::none) return;
    window_reset(lc);
    // The reset leaves nothing of ours outstanding but the failure packet itself, so it goes out
    // at once: a window that no acknowledgement empties is often why the transfer failed.
    lc.sender.last_acked = previous_seq(lc.sender.current_seq);
    lc.failure_state = FailureState::sent;
    if (lc.packet.bytes == nullptr) return;
    // A text too long for the buffer is cut: the code letter and the start still tell the host.
    size_t length = std::strlen(text);
    if (length + 1 > lc.packet.size) length = lc.packet.size - 1u;
    uint8_t* buf = lc.packet.bytes.get();
    buf[0] = 'F';
    std::copy(text, text + length, buf + 1);  // no terminator on the wire
    slot_assign(lc.window[lc.sender.current_seq], SlotKind::failure);
    // Its own bytes go out, not what a host packet stored during the wait for room left in
    // PacketBuffer; every failure text is short enough to be kept.
    keep_packet_bytes(lc, static_cast<uint16_t>(length + 1));
    // Nothing is outstanding before it, so no wait for room can fail it.
    (void)packet_send(lc, static_cast<uint16_t>(length + 1));
}
