/*
 * Opens an exchange with the agent and settles the parameters both ends then use. host_open runs
 * the steps in order: ENQ until the agent answers, the identification when asked, the raw texts,
 * then the '+' offer; it stops at the first step that does not return open. host_params works out
 * a HostParams from the reply, which host_offer stores in the session and copies into the link.
 * host_restart repeats only the ENQ and offer steps on the same session.
 */
#include "host/host_session.h"

#include <algorithm>
#include <cstdio>

#include "codec/control_codes.h"

namespace {

constexpr char IDENTIFICATION[] = "#XXX,CA,RU7r,PB,+";  // with its NUL: 18 bytes

void send_enq(HostLink& l) {
    const char enq = static_cast<char>(ENQ);
    link_send_raw(l, std::string_view(&enq, 1));
}

StartResult wait_failed(int r) {
    switch (r) {
        case WAIT_CLOSED:
            return StartResult::closed;
        case WAIT_LOST:
            return StartResult::no_answer;
        default:
            return StartResult::mismatch;
    }
}

// ENQs and the agent's answer: the ENQs given, then one after each silence.
StartResult await_answer(HostSession& s, int enqs) {
    HostLink& l = s.link;
    for (int i = 0; i < enqs; ++i) send_enq(l);
    long retries = 0;
    bool reply_begun = false;
    // Only a timeout moves this deadline; other events leave it, so stray traffic cannot put off
    // the next ENQ.
    int64_t deadline = l.line.now_ms() + s.start.enq_interval_ms;
    for (;;) {
        FrameEvent ev = FrameEvent::none;
        const int r = link_next_event(l, deadline, ev);
        if (r == LINE_CLOSED) {
            l.hooks.no_answer(true);
            return StartResult::closed;
        }
        if (r == LINE_TIMEOUT) {
            // With enqs 0 the first silence ends the wait and no ENQ is sent. Otherwise enq_tries
            // 8 allows eight repeats and the ninth timeout gives up, about 90 seconds at the
            // default 10000 ms.
            if (enqs == 0 || ++retries > s.start.enq_tries) {
                l.hooks.no_answer(false);
                return StartResult::no_answer;
            }
            send_enq(l);
            deadline = l.line.now_ms() + s.start.enq_interval_ms;
            continue;
        }
        // An acknowledgement counts only once the reply has begun; one left over from earlier
        // traffic does not end the wait.
        if (ev == FrameEvent::enq_reply) {
            reply_begun = true;
        } else if (ev == FrameEvent::ack && reply_begun) {
            break;
        } else if (ev == FrameEvent::enq) {
            link_answer_enq(l);
        } else if (l.hooks.tracing()) {
            l.hooks.trace(std::string("before the ENQ reply: ") + to_string(ev));
        }
    }
    l.hooks.enq_answered();
    link_reset(l);
    l.start_phase = true;
    l.skip_next_ack = false;
    return StartResult::open;
}

}  // namespace

std::string identification_expected() {
    unsigned sum = 0;
    // sizeof takes in the closing NUL, which belongs to the text and its sum: 18 bytes, four
    // digits and CR make 23. A view from the bare pointer would stop before the NUL.
    for (const char c : std::string_view(IDENTIFICATION, sizeof IDENTIFICATION))
        sum += static_cast<unsigned char>(c);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04u", sum % 10000);
    return std::string(IDENTIFICATION, sizeof IDENTIFICATION) + digits + "\r";
}

StartResult host_start(HostSession& s) {
    return await_answer(s, s.start.enq_count);
}

StartResult host_identify(HostSession& s) {
    HostLink& l = s.link;
    const char request[2] = {static_cast<char>(SUB), 'I'};
    link_send_raw(l, std::string_view(request, 2));
    const int64_t deadline = link_timeout_deadline(l);
    std::string got;
    bool begun = false;
    for (;;) {
        const int c = l.line.get(deadline);
        // One deadline covers the whole answer. When it passes, identification_ok is cleared and
        // the partial text reported, yet the result is open; only a closed line stops host_open
        // here.
        if (c < 0) {
            s.identification_ok = false;
            l.hooks.identification(false, got, 0);
            return c == LINE_CLOSED ? StartResult::closed : StartResult::open;
        }
        if (!begun) {
            if (c != '#') {
                // A late answer to ENQ may come first; its digit is no acknowledgement.
                const FrameEvent ev = frame_decode(l.reader, static_cast<uint8_t>(c));
                if (ev == FrameEvent::enq_reply) l.skip_next_ack = true;
                if (ev == FrameEvent::ack && l.skip_next_ack) l.skip_next_ack = false;
                continue;
            }
            begun = true;
        }
        got.push_back(static_cast<char>(c));
        if (c == '\r' || got.size() >= 64) break;
    }
    unsigned sum = 0;
    // This sum goes to the hook only; the verdict compares the whole string, digits and CR
    // included.
    for (size_t i = 0; i < 18 && i < got.size(); ++i) sum += static_cast<unsigned char>(got[i]);
    s.identification_ok = got == identification_expected();
    l.hooks.identification(s.identification_ok, got, sum);
    return StartResult::open;
}

HostParams host_params(const std::vector<uint8_t>& offer, const uint8_t* reply,
                       size_t reply_count) {
    HostParams p;
    p.offer = offer;
    p.reply_count = reply_count;
    // Bytes the reply lacks stay zero and bytes past the array are dropped, so the fixed indexes
    // below can be read for any reply length.
    for (size_t i = 0; i < p.reply.size() && i < reply_count; ++i) p.reply[i] = reply[i];
    p.short_offer = offer.size() < 13;
    p.window = std::min<int>(p.reply[0], HOST_WINDOW_MAX);
    p.agent_window = p.reply[1];
    // The agent takes BS 0 for 4, and receives at most 2048 bytes of data whatever BS says.
    const size_t units = p.reply[2] == 0 ? 4 : p.reply[2];
    // A reply byte of 16 gives 16 * 128 = 2048 before the cap; 0 counts as 4 and gives 512.
    p.block_bytes = std::min(units * 128, HOST_BLOCK_MAX);
    p.method = check_method_from_number(p.reply[3]);
    quote_preset(p.quote, 1);
    if (p.short_offer) {
        quote_preset(p.quote, p.reply[4]);
        // The agent keeps the values it had: none of resume, and file information.
        p.download_resume = 0;
        p.upload_resume = 0;
        p.file_info = 1;
    } else {
        QuoteMask mask{};
        for (size_t i = 0; i < mask.size(); ++i) mask[i] = p.reply[6 + i];
        quote_table_build(p.quote, mask);
        p.download_resume = p.reply[14];
        p.upload_resume = p.reply[15];
        p.file_info = p.reply[16];
    }
    return p;
}

StartResult host_offer(HostSession& s) {
    HostLink& l = s.link;
    std::string payload = "+";
    for (const uint8_t b : s.start.offer) payload.push_back(static_cast<char>(b));
    int r = link_send_packet(l, payload);
    // If the send already ended with the agent's packet, there is nothing more to wait for and the
    // packet is taken directly.
    if (r == WAIT_DONE) r = link_wait(l, HostGoal::packet);
    if (r < 0) return wait_failed(r);
    const AgentPacket p = link_take_packet(l);
    if (p.type() != '+') {
        if (p.type() == 'F') return StartResult::refused;
        l.hooks.unexpected("expected the agent's '+' reply", p.data);
        return StartResult::mismatch;
    }
    s.params = host_params(s.start.offer, reinterpret_cast<const uint8_t*>(p.data.data()) + 1,
                           p.data.size() - 1);
    // The agreed check method from the reply on, the agreed quoting once it is acknowledged.
    l.method = s.params.method;
    link_send_ack(l, p.seq, true);
    l.quote = s.params.quote;
    l.window = s.params.window;
    link_set_block(l, s.params.block_bytes);
    l.hooks.agreed(s.params);
    if (!check_method_known(l.method)) return StartResult::mismatch;
    return StartResult::open;
}

StartResult host_open(HostSession& s) {
    StartResult r = host_start(s);
    if (r != StartResult::open) return r;
    if (s.start.identify) {
        r = host_identify(s);
        if (r != StartResult::open) return r;
    }
    for (const auto& t : s.start.texts) link_send_raw(s.link, t);
    if (!s.start.plus) return StartResult::open;
    return host_offer(s);
}

bool host_restart(HostSession& s) {
    // The count lives in the session, so its transfers share the limit: with max_restarts 3 the
    // fourth call fails before anything is sent.
    if (++s.restarts > s.start.max_restarts) return false;
    s.link.hooks.exchange_restarted(s.restarts);
    // At least one ENQ goes out even when enq_count is 0, since waiting in silence would fail at
    // the first timeout.
    if (await_answer(s, std::max(1, s.start.enq_count)) != StartResult::open) return false;
    return !s.start.plus || host_offer(s) == StartResult::open;
}
