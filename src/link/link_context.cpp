/*
 * Makes and releases the packet buffer, keeping its size at 0 whenever there is none, so that
 * buffer_block_bytes then reports 0.
 */
#include "link/link_context.h"

#include <new>

#include "link/sender.h"

int16_t link_open(LinkContext& lc) {
    const uint16_t size = static_cast<uint16_t>(lc.block_bytes + PACKET_BUFFER_EXTRA);
    lc.packet.bytes.reset(new (std::nothrow) uint8_t[size]);
    if (!lc.packet.bytes) {
        lc.packet.size = 0;
        return -1;
    }
    lc.packet.size = size;
    window_reset(lc);
    return 0;
}

void link_close(LinkContext& lc) {
    lc.packet.bytes.reset();
    lc.packet.size = 0;
}
