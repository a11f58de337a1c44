#include "dialogue/transport_params.h"

#include <algorithm>
#include <array>
#include <utility>

#include "codec/quote.h"
#include "dialogue/dialogue_context.h"
#include "link/sender.h"

namespace {

constexpr const char* FIELD_LABELS[PARAM_COUNT] = {
    "WS=",   ", WR=", ", BS=", ", CM=", ", DQ=", ", TL=", "\nQ1=", ", Q2=", ", Q3=",
    ", Q4=", ", Q5=", ", Q6=", ", Q7=", ", Q8=", "\nDR=", ", UR=", ", FI=",
};

constexpr int SHORT_OFFER = 13;  // fewer parameter bytes than this: no Q1-Q8, DR, UR, FI
constexpr uint16_t REPLY_LENGTH = 1 + PARAM_COUNT;
constexpr int16_t EVERY_CONTROL_QUOTED = 3;  // the quote preset the reply goes with

bool is_quote_field(int i) {
    return i >= PARAM_Q1 && i <= PARAM_Q8;
}

QuoteMask agreed_mask(const TransportParams& p) {
    QuoteMask mask{};
    std::copy_n(p.begin() + PARAM_Q1, mask.size(), mask.begin());
    return mask;
}

}  // namespace

int16_t negotiate(DialogueContext& d) {
    TransportState& p = d.params;
    SenderState& tx = d.link.sender;
    TransportInForce& in_force = d.transfer.in_force;
    int n = static_cast<int>(d.link.packet.length) - 2;
    n = std::clamp(n, 0, PARAM_COUNT);
    const uint8_t* host = d.link.packet.bytes.get() + 2;

    if (d.console.message_level() > 1) {
        show_params(d.console, "host: ", host, static_cast<int16_t>(n));
        show_params(d.console, "my  : ", p.own_params.data(), PARAM_COUNT);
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
    tx.send_ahead = p.agreed_params[PARAM_WS];
    std::swap(p.agreed_params[PARAM_WS], p.agreed_params[PARAM_WR]);
    // The smaller WR is what the host takes as its own send-ahead.
    d.link.receiver.host_send_ahead = p.agreed_params[PARAM_WS];

    if (p.agreed_params[PARAM_BS] == 0) {
        p.agreed_params[PARAM_BS] = RESET_BLOCK_UNITS;
    }
    // Each negotiation starts from the agent's own block size, whatever an earlier one agreed,
    // and never agrees more than PacketBuffer holds, or every host packet would be refused. The
    // receiver takes exactly the size in force.
    const int receivable = buffer_block_bytes(d.link) / BLOCK_UNIT_BYTES;
    if (p.agreed_params[PARAM_BS] > receivable) {
        p.agreed_params[PARAM_BS] = static_cast<uint8_t>(receivable);
    }
    in_force.block_units = p.agreed_params[PARAM_BS];
    d.link.block_bytes = static_cast<uint16_t>(in_force.block_units * BLOCK_UNIT_BYTES);

    if (!short_offer) {
        in_force.dr = p.agreed_params[PARAM_DR];
        in_force.ur = p.agreed_params[PARAM_UR];
        in_force.fi = p.agreed_params[PARAM_FI];
    }
    return short_offer ? 1 : 0;
}

int16_t transport_reply(DialogueContext& d) {
    TransportState& p = d.params;
    const bool short_offer = negotiate(d) != 0;

    LinkContext& lc = d.link;
    // The reply itself goes with the checksum and every control code quoted, which any host reads.
    lc.check.method = CheckMethod::checksum;
    quote_preset(lc.quote, EVERY_CONTROL_QUOTED);
    send_ack(lc, lc.sender.current_seq);

    std::array<uint8_t, REPLY_LENGTH> reply{};
    reply[0] = '+';
    std::copy(p.agreed_params.begin(), p.agreed_params.end(), reply.begin() + 1);
    int16_t r = send_kept(lc, reply.data(), REPLY_LENGTH, EVERY_CONTROL_QUOTED);
    lc.check.method = check_method_from_number(p.agreed_params[PARAM_CM]);
    // The agreed settings hold whatever becomes of the reply. The quoting takes over before the
    // wait: a host whose acknowledgement is lost on the way quotes its next packet that way
    // already, and a resend of the reply keeps its own quoting.
    if (!short_offer) {
        quote_table_build(lc.quote, agreed_mask(p.agreed_params));
    } else {
        quote_preset(lc.quote, p.agreed_params[PARAM_DQ]);
    }
    if (r == 0) {
        r = window_drain(lc, 0);
        // The host's next packet came in place of the acknowledgement: it is pending for the
        // dispatch loop, and the exchange went well.
        if (r == 1) {
            r = 0;
        }
    }

    if (d.console.message_level() > 1) {
        show_params(d.console, "our :", p.agreed_params.data(), PARAM_COUNT);
    }
    return r;
}

void show_params(ConsoleSink& console, const char* label, const uint8_t* set, int16_t count) {
    console.out_text(label);
    const int16_t shown = std::min<int16_t>(count, PARAM_COUNT);
    for (int16_t i = 0; i < shown; ++i) {
        console.out_text(FIELD_LABELS[i]);
        console.out_int(set[i]);
    }
    console.out_char('\n');
}
