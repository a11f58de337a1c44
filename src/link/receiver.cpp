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
// At most nine packets are outstanding, so at most eight follow a refused one in the host's
// send-ahead.
constexpr int16_t MAX_FOLLOWERS = 8;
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
    LinkState& l = lc.state;
    if (mode != ReceiveMode::sending) return false;
    l.host_refused = false;
    ++l.silent_waits;
    if (l.silent_waits <= MAX_NAKS) return false;
    lc.console.say_plain("\n");
    lc.console.say(_("ホストから応答がありません\n"));
    return true;
}

// Whether the host's digit d acknowledges a packet of ours that is outstanding: one sent after
// last_acked, up to current_seq, and gone out. A duplicate, a late one of a packet already
// acknowledged, one of a packet not yet sent, or one naming the host's own packet moves nothing.
bool acknowledges_own(const LinkContext& lc, int16_t d) {
    const LinkState& l = lc.state;
    const int16_t ahead = static_cast<int16_t>((d - l.last_acked + 10) % 10);
    if (ahead == 0 || ahead > outstanding(l)) return false;
    const SendSlot& slot = lc.window[d];
    if (holds_host_packet(slot)) return false;
    // Our newest packet, waiting for room, is pending only once it has gone out. The slots
    // before it have all gone out (a failure packet's reset frees them, their numbers stay).
    return d != l.current_seq || slot.state != SlotState::free;
}

// The exchange moves: the counts of rounds without progress start again.
void progress(LinkState& l) {
    l.silent_waits = 0;
    l.resend_rounds = 0;
    l.enquiries = 0;
}

// Too many rounds without progress: the transfer ends with a failure packet and a message that
// tells a line that alters the data (the host refuses what it gets) from a host that answers
// but takes nothing.
int16_t give_up(LinkContext& lc) {
    lc.console.say_plain("\n");
    if (lc.state.host_refused) {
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
    if (lc.state.failure_state == FAILURE_NONE) rs_put(lc.serial, NAK);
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

Step go(LinkState& l, RxState next) {
    l.rx_state = next;
    return Step{};
}

Step finish(LinkState& l, int16_t result) {
    l.rx_state = RxState::wait_dle;
    return Step{result};
}

// The host's ENQ: it asks where we stand, and goes on from our answer with its next round, so
// what it sends from here is no longer the send-ahead of a packet refused before.
Step host_enquires(LinkState& l) {
    l.free_refusals = 0;
    return go(l, RxState::ack);
}

// State 1: between packets.
Step on_wait_dle(LinkContext& lc, const RxRun& run) {
    LinkState& l = lc.state;
    const int16_t r = link_get_std(lc.serial);
    if (r == LINK_TIMEOUT) {
        say_timeout(lc, "\nTimeout 1\n");
        if (silence_is_too_long(lc, run.mode)) return finish(l, RX_TOO_MANY_NAKS);
        return go(l, after_timeout(run.mode));
    }
    if (r < 0) return finish(l, r);
    if (r == RS) return go(l, RxState::wait_dle);
    if (r != DLE) l.enq_replies = 0;
    if (r == DLE) return go(l, RxState::after_dle);
    if (r == ENQ) return host_enquires(l);
    if (r == ETX) {
        lc.console.say_more(_("\nget ETX\n"));
        return go(l, RxState::nak);
    }
    if (r == NAK) {
        lc.console.say_plain("\n");
        lc.console.say(_("再送要求がありました\n"));
        if (run.mode == ReceiveMode::sending) {
            l.host_refused = true;
            return go(l, RxState::enquire);
        }
    }
    return go(l, RxState::wait_dle);
}

// The host's acknowledgement of our packet d: it and every one before it are through.
Step acknowledged(LinkContext& lc, int16_t d) {
    LinkState& l = lc.state;
    if (!acknowledges_own(lc, d))
        return go(l, RxState::wait_dle);  // ignored, as a duplicate would be
    progress(l);
    l.last_acked = d;
    release_acked(lc, d);
    if (l.error_count > 0) --l.error_count;
    return finish(l, 0);
}

// A reply to the agent's two ENQs, not an acknowledgement: the first digit is kept, the second
// either confirms it (resend) or asks again.
Step enquiry_reply(LinkState& l, int16_t d) {
    l.silent_waits = 0;
    RxState next = RxState::wait_dle;
    if (l.enq_replies == 2) {
        l.enq_digit = d;
    } else {
        next = d == l.enq_digit ? RxState::resend : RxState::enquire;
    }
    --l.enq_replies;
    return go(l, next);
}

// State 2: after DLE.
Step on_after_dle(LinkContext& lc, const RxRun& run) {
    LinkState& l = lc.state;
    const int16_t r = link_get_std(lc.serial);
    if (r == LINK_TIMEOUT) {
        say_timeout(lc, "Timeout 2\n");
        if (silence_is_too_long(lc, run.mode)) return finish(l, RX_TOO_MANY_NAKS);
        return go(l, after_timeout(run.mode));
    }
    if (r < 0) return finish(l, r);
    if (r == 'B') return go(l, RxState::sequence);
    if (r == ENQ) return host_enquires(l);
    if (is_digit(r) && l.enq_replies != 0) return enquiry_reply(l, static_cast<int16_t>(r - '0'));
    if (is_digit(r)) return acknowledged(lc, static_cast<int16_t>(r - '0'));
    return go(l, RxState::wait_dle);  // ';' (keep-alive) and anything else
}

// State 3: after DLE 'B', the sequence digit starts the packet.
Step on_sequence(LinkContext& lc) {
    LinkState& l = lc.state;
    uint8_t* buf = lc.packet.bytes.get();
    const int16_t r = link_get_std(lc.serial);
    if (r == LINK_TIMEOUT) {
        say_timeout(lc, _("\nTimeout 3\n"));
        return go(l, RxState::nak);
    }
    if (r < 0) return finish(l, r);
    if (is_digit(r) && buf == nullptr) return finish(l, -1);
    if (is_digit(r)) {
        l.cached_seq = -1;
        buf[0] = static_cast<uint8_t>(r);
        l.packet_length = 1;
        l.checked_length = 1;
        check_start(lc.check, static_cast<uint8_t>(r));
        l.rx_error = RxFault::none;
        return go(l, RxState::packet_bytes);
    }
    if (r == ENQ) return host_enquires(l);
    lc.console.say_more(_("\nBad sequence\n"));
    say_timeout(lc, _("\nTimeout 3\n"));
    return go(l, RxState::nak);
}

// The stored bytes not yet checked, in one run.
void check_stored(LinkContext& lc) {
    LinkState& l = lc.state;
    check_over(lc.check, lc.packet.bytes.get() + l.checked_length,
               static_cast<uint32_t>(l.packet_length - l.checked_length));
    l.checked_length = l.packet_length;
}

// State 4, whatever is not a data byte: the end of the packet, a time-out, the operator's or
// the host's abort, a raw control byte. Out of line, so that a data byte costs no frame for it.
[[gnu::noinline]] Step on_packet_end_or_fault(LinkContext& lc, int16_t r) {
    LinkState& l = lc.state;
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
        if (l.rx_error == RxFault::abandoned) return finish(l, RX_ABANDONED);
        if (r == RAW_ENQ) return host_enquires(l);
        return go(l, next);
    }
    if (r == LINK_HOST_ABORT) return finish(l, r);
    if (l.rx_error == RxFault::abandoned) return go(l, RxState::packet_bytes);
    if (is_abort_key(r)) {
        l.rx_error = RxFault::abandoned;
    } else if (r < 0) {
        return finish(l, r);
    } else {
        l.rx_error = RxFault::raw_control;
    }
    return go(l, RxState::packet_bytes);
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
    return std::min<uint32_t>(lc.state.block_size + 3u, lc.packet.size - 1u);
}

// State 4: the packet's bytes up to ETX. A data byte, nearly every step, is a store; the check
// runs over the stored bytes at the end.
Step on_packet_bytes(LinkContext& lc) {
    LinkState& l = lc.state;
    const int16_t r = link_get_decoded(lc);
    if (r < 0 || is_raw_control(r)) return on_packet_end_or_fault(lc, r);
    // Once the operator gave up, the bytes up to the end are only passed over.
    if (l.rx_error == RxFault::abandoned) return go(l, RxState::packet_bytes);
    if (l.packet_length < stored_limit(lc)) {
        lc.packet.bytes[l.packet_length++] = static_cast<uint8_t>(r);  // checked at the end
    } else {
        check_past_limit(lc, static_cast<uint8_t>(r));
        l.rx_error = RxFault::too_long;
    }
    return Step{};  // the state stays 4: only it leads here
}

// State 4 for the plain data bytes the ring holds in a row, as on_packet_bytes would store
// each: no quoting pair, no raw control byte, no DLE, nothing past the buffer's limit and not
// after the operator gave up. The byte that ends the run takes a step of its own.
void take_plain_run(LinkContext& lc) {
    LinkState& l = lc.state;
    if (l.rx_error == RxFault::abandoned) return;
    const uint32_t limit = stored_limit(lc);
    if (l.packet_length >= limit) return;
    l.packet_length +=
        static_cast<uint16_t>(link_take_run(lc.serial, lc.packet.bytes.get() + l.packet_length,
                                            limit - l.packet_length, lc.quote.entry.data()));
}

// State 5: the first check byte; the method says how many follow.
Step on_first_check(LinkContext& lc, RxRun& run) {
    LinkState& l = lc.state;
    const int16_t r = link_get_decoded(lc);
    if (r == LINK_TIMEOUT || is_raw_control(r)) {
        say_timeout(lc, _("\nTimeout 5\n"));
        return go(l, RxState::nak);
    }
    if (r < 0) return finish(l, r);
    run.received_check = static_cast<uint32_t>(r);
    if (lc.check.method == 1 || lc.check.method == 2) {
        l.check_bytes_left = 1;
        return go(l, RxState::more_check);
    }
    if (lc.check.method == 3) {
        l.check_bytes_left = 3;
        return go(l, RxState::more_check);
    }
    return go(l, RxState::verify_sum);
}

// State 6: the other check bytes.
Step on_more_check(LinkContext& lc, RxRun& run) {
    LinkState& l = lc.state;
    const int16_t r = link_get_decoded(lc);
    if (r == LINK_TIMEOUT || is_raw_control(r)) {
        say_timeout(lc, _("\nTimeout 6\n"));
        return go(l, RxState::nak);
    }
    if (r < 0) return finish(l, r);
    run.received_check = run.received_check * 256u + static_cast<uint32_t>(r);
    if (--l.check_bytes_left == 0) return go(l, RxState::verify);
    return go(l, RxState::more_check);
}

// States 7 and 8: the check value, and no fault met on the way.
Step on_verify(LinkContext& lc, const RxRun& run) {
    LinkState& l = lc.state;
    const bool holds = check_verify(lc.check, run.received_check) == 1;
    if (holds && l.rx_error == RxFault::none) return go(l, RxState::accept);
    lc.console.say_plain("\n");
    if (!holds) lc.console.say(_("CRCが一致しません\n"));
    lc.console.say(_("データーエラー、再送中\n"));
    // Damaged in the send-ahead of a packet already refused: it goes again with that one.
    if (l.free_refusals > 0) {
        --l.free_refusals;
        put_nak(lc);
        return go(l, RxState::wait_dle);
    }
    ++l.damage_naks;
    return go(l, RxState::nak);
}

// The host's failure packet: shown, acknowledged, and the run abandoned.
Step failure_received(LinkContext& lc, int16_t d) {
    LinkState& l = lc.state;
    uint8_t* buf = lc.packet.bytes.get();
    buf[l.packet_length] = 0;
    // The text after the code letter; the letter itself is not shown. It is the host's text, in
    // its code page, shown at the level of `say`, its control bytes made visible.
    const char* text = l.packet_length > 3 ? reinterpret_cast<char*>(buf + 3) : "";
    ++l.packet_length;
    if (lc.console.message_level() != 0) lc.console.out_host_field(text);
    lc.console.say(_(": 中断要求を受け取りました\n"));
    l.failure_state = FAILURE_RECEIVED;
    // The host's next packet is numbered after its failure packet.
    l.current_seq = d;
    l.transmitted_seq = -1;
    send_ack(lc, d);
    return finish(l, RX_ABANDONED);
}

// A packet in sequence takes the next number and waits in its slot for the caller.
Step taken_in_sequence(LinkContext& lc, int16_t d) {
    LinkState& l = lc.state;
    l.accepted_after_own = l.transmitted_seq == l.current_seq;
    l.current_seq = d;
    l.host_seq = d;
    SendSlot& slot = lc.window[d];
    slot.state = SlotState::pending;
    slot.length = l.packet_length;
    slot.kind = SlotKind::data;
    slot.file = nullptr;
    slot.offset = 0;
    slot.info = nullptr;
    slot.kept_length = 0;
    l.transmitted_seq = -1;
    l.free_refusals = 0;
    // The line carries packets: the NAKs before this one are paid for. The budget bounds NAKs
    // without progress, as the resend rounds of an upload are bounded, so a long download over
    // a noisy line never runs out of it.
    l.nak_count = 0;
    l.good_run = 0;
    l.damage_naks = 0;
    progress(l);
    return finish(l, 1);
}

// A packet of the host's while ours wait for acknowledgements, that is neither its next one after
// all of ours nor its last one again: the host sends where it should answer. It is refused at
// once with a failure packet, saying what came, instead of waiting unanswered until the time-outs
// give up (it was acknowledged as a duplicate, or refused with NAK, for a minute and more).
int16_t refuse_host_packet(LinkContext& lc) {
    const uint8_t* buf = lc.packet.bytes.get();
    const uint16_t length = lc.state.packet_length;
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
    LinkState& l = lc.state;
    if (d == next_seq(l.current_seq) && l.transmitted_seq == l.current_seq)
        return taken_in_sequence(lc, d);
    if (d == l.host_seq && l.last_acked == l.host_seq) {
        rs_put(lc.serial, static_cast<uint8_t>(DLE));
        rs_put(lc.serial, static_cast<uint8_t>('0' + d));
        return go(l, RxState::wait_dle);
    }
    return finish(l, refuse_host_packet(lc));
}

// State 9: a sound packet; its number decides what becomes of it.
Step on_accept(LinkContext& lc, const RxRun& run) {
    LinkState& l = lc.state;
    uint8_t* buf = lc.packet.bytes.get();
    const int16_t d = static_cast<int16_t>(buf[0] - '0');
    // A packet of no bytes has no type: byte 1 must not show an earlier packet's letter.
    if (l.packet_length < 2) buf[1] = 0;
    if (buf[1] == 'F') return failure_received(lc, d);
    l.silent_waits = 0;
    if (run.mode == ReceiveMode::sending && !l.resending) return accept_while_sending(lc, d);
    const bool in_sequence = d == next_seq(l.current_seq);
    if (!in_sequence && d != l.current_seq && l.free_refusals > 0) {
        // It follows a refused packet in the host's send-ahead: refused at no cost, and no sign
        // of a good line either.
        --l.free_refusals;
        put_nak(lc);
        return go(l, RxState::wait_dle);
    }
    if (l.nak_count > 0 && ++l.good_run >= 2) {
        --l.nak_count;
        l.good_run = 0;
    }
    if (in_sequence) return taken_in_sequence(lc, d);
    return go(l, d == l.current_seq ? RxState::ack : RxState::nak);
}

// State 10: the packet is refused.
Step on_nak(LinkContext& lc) {
    LinkState& l = lc.state;
    ++l.nak_count;
    l.good_run = 0;
    if (l.nak_count > MAX_NAKS) {
        lc.console.say_plain("\n");
        lc.console.say(_("再送を 16 回求めても正しいパケットが届きません\n"));
        // Most of them damaged: the line is too noisy for blocks of this size.
        if (l.damage_naks > MAX_NAKS / 2) {
            lc.console.say(
                _("回線の雑音でパケットが壊れ続けています。-w でブロックを小さくしてください\n"));
        }
        return finish(l, RX_TOO_MANY_NAKS);
    }
    l.free_refusals = MAX_FOLLOWERS;
    put_nak(lc);
    return go(l, RxState::wait_dle);
}

// State 11: the host asked where we stand, or sent a duplicate.
Step on_ack(LinkContext& lc, const RxRun& run) {
    LinkState& l = lc.state;
    const int16_t seq = l.current_seq;
    if (run.mode == ReceiveMode::receiving) {
        send_ack(lc, seq);
    } else {
        // The same answer on the wire, but our own packet is not acknowledged by it: its slot
        // stays, so a resend can still send it if the host never got it.
        rs_put(lc.serial, static_cast<uint8_t>(DLE));
        rs_put(lc.serial, static_cast<uint8_t>('0' + seq));
    }
    return go(l, RxState::wait_dle);
}

// State 12: the agent asks the host where it stands.
Step on_enquire(LinkContext& lc) {
    LinkState& l = lc.state;
    if (++l.enquiries > MAX_ENQUIRIES) return finish(l, give_up(lc));
    rs_put(lc.serial, ENQ);
    rs_put(lc.serial, ENQ);
    l.enq_replies = 2;
    return go(l, RxState::wait_dle);
}

// State 13: the host lacks packets of ours; they go again.
Step on_resend(LinkContext& lc) {
    LinkState& l = lc.state;
    const int16_t rounds = l.host_refused ? MAX_RESEND_ROUNDS : MAX_SILENT_ROUNDS;
    if (outstanding(l) > 0 && ++l.resend_rounds > rounds) return finish(l, give_up(lc));
    const int16_t r = resend_pending(lc);
    if (r < 0) return finish(l, r);
    return go(l, RxState::wait_dle);
}

}  // namespace

namespace {

[[gnu::noinline]] Step rx_step_other(LinkContext& lc, RxRun& run) {
    switch (lc.state.rx_state) {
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
    if (lc.state.rx_state == RxState::packet_bytes) return on_packet_bytes(lc);
    return rx_step_other(lc, run);
}

}  // namespace

std::optional<int16_t> rx_step(LinkContext& lc, RxRun& run) {
    const Step s = step(lc, run);
    if (!s.ends()) return std::nullopt;
    return s.result();
}

int16_t packet_receive(LinkContext& lc, ReceiveMode mode) {
    lc.state.enq_replies = 0;
    RxRun run{mode, 0};
    for (;;) {
        if (lc.state.rx_state == RxState::packet_bytes) take_plain_run(lc);
        if (const Step s = step(lc, run); s.ends()) return s.result();
    }
}

int16_t await_packet(LinkContext& lc, RxState first_state) {
    lc.state.rx_state = first_state;
    // Whatever else is outstanding (our failure packet, say, whose acknowledgement the terminal
    // state dropped), only a packet of the host's ends the wait.
    while (!host_packet_pending(lc)) {
        if (packet_receive(lc, ReceiveMode::receiving) < 0) return -1;
    }
    return 0;
}

bool host_packet_pending(const LinkContext& lc) {
    // An accepted packet takes current_seq, and is taken by acknowledging it.
    return holds_host_packet(lc.window[lc.state.current_seq]);
}
