#include "dialogue/transport_params.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "link/quote.h"
#include "link/sender.h"
#include "shell/agent.h"
#include "shell/options.h"
#include "shell/output.h"

namespace {

constexpr const char* FIELD_LABELS[PARAM_COUNT] = {
    "WS=",   ", WR=", ", BS=", ", CM=", ", DQ=", ", TL=", "\nQ1=", ", Q2=", ", Q3=",
    ", Q4=", ", Q5=", ", Q6=", ", Q7=", ", Q8=", "\nDR=", ", UR=", ", FI=",
};

constexpr int SHORT_OFFER = 13;  // fewer parameter bytes than this: no Q1-Q8, DR, UR, FI
constexpr uint16_t REPLY_LENGTH = 1 + PARAM_COUNT;
constexpr int16_t BLOCK_UNIT = 128;

bool is_quote_field(int i) {
    return i >= PARAM_Q1 && i <= PARAM_Q8;
}

QuoteMask agreed_mask(const TransportParams& p) {
    QuoteMask mask{};
    std::copy_n(p.begin() + PARAM_Q1, mask.size(), mask.begin());
    return mask;
}

}  // namespace

int16_t negotiate(Agent& a) {
    TransportState& p = a.params;
    int n = static_cast<int>(a.link.packet_length) - 2;
    n = std::clamp(n, 0, PARAM_COUNT);
    const uint8_t* host = a.packet.bytes.get() + 2;

    if (message_level(a) > 1) {
        show_params(a, "host: ", host, static_cast<int16_t>(n));
        show_params(a, "my  : ", p.own_params.data(), PARAM_COUNT);
    }

    p.agreed_params = p.default_params;
    for (int i = 0; i < n; ++i) {
        p.agreed_params[i] = is_quote_field(i) ? static_cast<uint8_t>(p.own_params[i] | host[i])
                                               : std::min(p.own_params[i], host[i]);
    }
    const bool short_offer = n < SHORT_OFFER;
    // Whatever the masks say (option k, the host's offer), the framing codes are quoted, and the
    // reply says so, so that the host frames as we do.
    for (size_t j = 0; j < FRAMING_MASK.size(); ++j) {
        p.agreed_params[PARAM_Q1 + j] |= FRAMING_MASK[j];
    }

    // Our send window is the smaller WS; the reply, seen from the host, carries them crossed.
    a.link.send_ahead = p.agreed_params[PARAM_WS];
    std::swap(p.agreed_params[PARAM_WS], p.agreed_params[PARAM_WR]);

    if (p.agreed_params[PARAM_BS] == 0) {
        p.agreed_params[PARAM_BS] = 4;
    }
    // PacketBuffer was made for the block size at the start: it may shrink, never grow. The
    // reply never agrees more than the agent can receive, or every host packet is refused.
    const int receivable = a.link.block_size / BLOCK_UNIT;
    if (p.agreed_params[PARAM_BS] > receivable) {
        p.agreed_params[PARAM_BS] = static_cast<uint8_t>(receivable);
    }
    p.bs_in_force = p.agreed_params[PARAM_BS];
    const int32_t agreed_block = static_cast<int32_t>(p.bs_in_force) * BLOCK_UNIT;
    if (agreed_block < a.link.block_size) {
        a.link.block_size = static_cast<uint16_t>(agreed_block);
    }

    if (!short_offer) {
        p.dr_in_force = p.agreed_params[PARAM_DR];
        p.ur_in_force = p.agreed_params[PARAM_UR];
        p.fi_in_force = p.agreed_params[PARAM_FI];
    }
    return short_offer ? 1 : 0;
}

int16_t transport_reply(Agent& a) {
    TransportState& p = a.params;
    const bool short_offer = negotiate(a) != 0;

    // The reply itself goes with the checksum and every control code quoted, which any host reads.
    a.check.method = 0;
    quote_preset(a.quote, 3);
    send_ack(a, a.link.current_seq);

    a.link.cached_seq = -1;
    uint8_t* buffer = a.packet.bytes.get();
    buffer[0] = '+';
    std::memcpy(buffer + 1, p.agreed_params.data(), PARAM_COUNT);
    a.link.current_seq = next_seq(a.link.current_seq);
    SendSlot& slot = a.window[static_cast<size_t>(a.link.current_seq)];
    slot.kind = SlotKind::data;
    slot.file = nullptr;
    a.link.cached_seq = -1;
    keep_packet_bytes(a, REPLY_LENGTH);
    slot.kept_preset = 3;

    int16_t r = packet_send(a, REPLY_LENGTH);
    a.check.method = p.agreed_params[PARAM_CM];
    // The agreed settings hold whatever becomes of the reply. The quoting takes over before the
    // wait: a host whose acknowledgement is lost on the way quotes its next packet that way
    // already, and a resend of the reply keeps its own quoting.
    if (!short_offer) {
        quote_table_build(a.quote, agreed_mask(p.agreed_params));
    } else {
        quote_preset(a.quote, p.agreed_params[PARAM_DQ]);
    }
    if (r == 0) {
        r = window_drain(a, 0);
        // The host's next packet came in place of the acknowledgement: it is pending for the
        // dispatch loop, and the exchange went well.
        if (r == 1) {
            r = 0;
        }
    }

    if (message_level(a) > 1) {
        show_params(a, "our :", p.agreed_params.data(), PARAM_COUNT);
    }
    return r;
}

void show_params(Agent& a, const char* label, const uint8_t* set, int16_t count) {
    out_text(a, label);
    const int16_t shown = std::min<int16_t>(count, PARAM_COUNT);
    for (int16_t i = 0; i < shown; ++i) {
        out_text(a, FIELD_LABELS[i]);
        out_int(a, set[i]);
    }
    out_char(a, '\n');
}
