#include "host/host_link.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "codec/control_codes.h"
#include "host/host_fields.h"

namespace {

// A line for the hooks' trace, formatted only when they keep one.
__attribute__((format(printf, 2, 3))) void trace(HostLink& l, const char* fmt, ...) {
    if (!l.hooks.tracing()) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    l.hooks.trace(buf);
}

void send_control(HostLink& l, uint8_t byte) {
    link_send_raw(l, std::string_view(reinterpret_cast<const char*>(&byte), 1));
}

void transmit(HostLink& l, int seq, bool first) {
    HostSlot& slot = l.slots[static_cast<size_t>(seq)];
    const TransmitPlan plan = l.hooks.before_transmit(seq, slot, first, l.counts.data_sent);
    if (plan.drop) return;
    const std::string_view payload(reinterpret_cast<const char*>(slot.bytes.data()), slot.length);
    std::string out;
    out.reserve(frame_size_max(slot.length) * (plan.twice ? 2 : 1));
    frame_append(out, seq, payload, l.method, l.quote, plan.damage);
    if (plan.twice) frame_append(out, seq, payload, l.method, l.quote);
    if (l.hooks.tracing())
        trace(l, "send %d '%s' (%zu bytes)%s", seq, printable(payload.substr(0, 24)).c_str(),
              slot.length, first ? "" : " again");
    if (!l.silent) l.line.send(std::move(out));
}

constexpr size_t BLOCK_SMALLEST = 256;
constexpr int TROUBLE_PER_ROUND = 4;
constexpr int TROUBLE_LIMIT = 8;
constexpr long CLEAN_RUN_TO_GROW = 128;

// Losses more often than about one in four packets: smaller blocks.
void note_loss(HostLink& l) {
    l.clean_run = 0;
    l.trouble += TROUBLE_PER_ROUND;
    if (l.trouble < TROUBLE_LIMIT || l.block_now <= BLOCK_SMALLEST) return;
    l.block_now = std::max(BLOCK_SMALLEST, l.block_now / 2);
    l.trouble = 0;
    if (l.hooks.tracing())
        l.hooks.trace("frequent losses: data blocks of " + std::to_string(l.block_now) + " bytes");
}

void note_acknowledged(HostLink& l, int packets) {
    l.trouble = std::max(0, l.trouble - packets);
    l.clean_run += packets;
    if (l.clean_run < CLEAN_RUN_TO_GROW || l.block_now >= l.block_bytes) return;
    l.block_now = std::min(l.block_bytes, l.block_now * 2);
    l.clean_run = 0;
}

// The packets after the last acknowledged one go again, once for the loss that asked.
void resend_round(HostLink& l) {
    if (outstanding(l) == 0) return;
    ++l.counts.rounds;
    note_loss(l);
    ++l.rounds_without_progress;
    for (int s = next_seq(l.last_acked), n = outstanding(l); n > 0; s = next_seq(s), --n) {
        ++l.counts.resends;
        transmit(l, s, false);
    }
}

void made_progress(HostLink& l, bool& progress) {
    progress = true;
    l.start_phase = false;
}

// Where the agent stands: ENQ twice, and nothing new goes out until two answers alike.
void ask_where(HostLink& l) {
    l.counts.enqs_sent += 2;
    l.recovering = true;
    l.enq_digit = -1;
    const char enqs[2] = {static_cast<char>(ENQ), static_cast<char>(ENQ)};
    link_send_raw(l, std::string_view(enqs, 2));
}

void on_ack(HostLink& l, int digit, bool& progress) {
    if (l.skip_next_ack) {
        l.skip_next_ack = false;
        trace(l, "the digit %d of a late ENQ reply ignored", digit);
        return;
    }
    const int out = outstanding(l);
    const int dist = (digit - l.last_acked + 10) % 10;
    if (dist >= 1 && dist <= out) {
        l.last_acked = digit;
        made_progress(l, progress);
        note_acknowledged(l, dist);
        trace(l, "agent acknowledged %d", digit);
        // The agent acknowledges each packet it takes, and an acknowledgement carries no check:
        // one that passes several may be an altered digit. With a wide window every digit but
        // one looks like progress, and the agent's true acknowledgements would then read as
        // more of it, until the host sends newer packets under the numbers of those the agent
        // lacks. So the host asks where the agent stands before anything new goes out.
        if (dist >= 2 && !l.recovering) {
            trace(l, "an acknowledgement passes %d packets: asking where the agent stands", dist);
            l.verifying = true;
            ++l.counts.verifications;
            ask_where(l);
            return;
        }
    } else if (!l.recovering) {
        trace(l, "ack %d outside the window (%d..%d)", digit, next_seq(l.last_acked), l.seq);
    }
    if (!l.recovering) return;
    if (outstanding(l) == 0 && !l.verifying) {
        // Everything came through after all: there is nothing to ask about.
        l.recovering = false;
        l.verifying = false;
        l.enq_digit = -1;
        return;
    }
    // Acknowledgements on their way come with distinct digits; the answers to the two ENQs,
    // after all of them, alike.
    if (digit != l.enq_digit) {
        l.enq_digit = digit;
        return;
    }
    l.recovering = false;
    l.enq_digit = -1;
    trace(l, "the agent stands at %d", digit);
    const bool verifying = l.verifying;
    l.verifying = false;
    // Where the acknowledgement said: the rest is on its way, and nothing was lost.
    if (verifying && digit == l.last_acked) return;
    if (digit != l.last_acked) {
        // Behind what the host took as acknowledged: a digit came altered (an acknowledgement
        // carries no check) and the agent never had those packets. Their slots still hold them
        // while the distance back and the packets sent since make at most nine; beyond that a
        // wider window has sent newer packets under their numbers, and sending those in their
        // place would hand the agent the wrong data under the right number.
        const int back = (l.last_acked - digit + 10) % 10;
        if (back + outstanding(l) > 9) {
            trace(l, "an acknowledgement came altered: the agent lacks packets no slot holds now");
            l.history_lost = true;
            return;
        }
        trace(l, "an acknowledgement came altered: back from %d to %d", l.last_acked, digit);
        l.last_acked = digit;
    }
    resend_round(l);
}

void on_nak(HostLink& l) {
    ++l.counts.naks_received;
    trace(l, "NAK from the agent");
    if (outstanding(l) == 0 || l.silent) return;
    if (l.recovering) {
        // It answers something sent before the ENQs: that loss is being repaired.
        ++l.counts.late_naks;
        trace(l, "a NAK while the host asks where the agent stands: no new round");
        return;
    }
    ask_where(l);
}

void put_nak(HostLink& l) {
    if (l.silent || l.failure != HostFailure::none) return;
    ++l.counts.naks_sent;
    send_control(l, NAK);
}

void refuse(HostLink& l, int seq, const char* why) {
    trace(l, "bad packet (seq %d): %s", seq, why);
    ++l.counts.refused;
    ++l.rounds_without_progress;
    put_nak(l);
    l.gap = true;
}

void hold_packet(HostLink& l, int seq) {
    l.pending = true;
    l.pending_seq = seq;
    l.pending_length = l.reader.length;
}

void on_packet(HostLink& l, int seq, bool& progress) {
    ++l.counts.packets_received;
    const std::string_view data(reinterpret_cast<const char*>(l.rx_bytes.data()), l.reader.length);
    const char type = data.empty() ? '\0' : data[0];
    const int expected = next_seq(l.seq);
    if (type == 'F') {
        // Taken whatever its number: the agent sends its failure under its current number.
        l.hooks.agent_failure(data.substr(1));
        l.failure = HostFailure::received;
        link_send_ack(l, seq, false);
        if (seq == expected) l.seq = seq;
        l.last_acked = l.seq;
        l.recovering = false;
        l.verifying = false;
        made_progress(l, progress);
        hold_packet(l, seq);
        return;
    }
    if (seq == expected) {
        l.seq = seq;
        l.last_acked = l.seq;
        l.gap = false;
        l.recovering = false;
        l.verifying = false;
        made_progress(l, progress);
        if (l.hooks.tracing())
            trace(l, "packet %d '%s' (%zu bytes)", seq, printable(data.substr(0, 24)).c_str(),
                  data.size());
        hold_packet(l, seq);
        return;
    }
    // Behind the latest one by at most a full window of the agent's: sent again after an
    // acknowledgement of ours was lost.
    const int back = (l.seq - seq + 10) % 10;
    if (back <= HOST_WINDOW_MAX) {
        trace(l, "packet %d again: acknowledged with %d", seq, l.seq);
        link_send_ack(l, l.seq, false);
        return;
    }
    trace(l, "packet %d out of sequence (expected %d)", seq, expected);
    ++l.counts.refused;
    ++l.rounds_without_progress;
    if (!l.gap) put_nak(l);
    l.gap = true;
}

void on_sound_packet(HostLink& l, bool& progress) {
    const int seq = l.reader.seq;
    const char type = l.reader.length > 0 ? static_cast<char>(l.rx_bytes[0]) : '\0';
    if (l.hooks.frozen() && type != 'F') {
        ++l.counts.packets_ignored;
        trace(l, "packet %d ignored: the host takes nothing more", seq);
        return;
    }
    switch (l.hooks.on_arrival(seq, l.rx_bytes.data(), l.reader.length)) {
        case Arrival::take:
            on_packet(l, seq, progress);
            return;
        case Arrival::refuse:
            refuse(l, seq, "damaged by the line");
            return;
        case Arrival::ignore:
            ++l.counts.packets_ignored;
            return;
    }
}

}  // namespace

HostLink::HostLink(HostLine& line_in, HostHooks& hooks_in)
    : line(line_in), hooks(hooks_in), reader(method, quote, rx_bytes.data(), rx_bytes.size()) {
    quote_preset(quote, 1);
}

void link_reset(HostLink& l) {
    l.seq = 0;
    l.last_acked = 0;
    l.method = CheckMethod::checksum;
    quote_preset(l.quote, 1);
    link_set_block(l, 512);
    l.window = 0;
    l.recovering = false;
    l.verifying = false;
    l.enq_digit = -1;
    l.gap = false;
    l.pending = false;
    l.history_lost = false;
}

void link_set_block(HostLink& l, size_t block_bytes) {
    l.block_bytes = block_bytes;
    l.block_now = block_bytes;
    l.trouble = 0;
    l.clean_run = 0;
}

int64_t link_timeout_deadline(const HostLink& l) {
    return l.line.now_ms() + l.settings.timeout_ms;
}

void link_send_raw(HostLink& l, std::string_view bytes) {
    if (!l.silent) l.line.send(bytes);
}

void link_send_ack(HostLink& l, int seq, bool primary) {
    if (l.silent) return;
    if (l.hooks.frozen()) {
        ++l.counts.acks_withheld;
        trace(l, "ack %d withheld: the host acknowledges nothing more", seq);
        return;
    }
    if (primary) ++l.counts.acks_sent;
    if (!l.hooks.before_ack(seq, primary, l.counts.acks_sent)) return;
    trace(l, "ack %d", seq);
    const char ack[2] = {static_cast<char>(DLE), static_cast<char>('0' + seq)};
    l.line.send(std::string_view(ack, 2));
    l.last_ack_digit = seq;
}

void link_answer_enq(HostLink& l) {
    if (l.silent) return;
    ++l.counts.enqs_answered;
    int digit = outstanding(l) > 0 ? l.last_acked : l.seq;
    // A host that stopped acknowledging still says where it stood when it stopped.
    if (l.hooks.frozen() && outstanding(l) == 0) digit = l.last_ack_digit;
    trace(l, "ENQ from the agent, answered with %d", digit);
    const char answer[2] = {static_cast<char>(DLE), static_cast<char>('0' + digit)};
    l.line.send(std::string_view(answer, 2));
}

HostSlot& link_next_slot(HostLink& l, size_t room) {
    HostSlot& slot = l.slots[static_cast<size_t>(next_seq(l.seq))];
    if (slot.bytes.size() < room) slot.bytes.resize(std::max(room, HOST_BLOCK_MAX + 1));
    return slot;
}

int link_send_slot(HostLink& l, size_t length, bool data) {
    const int r = link_wait(l, HostGoal::room);
    if (r != WAIT_DONE) return r;
    l.seq = next_seq(l.seq);
    HostSlot& slot = l.slots[static_cast<size_t>(l.seq)];
    slot.length = length;
    slot.data = data;
    if (data) ++l.counts.data_sent;
    transmit(l, l.seq, true);
    return WAIT_DONE;
}

int link_send_packet(HostLink& l, std::string_view payload, bool data) {
    HostSlot& slot = link_next_slot(l, payload.size());
    std::copy(payload.begin(), payload.end(), slot.bytes.begin());
    return link_send_slot(l, payload.size(), data);
}

int link_send_and_wait(HostLink& l, std::string_view payload) {
    int r = link_send_packet(l, payload);
    if (r == WAIT_DONE) r = link_wait(l, HostGoal::all_acked);
    return r;
}

int link_send_failure(HostLink& l, std::string_view code_and_text) {
    if (l.failure != HostFailure::none) return WAIT_DONE;
    const std::string payload = "F" + std::string(code_and_text);
    const int r = link_send_and_wait(l, payload);
    l.failure = HostFailure::sent;
    if (r == WAIT_PACKET) (void)link_take_packet(l);
    return r;
}

void link_send_failure_now(HostLink& l, std::string_view code_and_text) {
    if (l.failure != HostFailure::none || l.silent) return;
    l.failure = HostFailure::sent;
    std::string out;
    frame_append(out, next_seq(l.seq), "F" + std::string(code_and_text), l.method, l.quote);
    l.line.send(std::move(out));
}

AgentPacket link_take_packet(HostLink& l) {
    AgentPacket p;
    if (!l.pending) return p;
    l.pending = false;
    p.seq = l.pending_seq;
    p.data = std::string_view(reinterpret_cast<const char*>(l.rx_bytes.data()), l.pending_length);
    return p;
}

int link_next_event(HostLink& l, int64_t deadline_ms, FrameEvent& ev) {
    for (;;) {
        // A data packet's plain bytes, nearly all of it, go in runs.
        if (l.reader.state == FrameState::body)
            l.line.take(frame_decode_plain(l.reader, l.line.ready(), l.line.ready_count()));
        int64_t until = deadline_ms;
        if (l.settings.deadline_ms > 0 && l.settings.deadline_ms < until)
            until = l.settings.deadline_ms;
        const int c = l.line.get(until);
        if (c == LINE_CLOSED) return LINE_CLOSED;
        if (c == LINE_TIMEOUT) {
            if (l.settings.deadline_ms > 0 && l.line.now_ms() >= l.settings.deadline_ms) {
                l.expired = true;
                return LINE_CLOSED;
            }
            ev = frame_give_up(l.reader);
            if (ev != FrameEvent::none) return 0;
            return LINE_TIMEOUT;
        }
        ev = frame_decode(l.reader, static_cast<uint8_t>(c));
        if (ev != FrameEvent::none) {
            l.last_byte = static_cast<uint8_t>(c);
            return 0;
        }
    }
}

int link_handle(HostLink& l, FrameEvent ev, bool& progress) {
    switch (ev) {
        case FrameEvent::none:
            break;
        case FrameEvent::packet:
            on_sound_packet(l, progress);
            break;
        case FrameEvent::bad_packet:
            if (l.hooks.frozen()) {
                ++l.counts.packets_ignored;
                trace(l, "bad packet (seq %d) ignored: the host takes nothing more", l.reader.seq);
            } else {
                refuse(l, l.reader.seq, frame_refusal(l.reader));
            }
            break;
        case FrameEvent::ack:
            on_ack(l, l.reader.seq, progress);
            break;
        case FrameEvent::nak:
            on_nak(l);
            break;
        case FrameEvent::enq:
            link_answer_enq(l);
            break;
        case FrameEvent::enq_reply:
            if (!l.start_phase) {
                trace(l, "the agent answers with its start reply: the exchange is lost");
                return WAIT_RESTART;
            }
            // An answer to one of the opening ENQs; its digit is no acknowledgement, unless it
            // answers the host's own ENQ after a silence, which it then does as any answer.
            trace(l, "a late reply to ENQ");
            l.skip_next_ack = !l.recovering;
            break;
        case FrameEvent::keep_alive:
            trace(l, "keep-alive");
            break;
        case FrameEvent::stray:
            trace(l, "stray byte 0x%02x", l.last_byte);
            break;
    }
    return 0;
}

int link_wait(HostLink& l, HostGoal goal) {
    long retries = 0;
    int64_t deadline = link_timeout_deadline(l);
    int64_t keep_alives_since = -1;
    for (;;) {
        if (l.history_lost) {
            l.hooks.gave_up(GiveUp::packets_gone, 0);
            return WAIT_LOST;
        }
        if (l.pending) return WAIT_PACKET;
        if (goal == HostGoal::room && outstanding(l) <= l.window && !l.recovering) return WAIT_DONE;
        if (goal == HostGoal::all_acked && outstanding(l) == 0) return WAIT_DONE;
        FrameEvent ev = FrameEvent::none;
        const int r = link_next_event(l, deadline, ev);
        if (r == LINE_CLOSED) return WAIT_CLOSED;
        if (r == LINE_TIMEOUT && l.hooks.frozen()) {
            // Stuck: it neither asks nor gives up, and waits for the agent to end.
            deadline = link_timeout_deadline(l);
            continue;
        }
        if (r == LINE_TIMEOUT) {
            if (++retries > l.settings.retries) {
                l.hooks.gave_up(GiveUp::timeouts, retries - 1);
                return WAIT_LOST;
            }
            if (outstanding(l) > 0) {
                trace(l, "time-out waiting for acknowledgements: ENQ");
                ask_where(l);
            } else {
                l.recovering = false;
                l.verifying = false;
                trace(l, "time-out waiting for a packet: NAK");
                put_nak(l);
            }
            deadline = link_timeout_deadline(l);
            continue;
        }
        bool progress = false;
        if (link_handle(l, ev, progress) == WAIT_RESTART) return WAIT_RESTART;
        if (ev == FrameEvent::keep_alive) {
            if (keep_alives_since < 0) keep_alives_since = l.line.now_ms();
            const int64_t limit = l.settings.keep_alive_limit_ms;
            if (limit > 0 && l.line.now_ms() - keep_alives_since > limit) {
                l.hooks.gave_up(GiveUp::keep_alives, 0);
                return WAIT_LOST;
            }
        } else if (ev != FrameEvent::stray) {
            keep_alives_since = -1;
        }
        if (ev != FrameEvent::stray) deadline = link_timeout_deadline(l);
        if (progress) {
            retries = 0;
            l.rounds_without_progress = 0;
        }
        if (l.settings.max_rounds > 0 && l.rounds_without_progress > l.settings.max_rounds) {
            l.hooks.gave_up(goal == HostGoal::packet ? GiveUp::refusals : GiveUp::rounds,
                            l.rounds_without_progress);
            return WAIT_LOST;
        }
    }
}
