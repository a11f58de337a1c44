#include "link/receiver.h"

#include "link/failure.h"
#include "link/sender.h"
#include "serial/control_codes.h"
#include "shell/agent.h"
#include "shell/options.h"
#include "shell/output.h"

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
bool is_abort_key(int16_t r) {
    return r >= -256 && r <= -1;
}
bool is_raw_control(int16_t r) {
    return r >= 0x100;
}

bool valid_state(int16_t s) {
    return s >= 1 && s <= 13;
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
bool silence_is_too_long(LinkState& l, ReceiveMode mode) {
    if (mode != ReceiveMode::sending) return false;
    l.host_refused = false;
    ++l.silent_waits;
    return l.silent_waits > MAX_NAKS;
}

// Whether the host's digit d acknowledges a packet of ours that is outstanding: one sent after
// last_acked, up to current_seq, and gone out. A duplicate, a late one of a packet already
// acknowledged, one of a packet not yet sent, or one naming the host's own packet moves nothing.
bool acknowledges_own(const Agent& a, int16_t d) {
    const LinkState& l = a.link;
    const int16_t ahead = static_cast<int16_t>((d - l.last_acked + 10) % 10);
    if (ahead == 0 || ahead > outstanding(l)) return false;
    const SendSlot& slot = a.window[d];
    if (holds_host_packet(slot)) return false;
    // Our newest packet, waiting for room, is pending only once it has gone out. The slots
    // before it have all gone out (a failure packet's reset frees them, their numbers stay).
    return d != l.current_seq || slot.state != 0;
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
int16_t give_up(Agent& a) {
    say_plain(a, "\n");
    if (a.link.host_refused) {
        say(a, "同じパケットの再送要求が続くので処理を中断します\n");
        say(a, "回線がデータを変えているようです。-k で引用する制御コードを増やしてください\n");
    } else {
        say(a, "応答はありますが転送が進まないので処理を中断します\n");
    }
    send_failure(a, "ATransfer cancelled");
    return -1;
}

// A NAK on the wire, unless a failure packet has passed: then the host is asked for nothing.
void put_nak(Agent& a) {
    if (a.link.failure_state == FAILURE_NONE) rs_put(a, NAK);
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

std::optional<int16_t> rx_step(Agent& a, RxRun& run) {
    LinkState& l = a.link;
    uint8_t* buf = a.packet.bytes.get();
    const RxState state =
        valid_state(l.rx_state) ? static_cast<RxState>(l.rx_state) : RxState::wait_dle;
    RxState next = state;
    // Every end of a run leaves the receiver waiting for DLE, the start of whatever comes next.
    auto finish = [&l](int16_t result) -> std::optional<int16_t> {
        l.rx_state = static_cast<int16_t>(RxState::wait_dle);
        return result;
    };

    switch (state) {
        case RxState::wait_dle: {
            const int16_t r = link_get_std(a);
            if (r == LINK_TIMEOUT) {
                say_more(a, "\nTimeout 1\n");
                if (silence_is_too_long(l, run.mode)) return finish(RX_TOO_MANY_NAKS);
                next = after_timeout(run.mode);
                break;
            }
            if (r < 0) return finish(r);
            if (r == RS) break;
            if (r != DLE) l.enq_replies = 0;
            if (r == DLE) {
                next = RxState::after_dle;
            } else if (r == ENQ) {
                next = RxState::ack;
            } else if (r == ETX) {
                say_more(a, "\nget ETX\n");
                next = RxState::nak;
            } else if (r == NAK) {
                say_plain(a, "\n");
                say(a, "再送要求がありました\n");
                if (run.mode == ReceiveMode::sending) {
                    l.host_refused = true;
                    next = RxState::enquire;
                }
            }
            break;
        }
        case RxState::after_dle: {
            const int16_t r = link_get_std(a);
            if (r == LINK_TIMEOUT) {
                say_more(a, "Timeout 2\n");
                if (silence_is_too_long(l, run.mode)) return finish(RX_TOO_MANY_NAKS);
                next = after_timeout(run.mode);
                break;
            }
            if (r < 0) return finish(r);
            if (r == 'B') {
                next = RxState::sequence;
            } else if (r == ENQ) {
                next = RxState::ack;
            } else if (is_digit(r) && l.enq_replies != 0) {
                // A reply to the agent's two ENQs, not an acknowledgement.
                const int16_t d = static_cast<int16_t>(r - '0');
                l.silent_waits = 0;
                if (l.enq_replies == 2) {
                    l.enq_digit = d;
                    next = RxState::wait_dle;
                } else {
                    next = d == l.enq_digit ? RxState::resend : RxState::enquire;
                }
                --l.enq_replies;
            } else if (is_digit(r)) {
                const int16_t d = static_cast<int16_t>(r - '0');
                if (!acknowledges_own(a, d)) {
                    next = RxState::wait_dle;  // ignored, as a duplicate would be
                    break;
                }
                progress(l);
                l.last_acked = d;
                release_acked(a, d);
                if (l.error_count > 0) --l.error_count;
                return finish(0);
            } else {
                next = RxState::wait_dle;  // ';' (keep-alive) and anything else
            }
            break;
        }
        case RxState::sequence: {
            const int16_t r = link_get_std(a);
            if (r == LINK_TIMEOUT) {
                say_more(a, "\nTimeout 3\n");
                next = RxState::nak;
                break;
            }
            if (r < 0) return finish(r);
            if (is_digit(r) && buf == nullptr) return finish(-1);
            if (is_digit(r)) {
                l.cached_seq = -1;
                buf[0] = static_cast<uint8_t>(r);
                l.packet_length = 1;
                check_start(a.check, static_cast<uint8_t>(r));
                l.rx_error = 0;
                next = RxState::packet_bytes;
            } else if (r == ENQ) {
                next = RxState::ack;
            } else {
                say_more(a, "\nBad sequence\n");
                say_more(a, "\nTimeout 3\n");
                next = RxState::nak;
            }
            break;
        }
        case RxState::packet_bytes: {
            const int16_t r = link_get_decoded(a);
            if (r == RAW_ETX || r == RAW_ENQ || r == LINK_TIMEOUT) {
                if (r == RAW_ETX) {
                    check_update(a.check, ETX);
                    next = RxState::first_check;
                } else if (r == RAW_ENQ) {
                    next = RxState::ack;
                } else {
                    say_more(a, "\nTimeout 4\n");
                    next = RxState::nak;
                }
                // The operator gave up during the packet: it is neither taken nor refused.
                if (l.rx_error == 3) return finish(RX_ABANDONED);
                break;
            }
            if (r == LINK_HOST_ABORT) return finish(r);
            if (l.rx_error == 3) break;
            if (is_abort_key(r)) {
                l.rx_error = 3;
            } else if (r < 0) {
                return finish(r);
            } else if (is_raw_control(r)) {
                l.rx_error = 2;
            } else {
                check_update(a.check, static_cast<uint8_t>(r));
                // The buffer also takes the NUL that a failure packet's text gets.
                const uint32_t limit = l.block_size + 3u;
                if (l.packet_length < limit && l.packet_length + 1u < a.packet.size) {
                    buf[l.packet_length++] = static_cast<uint8_t>(r);
                } else {
                    l.rx_error = 1;
                }
            }
            break;
        }
        case RxState::first_check: {
            const int16_t r = link_get_decoded(a);
            if (r == LINK_TIMEOUT || is_raw_control(r)) {
                say_more(a, "\nTimeout 5\n");
                next = RxState::nak;
                break;
            }
            if (r < 0) return finish(r);
            run.received_check = static_cast<uint32_t>(r);
            if (a.check.method == 1 || a.check.method == 2) {
                l.check_bytes_left = 1;
                next = RxState::more_check;
            } else if (a.check.method == 3) {
                l.check_bytes_left = 3;
                next = RxState::more_check;
            } else {
                next = RxState::verify_sum;
            }
            break;
        }
        case RxState::more_check: {
            const int16_t r = link_get_decoded(a);
            if (r == LINK_TIMEOUT || is_raw_control(r)) {
                say_more(a, "\nTimeout 6\n");
                next = RxState::nak;
                break;
            }
            if (r < 0) return finish(r);
            run.received_check = run.received_check * 256u + static_cast<uint32_t>(r);
            if (--l.check_bytes_left == 0) next = RxState::verify;
            break;
        }
        case RxState::verify:
        case RxState::verify_sum: {
            const bool holds = check_verify(a.check, run.received_check) == 1;
            if (holds && l.rx_error == 0) {
                next = RxState::accept;
                break;
            }
            say_plain(a, "\n");
            if (!holds) say(a, "CRCが一致しません\n");
            say(a, "データーエラー、再送中\n");
            next = RxState::nak;
            break;
        }
        case RxState::accept: {
            const int16_t d = static_cast<int16_t>(buf[0] - '0');
            // A packet of no bytes has no type: byte 1 must not show an earlier packet's letter.
            if (l.packet_length < 2) buf[1] = 0;
            const uint8_t type = buf[1];
            if (type == 'F') {
                buf[l.packet_length] = 0;
                // The text after the code letter; the letter itself is not shown. It is the
                // host's text, in its code page, shown at the level of `say`.
                const char* text = l.packet_length > 3 ? reinterpret_cast<char*>(buf + 3) : "";
                ++l.packet_length;
                if (message_level(a) != 0) out_host_text(a, text);
                say(a, ": 中断要求を受け取りました\n");
                l.failure_state = FAILURE_RECEIVED;
                // The host's next packet is numbered after its failure packet.
                l.current_seq = d;
                l.transmitted_seq = -1;
                send_ack(a, d);
                return finish(RX_ABANDONED);
            }
            l.silent_waits = 0;
            const bool in_sequence = d == next_seq(l.current_seq);
            if (!in_sequence && d != l.current_seq && l.free_refusals > 0) {
                // It follows a refused packet in the host's send-ahead: refused at no cost, and
                // no sign of a good line either.
                --l.free_refusals;
                put_nak(a);
                next = RxState::wait_dle;
                break;
            }
            if (l.nak_count > 0 && ++l.good_run >= 2) {
                --l.nak_count;
                l.good_run = 0;
            }
            if (in_sequence) {
                l.accepted_after_own = l.transmitted_seq == l.current_seq;
                l.current_seq = d;
                SendSlot& slot = a.window[d];
                slot.state = 1;
                slot.length = l.packet_length;
                slot.kind = SlotKind::data;
                slot.file = nullptr;
                slot.offset = 0;
                slot.kept_length = 0;
                l.transmitted_seq = -1;
                l.free_refusals = 0;
                progress(l);
                return finish(1);
            }
            next = d == l.current_seq ? RxState::ack : RxState::nak;
            break;
        }
        case RxState::nak: {
            next = RxState::wait_dle;
            ++l.nak_count;
            l.good_run = 0;
            if (l.nak_count > MAX_NAKS) return finish(RX_TOO_MANY_NAKS);
            l.free_refusals = MAX_FOLLOWERS;
            put_nak(a);
            break;
        }
        case RxState::ack:
            next = RxState::wait_dle;
            if (run.mode == ReceiveMode::receiving) {
                send_ack(a, l.current_seq);
            } else {
                // The same answer on the wire, but our own packet is not acknowledged by it: its
                // slot stays, so a resend can still send it if the host never got it.
                rs_put(a, static_cast<uint8_t>(DLE));
                rs_put(a, static_cast<uint8_t>('0' + l.current_seq));
            }
            break;
        case RxState::enquire:
            next = RxState::wait_dle;
            if (++l.enquiries > MAX_ENQUIRIES) return finish(give_up(a));
            rs_put(a, ENQ);
            rs_put(a, ENQ);
            l.enq_replies = 2;
            break;
        case RxState::resend: {
            const int16_t rounds = l.host_refused ? MAX_RESEND_ROUNDS : MAX_SILENT_ROUNDS;
            if (outstanding(l) > 0 && ++l.resend_rounds > rounds) return finish(give_up(a));
            const int16_t r = resend_pending(a);
            if (r < 0) return finish(r);
            next = RxState::wait_dle;
            break;
        }
    }
    l.rx_state = static_cast<int16_t>(next);
    return std::nullopt;
}

int16_t packet_receive(Agent& a, ReceiveMode mode) {
    a.link.enq_replies = 0;
    RxRun run{mode, 0};
    for (;;) {
        if (const std::optional<int16_t> r = rx_step(a, run)) return *r;
    }
}

int16_t await_packet(Agent& a, int16_t first_state) {
    a.link.rx_state = first_state;
    // Whatever else is outstanding (our failure packet, say, whose acknowledgement the terminal
    // state dropped), only a packet of the host's ends the wait.
    while (!host_packet_pending(a)) {
        if (packet_receive(a, ReceiveMode::receiving) < 0) return -1;
    }
    return 0;
}

bool host_packet_pending(const Agent& a) {
    // An accepted packet takes current_seq, and is taken by acknowledging it.
    return holds_host_packet(a.window[a.link.current_seq]);
}
