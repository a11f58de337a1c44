#include "link/receiver.h"

#include <algorithm>
#include <string>

#include "codec/control_codes.h"
#include "link/failure.h"
#include "link/link_context.h"
#include "link/quoted_bytes.h"
#include "link/sender.h"
#include "platform/messages.h"
#include "serial/link_io.h"
#include "serial/rsraw.h"

namespace {

constexpr int16_t RAW_ETX = 0x100 + ETX;
constexpr int16_t RAW_ENQ = 0x100 + ENQ;
constexpr int16_t MAX_NAKS = 16;
// Up to this send-ahead (four packets out), an acknowledgement's digit altered by the line
// cannot pass for one of the host's next ones; beyond it, one that passes several packets is
// checked first.
constexpr int16_t UNAMBIGUOUS_AHEAD = 3;
// Rounds without progress before the agent gives up: each resend of what the host still lacks,
// and each enquiry (a host may answer them for ever without taking anything). A noisy line
// loses a round now and then; one that loses ten in a row does not carry the data. A round
// that follows a silence costs 16 seconds, so fewer of them bound a host that answers the
// enquiries but takes nothing to about a minute.
constexpr int16_t MAX_RESEND_ROUNDS = 10;
constexpr int16_t MAX_SILENT_ROUNDS = 4;
constexpr int16_t MAX_ENQUIRIES = 3 * MAX_RESEND_ROUNDS;

bool is_digit(int16_t r) {
    return r >= '0' && r <= '9';
}
bool is_raw_control(int16_t r) {
    return r >= 0x100;
}

// A time-out at -v, unless the operator has given up: then the waits end by the abort's own
// turns (a signal takes turns with the time-out, so that every state reaches its end), and the
// operator's cancel is what is said.
void say_timeout(LinkContext& lc, const char* text) {
    if (lc.serial.io.operator_abort) return;
    lc.console.say_more(text);
}

// A time-out in states 1 and 2 leads to a NAK while a packet is awaited, and to an enquiry
// while acknowledgements are awaited.
RxState after_timeout(ReceiveMode mode) {
    return mode == ReceiveMode::receiving ? RxState::nak : RxState::enquire;
}

// A host that has gone silent while acknowledgements are awaited would otherwise be asked for
// ever, with no operator perhaps to press the abort key: more time-outs in a row than the NAK
// limit end the wait. Counted apart from the NAKs, so that losses repaired one by one over a
// long run never add up. True when the count is past its limit.
bool silence_is_too_long(LinkContext& lc, ReceiveMode mode) {
    ReceiverState& rx = lc.receiver;
    if (mode != ReceiveMode::sending) return false;
    rx.host_refused = false;
    ++rx.silent_waits;
    if (rx.silent_waits <= MAX_NAKS) return false;
    lc.console.say_plain("\n");
    lc.console.say(_("ホストから応答がありません\n"));
    return true;
}

// Whether the host's digit d acknowledges a packet of ours that is outstanding: one sent after
// last_acked, up to current_seq, and gone out. A duplicate, a late one of a packet already
// acknowledged, one of a packet not yet sent, or one naming the host's own packet moves nothing.
bool acknowledges_own(const LinkContext& lc, int16_t d) {
    const SenderState& tx = lc.sender;
    const SendSlot& slot = lc.window[d];
    if (holds_host_packet(slot)) return false;
    // During a resend the round's packets have all gone out once, beyond the one going again.
    if (tx.resending) {
        const int16_t at = resend_position(tx, d);
        if (at <= resend_position(tx, tx.last_acked) || at > resend_span(tx)) return false;
        return d != tx.resend_end || slot.state != SlotState::free;
    }
    const int16_t ahead = static_cast<int16_t>((d - tx.last_acked + 10) % 10);
    if (ahead == 0 || ahead > outstanding(tx)) return false;
    // Our newest packet, waiting for room, is pending only once it has gone out. The slots
    // before it have all gone out (a failure packet's reset frees them, their numbers stay).
    return d != tx.current_seq || slot.state != SlotState::free;
}

// The exchange moves: the counts of rounds without progress start again.
void progress(ReceiverState& rx) {
    rx.silent_waits = 0;
    rx.resend_rounds = 0;
    rx.enquiries = 0;
}

// Too many rounds without progress: the transfer ends with a failure packet and a message that
// tells a line that alters the data (the host refuses what it gets) from a host that answers
// but takes nothing.
int16_t give_up(LinkContext& lc) {
    lc.console.say_plain("\n");
    if (lc.receiver.host_refused) {
        lc.console.say(_("同じパケットの再送要求が続くので処理を中断します\n"));
        lc.console.say(
            _("回線がデータを変えているようです。-k で引用する制御コードを増やしてください\n"));
    } else {
        lc.console.say(_("応答はありますが転送が進まないので処理を中断します\n"));
    }
    send_failure(lc, "ATransfer cancelled");
    return -1;
}

// A NAK on the wire, unless a failure packet has passed: then the host is asked for nothing.
void put_nak(LinkContext& lc) {
    if (lc.failure_state == FailureState::none) rs_put(lc.serial, NAK);
}

}  // namespace

const char* to_string(RxState s) {
    switch (s) {
        case RxState::wait_dle:
            return "wait_dle";
        case RxState::after_dle:
            return "after_dle";
        case RxState::sequence:
            return "sequence";
        case RxState::packet_bytes:
            return "packet_bytes";
        case RxState::first_check:
            return "first_check";
        case RxState::more_check:
            return "more_check";
        case RxState::verify:
            return "verify";
        case RxState::verify_sum:
            return "verify_sum";
        case RxState::accept:
            return "accept";
        case RxState::nak:
            return "nak";
        case RxState::ack:
            return "ack";
        case RxState::enquire:
            return "enquire";
        case RxState::resend:
            return "resend";
    }
    return "invalid";
}

namespace {

// A state's step sets the state that follows. It ends the run with a result, and every end leaves
// the receiver waiting for DLE, the start of whatever comes next; or it goes on with none. One
// word, not an optional: the compiler keeps it in a register through the loop of every byte.
struct Step {
    static constexpr int32_t GOES_ON = INT32_MIN;
    int32_t word = GOES_ON;
    [[nodiscard]] bool ends() const { return word != GOES_ON; }
    [[nodiscard]] int16_t result() const { return static_cast<int16_t>(word); }
};

Step go(ReceiverState& rx, RxState next) {
    rx.rx_state = next;
    return Step{};
}

Step finish(ReceiverState& rx, int16_t result) {
    rx.rx_state = RxState::wait_dle;
    return Step{result};
}

// The host's ENQ: it asks where we stand, and goes on from our answer with its next round, so
// what it sends from here is no longer the send-ahead of a packet refused before.
Step host_enquires(ReceiverState& rx) {
    rx.free_refusals = 0;
    return go(rx, RxState::ack);
}

// State 1: between packets.
Step on_wait_dle(LinkContext& lc, const RxRun& run) {
    ReceiverState& rx = lc.receiver;
    const int16_t r = link_get_std(lc.serial);
    if (r == LINK_TIMEOUT) {
        say_timeout(lc, "\nTimeout 1\n");
        if (silence_is_too_long(lc, run.mode)) return finish(rx, RX_TOO_MANY_NAKS);
        return go(rx, after_timeout(run.mode));
    }
    if (r < 0) return finish(rx, r);
    if (r == RS) return go(rx, RxState::wait_dle);
    if (r != DLE) rx.enq_replies = 0;
    if (r == DLE) return go(rx, RxState::after_dle);
    if (r == ENQ) return host_enquires(rx);
    if (r == ETX) {
        lc.console.say_more(_("\nget ETX\n"));
        return go(rx, RxState::nak);
    }
    if (r == NAK) {
        lc.console.say_plain("\n");
        lc.console.say(_("再送要求がありました\n"));
        if (run.mode == ReceiveMode::sending) {
            rx.host_refused = true;
            return go(rx, RxState::enquire);
        }
    }
    return go(rx, RxState::wait_dle);
}

// How many of our packets an acknowledgement of d would take, counted from last_acked (within
// a resend's round, from its position there).
int16_t packets_passed(const SenderState& tx, int16_t d) {
    if (tx.resending)
        return static_cast<int16_t>(resend_position(tx, d) - resend_position(tx, tx.last_acked));
    return static_cast<int16_t>((d - tx.last_acked + 10) % 10);
}

// The host's acknowledgement of our packet d: it and every one before it are through. The host
// acknowledges each packet it takes, and an acknowledgement carries no check value: one that
// passes several may be a digit the line altered, and with a wide window nearly every digit
// looks like progress (the host's true acknowledgements after it would read as more, a lap
// ahead of what it has). Beyond a send-ahead of 3 such a one is taken only once the host's
// answers to ENQ confirm it; up to 3 no altered digit can pass for the host's next ones.
Step acknowledged(LinkContext& lc, int16_t d) {
    ReceiverState& rx = lc.receiver;
    if (!acknowledges_own(lc, d))
        return go(rx, RxState::wait_dle);  // ignored, as a duplicate would be
    if (lc.sender.send_ahead > UNAMBIGUOUS_AHEAD && packets_passed(lc.sender, d) > 1) {
        rx.checked_ack = d;
        return go(rx, RxState::enquire);
    }
    progress(rx);
    take_ack(lc, d);
    return finish(rx, 0);
}

// A reply to the agent's two ENQs, not an acknowledgement: the first digit is kept, the second
// either confirms it (resend) or asks again. Two alike name the host's latest packet: asked to
// check an acknowledgement, the same digit confirms it; any other digit is no acknowledgement
// (with a wide window a digit behind last_acked reads as one far ahead), and what follows
// last_acked goes again.
Step enquiry_reply(LinkContext& lc, int16_t d) {
    ReceiverState& rx = lc.receiver;
    rx.silent_waits = 0;
    RxState next = RxState::wait_dle;
    if (rx.enq_replies == 2) {
        rx.enq_digit = d;
    } else if (d != rx.enq_digit) {
        next = RxState::enquire;
    } else if (d == rx.checked_ack && acknowledges_own(lc, d)) {
        --rx.enq_replies;
        rx.checked_ack = -1;
        progress(rx);
        take_ack(lc, d);
        return finish(rx, 0);
    } else {
        rx.checked_ack = -1;
        next = RxState::resend;
    }
    --rx.enq_replies;
    return go(rx, next);
}

// State 2: after DLE.
Step on_after_dle(LinkContext& lc, const RxRun& run) {
    ReceiverState& rx = lc.receiver;
    const int16_t r = link_get_std(lc.serial);
    if (r == LINK_TIMEOUT) {
        say_timeout(lc, "Timeout 2\n");
        if (silence_is_too_long(lc, run.mode)) return finish(rx, RX_TOO_MANY_NAKS);
        return go(rx, after_timeout(run.mode));
    }
    if (r < 0) return finish(rx, r);
    if (r == 'B') return go(rx, RxState::sequence);
    if (r == ENQ) return host_enquires(rx);
    if (is_digit(r) && rx.enq_replies != 0) return enquiry_reply(lc, static_cast<int16_t>(r - '0'));
    if (is_digit(r)) return acknowledged(lc, static_cast<int16_t>(r - '0'));
    return go(rx, RxState::wait_dle);  // ';' (keep-alive) and anything else
}

// State 3: after DLE 'B', the sequence digit starts the packet.
Step on_sequence(LinkContext& lc) {
    SenderState& tx = lc.sender;
    ReceiverState& rx = lc.receiver;
    uint8_t* buf = lc.packet.bytes.get();
    const int16_t r = link_get_std(lc.serial);
    if (r == LINK_TIMEOUT) {
        say_timeout(lc, _("\nTimeout 3\n"));
        return go(rx, RxState::nak);
    }
    if (r < 0) return finish(rx, r);
    if (is_digit(r) && buf == nullptr) return finish(rx, -1);
    if (is_digit(r)) {
        tx.cached_seq = -1;
        buf[0] = static_cast<uint8_t>(r);
        lc.packet.length = 1;
        rx.checked_length = 1;
        check_start(lc.check, static_cast<uint8_t>(r));
        rx.rx_error = RxFault::none;
        return go(rx, RxState::packet_bytes);
    }
    if (r == ENQ) return host_enquires(rx);
    lc.console.say_more(_("\nBad sequence\n"));
    say_timeout(lc, _("\nTimeout 3\n"));
    return go(rx, RxState::nak);
}

// The stored bytes not yet checked, in one run.
void check_stored(LinkContext& lc) {
    ReceiverState& rx = lc.receiver;
    check_over(lc.check, lc.packet.bytes.get() + rx.checked_length,
               static_cast<uint32_t>(lc.packet.length - rx.checked_length));
    rx.checked_length = lc.packet.length;
}

// State 4, whatever is not a data byte: the end of the packet, a time-out, the operator's or
// the host's abort, a raw control byte. Out of line, so that a data byte costs no frame for it.
[[gnu::noinline]] Step on_packet_end_or_fault(LinkContext& lc, int16_t r) {
    ReceiverState& rx = lc.receiver;
    if (r == RAW_ETX || r == RAW_ENQ || r == LINK_TIMEOUT) {
        RxState next = RxState::ack;
        if (r == RAW_ETX) {
            check_stored(lc);
            check_update(lc.check, ETX);
            next = RxState::first_check;
        } else if (r == LINK_TIMEOUT) {
            say_timeout(lc, _("\nTimeout 4\n"));
            next = RxState::nak;
        }
        // The operator gave up during the packet: it is neither taken nor refused.
        if (rx.rx_error == RxFault::abandoned) return finish(rx, RX_ABANDONED);
        if (r == RAW_ENQ) return host_enquires(rx);
        return go(rx, next);
    }
    if (r == LINK_HOST_ABORT) return finish(rx, r);
    if (rx.rx_error == RxFault::abandoned) return go(rx, RxState::packet_bytes);
    if (is_abort_key(r)) {
        rx.rx_error = RxFault::abandoned;
    } else if (r < 0) {
        return finish(rx, r);
    } else {
        rx.rx_error = RxFault::raw_control;
    }
    return go(rx, RxState::packet_bytes);
}

// A byte the buffer has no room for still counts in the check, after the stored ones.
[[gnu::noinline]] void check_past_limit(LinkContext& lc, uint8_t byte) {
    check_stored(lc);
    check_update(lc.check, byte);
}

// How many of a packet's bytes the buffer stores; it also keeps room for the NUL that a
// failure packet's text gets.
uint32_t stored_limit(const LinkContext& lc) {
    if (lc.packet.size == 0) return 0;
    return std::min<uint32_t>(lc.block_bytes + 3u, lc.packet.size - 1u);
}

// State 4: the packet's bytes up to ETX. A data byte, nearly every step, is a store; the check
// runs over the stored bytes at the end.
Step on_packet_bytes(LinkContext& lc) {
    ReceiverState& rx = lc.receiver;
    const int16_t r = link_get_decoded(lc);
    if (r < 0 || is_raw_control(r)) return on_packet_end_or_fault(lc, r);
    // Once the operator gave up, the bytes up to the end are only passed over.
    if (rx.rx_error == RxFault::abandoned) return go(rx, RxState::packet_bytes);
    if (lc.packet.length < stored_limit(lc)) {
        lc.packet.bytes[lc.packet.length++] = static_cast<uint8_t>(r);  // checked at the end
    } else {
        check_past_limit(lc, static_cast<uint8_t>(r));
        rx.rx_error = RxFault::too_long;
    }
    return Step{};  // the state stays 4: only it leads here
}

// State 4 for the plain data bytes the ring holds in a row, as on_packet_bytes would store
// each: no quoting pair, no raw control byte, no DLE, nothing past the buffer's limit and not
// after the operator gave up. The byte that ends the run takes a step of its own.
void take_plain_run(LinkContext& lc) {
    ReceiverState& rx = lc.receiver;
    if (rx.rx_error == RxFault::abandoned) return;
    const uint32_t limit = stored_limit(lc);
    if (lc.packet.length >= limit) return;
    lc.packet.length +=
        static_cast<uint16_t>(link_take_run(lc.serial, lc.packet.bytes.get() + lc.packet.length,
                                            limit - lc.packet.length, lc.quote.entry.data()));
}

// State 5: the first check byte; the method says how many follow.
Step on_first_check(LinkContext& lc, RxRun& run) {
    ReceiverState& rx = lc.receiver;
    const int16_t r = link_get_decoded(lc);
    if (r == LINK_TIMEOUT || is_raw_control(r)) {
        say_timeout(lc, _("\nTimeout 5\n"));
        return go(rx, RxState::nak);
    }
    if (r < 0) return finish(rx, r);
    run.received_check = static_cast<uint32_t>(r);
    if (lc.check.method == CheckMethod::crc16 || lc.check.method == CheckMethod::fcs16) {
        rx.check_bytes_left = 1;
        return go(rx, RxState::more_check);
    }
    if (lc.check.method == CheckMethod::crc32) {
        rx.check_bytes_left = 3;
        return go(rx, RxState::more_check);
    }
    return go(rx, RxState::verify_sum);
}

// State 6: the other check bytes.
Step on_more_check(LinkContext& lc, RxRun& run) {
    ReceiverState& rx = lc.receiver;
    const int16_t r = link_get_decoded(lc);
    if (r == LINK_TIMEOUT || is_raw_control(r)) {
        say_timeout(lc, _("\nTimeout 6\n"));
        return go(rx, RxState::nak);
    }
    if (r < 0) return finish(rx, r);
    run.received_check = run.received_check * 256u + static_cast<uint32_t>(r);
    if (--rx.check_bytes_left == 0) return go(rx, RxState::verify);
    return go(rx, RxState::more_check);
}

// States 7 and 8: the check value, and no fault met on the way.
Step on_verify(LinkContext& lc, const RxRun& run) {
    ReceiverState& rx = lc.receiver;
    const bool holds = check_verify(lc.check, run.received_check) == 1;
    if (holds && rx.rx_error == RxFault::none) return go(rx, RxState::accept);
    lc.console.say_plain("\n");
    if (!holds) lc.console.say(_("CRCが一致しません\n"));
    lc.console.say(_("データーエラー、再送中\n"));
    // Damaged in the send-ahead of a packet already refused: it goes again with that one.
    if (rx.free_refusals > 0) {
        --rx.free_refusals;
        put_nak(lc);
        return go(rx, RxState::wait_dle);
    }
    ++rx.damage_naks;
    return go(rx, RxState::nak);
}

// The host's failure packet: shown, acknowledged, and the run abandoned.
Step failure_received(LinkContext& lc, int16_t d) {
    ReceiverState& rx = lc.receiver;
    uint8_t* buf = lc.packet.bytes.get();
    buf[lc.packet.length] = 0;
    // The text after the code letter; the letter itself is not shown. It is the host's text, in
    // its code page, shown at the level of `say`, its control bytes made visible.
    const char* text = lc.packet.length > 3 ? reinterpret_cast<char*>(buf + 3) : "";
    ++lc.packet.length;
    if (lc.console.message_level() != 0) lc.console.out_host_field(text);
    lc.console.say(_(": 中断要求を受け取りました\n"));
    lc.failure_state = FailureState::received;
    // The host's next packet is numbered after its failure packet.
    window_follow_host(lc, d);
    send_ack(lc, d);
    return finish(rx, RX_ABANDONED);
}

// A packet in sequence takes the next number and waits in its slot for the caller.
Step taken_in_sequence(LinkContext& lc, int16_t d) {
    const SenderState& tx = lc.sender;
    ReceiverState& rx = lc.receiver;
    rx.accepted_after_own = tx.transmitted_seq == tx.current_seq;
    window_hold_host_packet(lc, d);
    rx.host_seq = d;
    rx.free_refusals = 0;
    // The line carries packets: the NAKs before this one are paid for. The budget bounds NAKs
    // without progress, as the resend rounds of an upload are bounded, so a long download over
    // a noisy line never runs out of it.
    rx.nak_count = 0;
    rx.good_run = 0;
    rx.damage_naks = 0;
    progress(rx);
    return finish(rx, 1);
}

// A packet of the host's while ours wait for acknowledgements, that is neither its next one after
// all of ours nor its last one again: the host sends where it should answer. It is refused at
// once with a failure packet, saying what came, instead of waiting unanswered until the time-outs
// give up (it was acknowledged as a duplicate, or refused with NAK, for a minute and more).
int16_t refuse_host_packet(LinkContext& lc) {
    const uint8_t* buf = lc.packet.bytes.get();
    const uint16_t length = lc.packet.length;
    const std::string type(reinterpret_cast<const char*>(buf + 1),
                           std::min<uint16_t>(length - 1, 2));
    lc.console.say_plain("\n");
    lc.console.say(_("送信中にホストから応答でないパケット ("));
    if (lc.console.message_level() != 0) lc.console.out_host_field(type.c_str());
    lc.console.say(_(") が届いたので処理を中断します\n"));
    send_failure(lc, !type.empty() && type[0] == 'T' ? "NInvalid T Packet" : "NUnknown packet");
    return -1;
}

// State 9 while the agent sends: the host's packet after all of ours (its acknowledgement of our
// last lost on the way) is taken; its own last packet again (our acknowledgement of it lost, and
// none of ours acknowledged since) is acknowledged again; anything else is refused. During a
// resend the numbers walk back over our packets, and the host may be a round behind: the
// receiving rules hold then.
Step accept_while_sending(LinkContext& lc, int16_t d) {
    SenderState& tx = lc.sender;
    ReceiverState& rx = lc.receiver;
    if (d == next_seq(tx.current_seq) && tx.transmitted_seq == tx.current_seq)
        return taken_in_sequence(lc, d);
    if (d == rx.host_seq && tx.last_acked == rx.host_seq) {
        rs_put(lc.serial, static_cast<uint8_t>(DLE));
        rs_put(lc.serial, static_cast<uint8_t>('0' + d));
        return go(rx, RxState::wait_dle);
    }
    return finish(rx, refuse_host_packet(lc));
}

// State 9: a sound packet; its number decides what becomes of it.
Step on_accept(LinkContext& lc, const RxRun& run) {
    SenderState& tx = lc.sender;
    ReceiverState& rx = lc.receiver;
    uint8_t* buf = lc.packet.bytes.get();
    const int16_t d = static_cast<int16_t>(buf[0] - '0');
    // A packet of no bytes has no type: byte 1 must not show an earlier packet's letter.
    if (lc.packet.length < 2) buf[1] = 0;
    if (buf[1] == 'F') return failure_received(lc, d);
    rx.silent_waits = 0;
    if (run.mode == ReceiveMode::sending && !tx.resending) return accept_while_sending(lc, d);
    const bool in_sequence = d == next_seq(tx.current_seq);
    if (!in_sequence && d != tx.current_seq && rx.free_refusals > 0) {
        // It follows a refused packet in the host's send-ahead: refused at no cost, and no sign
        // of a good line either.
        --rx.free_refusals;
        put_nak(lc);
        return go(rx, RxState::wait_dle);
    }
    if (rx.nak_count > 0 && ++rx.good_run >= 2) {
        --rx.nak_count;
        rx.good_run = 0;
    }
    if (in_sequence) return taken_in_sequence(lc, d);
    return go(rx, d == tx.current_seq ? RxState::ack : RxState::nak);
}

// State 10: the packet is refused.
Step on_nak(LinkContext& lc) {
    ReceiverState& rx = lc.receiver;
    ++rx.nak_count;
    rx.good_run = 0;
    if (rx.nak_count > MAX_NAKS) {
        lc.console.say_plain("\n");
        lc.console.say(_("再送を 16 回求めても正しいパケットが届きません\n"));
        // Most of them damaged: the line is too noisy for blocks of this size.
        if (rx.damage_naks > MAX_NAKS / 2) {
            lc.console.say(
                _("回線の雑音でパケットが壊れ続けています。-w でブロックを小さくしてください\n"));
        }
        return finish(rx, RX_TOO_MANY_NAKS);
    }
    rx.free_refusals = rx.host_send_ahead;
    put_nak(lc);
    return go(rx, RxState::wait_dle);
}

// State 11: the host asked where we stand, or sent a duplicate.
Step on_ack(LinkContext& lc, const RxRun& run) {
    SenderState& tx = lc.sender;
    ReceiverState& rx = lc.receiver;
    const int16_t seq = tx.current_seq;
    if (run.mode == ReceiveMode::receiving) {
        send_ack(lc, seq);
    } else {
        // The same answer on the wire, but our own packet is not acknowledged by it: its slot
        // stays, so a resend can still send it if the host never got it.
        rs_put(lc.serial, static_cast<uint8_t>(DLE));
        rs_put(lc.serial, static_cast<uint8_t>('0' + seq));
    }
    return go(rx, RxState::wait_dle);
}

// State 12: the agent asks the host where it stands.
Step on_enquire(LinkContext& lc) {
    ReceiverState& rx = lc.receiver;
    if (++rx.enquiries > MAX_ENQUIRIES) return finish(rx, give_up(lc));
    rs_put(lc.serial, ENQ);
    rs_put(lc.serial, ENQ);
    rx.enq_replies = 2;
    return go(rx, RxState::wait_dle);
}

// State 13: the host lacks packets of ours; they go again.
Step on_resend(LinkContext& lc) {
    SenderState& tx = lc.sender;
    ReceiverState& rx = lc.receiver;
    const int16_t rounds = rx.host_refused ? MAX_RESEND_ROUNDS : MAX_SILENT_ROUNDS;
    if (outstanding(tx) > 0 && ++rx.resend_rounds > rounds) return finish(rx, give_up(lc));
    const int16_t acked_before = tx.last_acked;
    const int16_t r = resend_pending(lc);
    if (r < 0) return finish(rx, r);
    // Acknowledged during the round: the wait this receive serves may be over (a new packet that
    // waited for room, never sent, is not resent and would otherwise wait for an answer to it).
    if (tx.last_acked != acked_before) return finish(rx, 0);
    return go(rx, RxState::wait_dle);
}

}  // namespace

namespace {

[[gnu::noinline]] Step rx_step_other(LinkContext& lc, RxRun& run) {
    switch (lc.receiver.rx_state) {
        case RxState::wait_dle:
            return on_wait_dle(lc, run);
        case RxState::after_dle:
            return on_after_dle(lc, run);
        case RxState::sequence:
            return on_sequence(lc);
        case RxState::packet_bytes:
            return on_packet_bytes(lc);
        case RxState::first_check:
            return on_first_check(lc, run);
        case RxState::more_check:
            return on_more_check(lc, run);
        case RxState::verify:
        case RxState::verify_sum:
            return on_verify(lc, run);
        case RxState::accept:
            return on_accept(lc, run);
        case RxState::nak:
            return on_nak(lc);
        case RxState::ack:
            return on_ack(lc, run);
        case RxState::enquire:
            return on_enquire(lc);
        case RxState::resend:
            return on_resend(lc);
    }
    return Step{};
}

Step step(LinkContext& lc, RxRun& run) {
    // A packet's bytes are nearly every step: their state is asked first.
    if (lc.receiver.rx_state == RxState::packet_bytes) return on_packet_bytes(lc);
    return rx_step_other(lc, run);
}

}  // namespace

std::optional<int16_t> rx_step(LinkContext& lc, RxRun& run) {
    const Step s = step(lc, run);
    if (!s.ends()) return std::nullopt;
    return s.result();
}

int16_t packet_receive(LinkContext& lc, ReceiveMode mode) {
    lc.receiver.enq_replies = 0;
    RxRun run{mode, 0};
    for (;;) {
        if (lc.receiver.rx_state == RxState::packet_bytes) take_plain_run(lc);
        if (const Step s = step(lc, run); s.ends()) return s.result();
    }
}

int16_t await_packet(LinkContext& lc, RxState first_state) {
    lc.receiver.rx_state = first_state;
    // Whatever else is outstanding (our failure packet, say, whose acknowledgement the terminal
    // state dropped), only a packet of the host's ends the wait.
    while (!host_packet_pending(lc)) {
        if (packet_receive(lc, ReceiveMode::receiving) < 0) return -1;
    }
    return 0;
}

bool host_packet_pending(const LinkContext& lc) {
    // An accepted packet takes current_seq, and is taken by acknowledging it.
    return holds_host_packet(lc.window[lc.sender.current_seq]);
}
