#include "dialogue/dialogue.h"

#include <algorithm>

#include "codec/control_codes.h"
#include "dialogue/dialogue_context.h"
#include "link/failure.h"
#include "link/receiver.h"
#include "link/sender.h"
#include "platform/messages.h"
#include "serial/link_io.h"
#include "serial/rsraw.h"
#include "transfer/commands.h"

namespace {

constexpr int16_t DRAIN_WAIT_S = 2;
// The whole drain: a host that never falls quiet (an ENQ now and then, text without end) must not
// hold the run after its failure.
constexpr int32_t DRAIN_LIMIT_S = 10;
constexpr int32_t DAY_S = 86400;

// The DOS clock in seconds of its day.
int32_t day_seconds(SerialContext& s) {
    uint8_t hms[3] = {};
    dos_time(s, hms);
    return (hms[0] * 60 + hms[1]) * 60 + hms[2];
}

// Seconds since `start` of day_seconds, across a midnight.
int32_t seconds_since(SerialContext& s, int32_t start) {
    const int32_t d = day_seconds(s) - start;
    return d < 0 ? d + DAY_S : d;
}

// The host may still be sending after a failure: drop its bytes, and send XON after each burst
// in case our flow control stopped it, until 2 seconds pass quiet after an XON, or the drain's
// limit has passed, whatever the host sends.
void drain_after_failure(SerialContext& s) {
    const int32_t start = day_seconds(s);
    auto left_s = [&s, start] {
        const int32_t left = DRAIN_LIMIT_S - seconds_since(s, start);
        return static_cast<int16_t>(left < DRAIN_WAIT_S ? left : DRAIN_WAIT_S);
    };
    for (;;) {
        while (left_s() > 0 && link_get(s, left_s()) >= 0) {
        }
        rs_put(s, XON);
        if (left_s() <= 0 || link_get(s, left_s()) < 0) break;
    }
}

// The terminal state's read. When no key can end the wait (there is no keyboard, or the line is
// the keyboard's terminal), nobody could end a run that waits for a host that never begins, one
// that only a person typing at kov's own terminal answers, or one that sends text and ENQs for
// ever: KOVWAIT seconds without a packet, counted from the start, the last packet or the last
// transfer, end it, saying why. Text does not count.
int16_t terminal_read(DialogueContext& d) {
    SerialContext& s = d.link.serial;
    const int16_t bound_s = d.settings.first_byte_wait_s;
    if (bound_s <= 0 || s.machine.has_keyboard()) return link_get_std(s);
    const int32_t left_s = bound_s - seconds_since(s, d.packet_mark_s);
    if (left_s > 0) {
        const auto step_s = static_cast<int16_t>(std::min<int32_t>(left_s, LINK_STD_TIMEOUT_S));
        const int16_t r = link_get(s, step_s);
        if (r != LINK_TIMEOUT || seconds_since(s, d.packet_mark_s) < bound_s) return r;
    }
    if (!s.io.host_started) {
        d.console.say(_(NO_HOST_TEXT));
    } else {
        d.console.say(_("ホストから "));
        d.console.out_int(bound_s);
        d.console.say(_(" 秒の間パケットが届かないので処理を中断します（KOVWAIT）\n"));
    }
    return DIALOGUE_NO_HOST;
}

}  // namespace

int16_t host_dialogue(DialogueContext& d) {
    if (dialogue_begin(d) < 0) {
        return -1;
    }
    if (d.settings.enq_reply) {
        link_put_text(d.link.serial, ENQ_REPLY);
    }
    for (;;) {
        int16_t r = 0;
        switch (d.state) {
            case DialogueState::terminal:
                r = terminal_step(d);
                break;
            case DialogueState::after_dle:
                r = after_dle_step(d);
                break;
            case DialogueState::packet:
                r = packet_step(d);
                break;
        }
        if (r > 0) {
            if (d.settings.one_transfer) {
                dialogue_end(d, 0);
                return 0;
            }
            r = 0;
        }
        // The abort key's own value, where a state passes it up as it is (the '+' exchange's
        // wait, a line that went dead there), ends the run as the abort key does elsewhere.
        if (r == LINK_ABORT_KEY) r = DIALOGUE_ABORTED;
        if (r < 0) {
            dialogue_end(d, r);
            return r;
        }
    }
}

int16_t dialogue_begin(DialogueContext& d) {
    if (link_init(d) < 0) {
        return -1;
    }
    exchange_reset(d);
    d.state = DialogueState::terminal;
    d.ending = false;
    d.packet_mark_s = day_seconds(d.link.serial);
    return 0;
}

int16_t link_init(DialogueContext& d) {
    // The other settings are read where they are used; only the own transport parameters are
    // copies.
    TransportState& p = d.params;
    p.own_params[PARAM_WS] = d.settings.window_offer;
    p.own_params[PARAM_WR] = d.settings.window_offer;
    for (int i = 0; i < 8; ++i) {
        p.own_params[PARAM_Q1 + i] = d.settings.quote_mask[i];
    }
    if (d.settings.resume) {
        p.own_params[PARAM_DR] = 2;
        p.own_params[PARAM_UR] = 2;
        d.transfer.in_force.dr = 2;
        d.transfer.in_force.ur = 2;
    }
    if (link_open(d.link) < 0) {
        return -1;
    }
    // What the agent offers is what it can receive: PacketBuffer holds no more (BS 32 offered
    // would read as a block it cannot take).
    const int receivable = buffer_block_bytes(d.link) / BLOCK_UNIT_BYTES;
    p.own_params[PARAM_BS] =
        static_cast<uint8_t>(std::min<int>(d.settings.block_units, receivable));
    transfer_begin(d.transfer);
    return 0;
}

void exchange_reset(DialogueContext& d) {
    // Blocks of 512 bytes until the next negotiation, and the receiver takes them: the block
    // size of an earlier exchange (a smaller one, say) does not hold in this one.
    d.transfer.in_force.block_units = RESET_BLOCK_UNITS;
    if (const uint16_t held = buffer_block_bytes(d.link); held != 0) {
        d.link.block_bytes =
            static_cast<uint16_t>(std::min<int>(RESET_BLOCK_UNITS * BLOCK_UNIT_BYTES, held));
    }
    quote_preset(d.link.quote, 1);
    d.link.check.method = CheckMethod::checksum;
    window_restart(d.link);
}

int16_t terminal_step(DialogueContext& d) {
    SerialContext& s = d.link.serial;
    int16_t r = terminal_read(d);
    if (r == DIALOGUE_NO_HOST) return r;
    if (r == ENQ || r == DLE) s.io.host_started = true;
    if (r == ENQ) {
        link_put_text(s, ENQ_REPLY);
        exchange_reset(d);
        return 0;
    }
    if (r == DLE) {
        d.state = DialogueState::after_dle;
        return 0;
    }
    if (r == SUB) {
        r = link_get_std(s);
        if (r == 'I') {
            s.io.host_started = true;
            identify_reply(d);
            return 0;
        }
        // Not an identification request: the SUB was text, and so is what follows it, whatever
        // it is (an ENQ here is shown, not answered).
        d.console.out_host_char(static_cast<uint8_t>(SUB));
    }
    if (is_abort_key(r)) {
        if (s.io.operator_abort) say_operator_cancel(s);
        return DIALOGUE_ABORTED;
    }
    if (r >= 0 && r <= 0xFF) {
        d.console.out_host_char(static_cast<uint8_t>(r));
    }
    // A time-out or the host's abort: the terminal state waits for the host as long as it takes.
    return 0;
}

int16_t after_dle_step(DialogueContext& d) {
    const int16_t r = link_get_std(d.link.serial);
    if (r == DLE) {
        return 0;
    }
    if (r == 'B') {
        d.state = DialogueState::packet;
        return 0;
    }
    d.state = DialogueState::terminal;
    // A failed read right after a DLE ends the dialogue; any other pair (DLE ';', a stray
    // acknowledgement) is dropped.
    if (r >= 0) return 0;
    // Why, unless the line has closed (that has been said).
    SerialContext& s = d.link.serial;
    if (s.io.operator_abort) {
        say_operator_cancel(s);
    } else if (r == LINK_HOST_ABORT) {
        d.console.say(_("ホストが DLE を 4 個送って中止しました\n"));
    } else if (r == LINK_TIMEOUT && !s.machine.line_closed()) {
        d.console.say(_("DLE の後にホストから何も来ません\n"));
    }
    return DIALOGUE_ABORTED;
}

int16_t packet_step(DialogueContext& d) {
    d.state = DialogueState::terminal;
    if (await_packet(d.link, RxState::sequence) < 0) {
        return 0;
    }
    // The terminal state's bound counts from here, once the packet (a whole transfer, perhaps)
    // has been carried out.
    struct MarkAtEnd {
        DialogueContext& d;
        ~MarkAtEnd() { d.packet_mark_s = day_seconds(d.link.serial); }
    } mark{d};
    for (;;) {
        // A packet without a type letter is refused like an unknown type.
        const uint8_t type = d.link.packet.length >= 2 ? d.link.packet.bytes[1] : 0;
        int16_t r = 0;
        if (type == '+') {
            r = transport_reply(d);
        } else if (type == 'T') {
            r = t_dispatch(d.transfer);
        } else if (d.link.failure_state == FailureState::none) {
            send_failure(d.link, "NNot implemented");
            return 0;
        } else {
            // The run's one failure packet has passed: the packet is acknowledged and dropped,
            // not left unanswered for the host's time-outs.
            send_ack(d.link, d.link.sender.current_seq);
            return 0;
        }
        // The host's next packet may have arrived while we waited for the acknowledgement of
        // our last one, in its place: it is carried out now, as if it had come here. A finished
        // transfer ends the dialogue here only when one transfer is all it runs.
        const bool goes_on = r == 0 || (r > 0 && !d.settings.one_transfer);
        if (!goes_on || !host_packet_pending(d.link)) {
            return r;
        }
    }
}

void identify_reply(DialogueContext& d) {
    SerialContext& s = d.link.serial;
    // The four digits are the sum of the bytes actually sent, NUL included (1132 for this text),
    // since that is what the host adds up to check the identification.
    uint16_t sum = 0;
    for (const char c : IDENTIFICATION) {
        const auto byte = static_cast<uint8_t>(c);
        rs_put(s, byte);
        sum = static_cast<uint16_t>(sum + byte);
    }
    // Plus 10000 and from the second digit on: four digits with leading zeros.
    char digits[8] = {};
    (void)put_decimal(digits, static_cast<uint32_t>(sum) + 10000U);
    link_put_text(s, digits + 1);
    rs_put(s, CR);
}

void dialogue_end(DialogueContext& d, int16_t result) {
    d.ending = true;
    // A run that ends unanswered, or by a signal before the host has begun the protocol, has no
    // one to tell: the failure packet and the drain would only go to a terminal, or to nobody.
    const SerialContext& s = d.link.serial;
    const bool unanswered =
        !s.io.host_started && (result == DIALOGUE_NO_HOST || s.machine.caught_signal() != 0);
    if (result < 0 && !unanswered && d.link.failure_state == FailureState::none) {
        send_failure(d.link, "ATransfer cancelled");
    }
    if (d.link.failure_state != FailureState::none) {
        drain_after_failure(d.link.serial);
    }
    link_close(d.link);
    transfer_end(d.transfer);
}
