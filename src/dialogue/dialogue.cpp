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

// The host may still be sending after a failure: drop its bytes, and send XON after each burst
// in case our flow control stopped it, until 2 seconds pass quiet after an XON.
void drain_after_failure(SerialContext& s) {
    for (;;) {
        while (link_get(s, DRAIN_WAIT_S) >= 0) {
        }
        rs_put(s, XON);
        if (link_get(s, DRAIN_WAIT_S) < 0) {
            break;
        }
    }
}

constexpr int32_t DAY_S = 86400;

int32_t day_seconds(SerialContext& s) {
    uint8_t hms[3] = {0, 0, 0};
    dos_time(s, hms);
    return (hms[0] * 60 + hms[1]) * 60 + hms[2];
}

// The terminal state's read. Until the host has begun the protocol, a wait that no key can end
// (there is no keyboard, or the line is the keyboard's terminal) is bounded: a run that nobody
// answers ends, and so does one that only a person typing at kov's own terminal answers. The
// bound counts from the wait's start, whatever text comes meanwhile.
int16_t terminal_read(DialogueContext& d) {
    SerialContext& s = d.link.serial;
    const int16_t bound_s = d.settings.first_byte_wait_s;
    if (s.io.host_started || bound_s <= 0 || s.machine.has_keyboard()) return link_get_std(s);
    const int32_t now_s = day_seconds(s);
    if (d.first_byte_wait_from_s < 0) d.first_byte_wait_from_s = now_s;
    const int32_t waited_s = (now_s - d.first_byte_wait_from_s + DAY_S) % DAY_S;
    if (waited_s >= bound_s) {
        d.console.say(_(NO_HOST_TEXT));
        return DIALOGUE_NO_HOST;
    }
    const int32_t left_s = bound_s - waited_s;
    return link_get(s, static_cast<int16_t>(std::min<int32_t>(left_s, LINK_STD_TIMEOUT_S)));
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
        if (r == ABORT_KEY - 256) r = -2;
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
    return 0;
}

int16_t link_init(DialogueContext& d) {
    // The other settings are read where they are used; only the own transport parameters are
    // copies.
    TransportState& p = d.params;
    p.own_params[PARAM_BS] = static_cast<uint8_t>(d.settings.block_units & 0xFF);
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
    transfer_begin(d.transfer);
    return 0;
}

void exchange_reset(DialogueContext& d) {
    d.transfer.in_force.bs = 4;
    quote_preset(d.link.quote, 1);
    d.link.check.method = 0;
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
        return -2;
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
    return -2;
}

int16_t packet_step(DialogueContext& d) {
    d.state = DialogueState::terminal;
    if (await_packet(d.link, RxState::sequence) < 0) {
        return 0;
    }
    for (;;) {
        // A packet without a type letter is refused like an unknown type.
        const uint8_t type = d.link.state.packet_length >= 2 ? d.link.packet.bytes[1] : 0;
        int16_t r = 0;
        if (type == '+') {
            r = transport_reply(d);
        } else if (type == 'T') {
            r = t_dispatch(d.transfer, false, nullptr);
        } else {
            send_failure(d.link, "NNot implemented");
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
    put_decimal(d.link.state, static_cast<uint32_t>(sum) + 10000U, digits);
    link_put_text(s, digits + 1);
    // The cursor points into this function's buffer, which is gone once it returns.
    d.link.state.decimal_cursor = nullptr;
    rs_put(s, CR);
}

void dialogue_end(DialogueContext& d, int16_t result) {
    // A run that ends unanswered, or by a signal before the host has begun the protocol, has no
    // one to tell: the failure packet and the drain would only go to a terminal, or to nobody.
    const SerialContext& s = d.link.serial;
    const bool unanswered =
        !s.io.host_started && (result == DIALOGUE_NO_HOST || s.machine.caught_signal() != 0);
    if (result < 0 && !unanswered && d.link.state.failure_state == FAILURE_NONE) {
        send_failure(d.link, "ATransfer cancelled");
    }
    if (d.link.state.failure_state != FAILURE_NONE) {
        drain_after_failure(d.link.serial);
    }
    link_close(d.link);
    transfer_end(d.transfer);
}
