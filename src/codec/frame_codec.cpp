/*
 * Turns packets into B Plus frames and back. On the way out packet bytes pass through the quoting
 * table, while the check runs over their unquoted values, from the digit to ETX. The decoder is a
 * state machine kept in FrameDecoder: idle, DLE, digit, body, check bytes and back to idle, with a
 * pair state beside body and check. Body bytes are stored first and checked in runs, so `checked`
 * trails `length` until ETX or an overflow. A fault in the body is remembered while reading goes
 * on, so the frame's end is still found.
 */
#include "codec/frame_codec.h"

#include <algorithm>

#include "codec/control_codes.h"

namespace {

// Writes one or two bytes and returns the place after them. With ETX in the table, 0x03 goes out
// as DLE 0x43.
uint8_t* put_quoted(uint8_t* p, uint8_t byte, const QuoteTable& quote) {
    const uint8_t e = quote.entry[byte];
    if (e != 0) {
        p[0] = DLE;
        p[1] = e;
        return p + 2;
    }
    *p = byte;
    return p + 1;
}

uint8_t* put_packet_bytes(uint8_t* p, const uint8_t* bytes, size_t count, CheckState& c,
                          const QuoteTable& quote) {
    for (size_t i = 0; i < count; ++i) p = put_quoted(p, bytes[i], quote);
    // The check takes the bytes before quoting, so the table in force does not change its value.
    check_over(c, bytes, static_cast<uint32_t>(count));  // a run at a time, not a byte
    return p;
}

// The byte that DLE and `second` stand for, or -1 for a pair that quoting never makes.
int unquoted(uint8_t second) {
    // Undoes the two offsets of quote_table_build: 0x43 gives 0x03, 0x65 gives 0x85. The table is
    // not consulted, so a byte quoted without need is accepted.
    if (second >= 0x40 && second < 0x60) return second - 0x40;
    if (second >= 0x60 && second < 0x80) return second + 0x20;
    return -1;
}

bool is_digit(uint8_t byte) {
    return byte >= '0' && byte <= '9';
}

// Goes on in state s, the byte taken.
FrameEvent go(FrameDecoder& d, FrameState s) {
    d.state = s;
    return FrameEvent::none;
}

// An ENQ inside a frame drops it: the sender asks where the host stands.
FrameEvent enquiry(FrameDecoder& d) {
    d.state = FrameState::idle;
    return FrameEvent::enq;
}

// Ends the frame at once and overwrites an earlier fault, unlike first_fault. check_held is
// cleared because a missing digit is found before begin_packet, when it may still hold the last
// packet's result.
FrameEvent refuse(FrameDecoder& d, FrameFault why) {
    d.state = FrameState::idle;
    d.fault = why;
    d.check_held = false;
    return FrameEvent::bad_packet;
}

void first_fault(FrameDecoder& d, FrameFault why) {
    if (d.fault == FrameFault::none) d.fault = why;
}

FrameEvent begin_packet(FrameDecoder& d, uint8_t digit) {
    d.seq = static_cast<int8_t>(digit - '0');
    d.length = 0;
    d.checked = 0;
    d.fault = FrameFault::none;
    d.check_held = false;
    // Copied for the whole packet: a method changed while the body is being read counts from the
    // next digit.
    d.check.method = d.method;
    check_start(d.check, digit);
    // begun is raised before the comparison, so spoil_nth 2 spoils the second packet.
    d.spoilt = ++d.begun == d.spoil_nth;
    return go(d, FrameState::body);
}

// The stored bytes not yet in the check, in one run.
void check_stored(FrameDecoder& d) {
    check_over(d.check, d.bytes + d.checked, static_cast<uint32_t>(d.length - d.checked));
    d.checked = d.length;
}

FrameEvent take_body_byte(FrameDecoder& d, uint8_t value) {
    if (d.length < d.capacity) {
        d.bytes[d.length++] = value;  // checked at the end of the body
    } else {
        // A byte there is no room for still counts in the check, after the stored ones.
        check_stored(d);
        // length stays at capacity from here on, so later calls of check_stored have an empty run
        // and the check keeps the order of arrival.
        check_update(d.check, value);
        first_fault(d, FrameFault::too_long);
    }
    return FrameEvent::none;
}

FrameEvent end_body(FrameDecoder& d) {
    check_stored(d);
    // ETX belongs to the check. A spoilt packet feeds it 0x02 instead, while the bytes stored stay
    // as they came.
    check_update(d.check, d.spoilt ? static_cast<uint8_t>(ETX ^ 0x01) : ETX);
    d.check_left = static_cast<uint8_t>(check_byte_count(d.check.method));
    d.received = 0;
    return go(d, FrameState::check);
}

FrameEvent take_check_byte(FrameDecoder& d, uint8_t value) {
    // 0x12 and then 0x34 gives 0x1234.
    d.received = (d.received << 8) | value;
    // Setting the state matters after a quoted check byte, which arrives here in check_pair.
    if (--d.check_left > 0) return go(d, FrameState::check);
    // The RS that follows the check of methods 2 and 3 is then dropped by the idle state.
    d.state = FrameState::idle;
    // Kept apart from fault: a packet whose check holds is still refused if its body had a fault.
    d.check_held = check_verify(d.check, d.received) == 1;
    return d.check_held && d.fault == FrameFault::none ? FrameEvent::packet
                                                       : FrameEvent::bad_packet;
}

FrameEvent after_dle(FrameDecoder& d, uint8_t byte) {
    if (byte == 'B') {
        // Stays -1 until the digit comes, so a refusal before that names no packet.
        d.seq = -1;
        d.length = 0;
        return go(d, FrameState::digit);
    }
    // The state remains after_dle, so DLE DLE 'B' still opens a packet.
    if (byte == DLE) return FrameEvent::none;
    d.state = FrameState::idle;
    if (is_digit(byte)) {
        d.seq = static_cast<int8_t>(byte - '0');
        return FrameEvent::ack;
    }
    if (byte == ';') return FrameEvent::keep_alive;
    if (byte == '+') return FrameEvent::enq_reply;
    if (byte == ENQ) return FrameEvent::enq;
    return FrameEvent::stray;
}

}  // namespace

size_t frame_encode(uint8_t* out, int seq, const uint8_t* bytes, size_t length, CheckMethod method,
                    const QuoteTable& quote, FrameDamage damage) {
    const auto digit = static_cast<uint8_t>('0' + seq);
    uint8_t* p = out;
    *p++ = DLE;
    *p++ = 'B';
    *p++ = digit;
    CheckState c;
    c.method = method;
    check_start(c, digit);
    const bool body_hit = damage.at >= 0 && static_cast<uint64_t>(damage.at) < length;
    if (body_hit) {
        // Two runs around the damaged byte, with its true value between them, give the check the
        // packet in its own order.
        const auto at = static_cast<size_t>(damage.at);
        p = put_packet_bytes(p, bytes, at, c, quote);
        p = put_quoted(p, static_cast<uint8_t>(bytes[at] ^ damage.mask), quote);
        check_update(c, bytes[at]);
        p = put_packet_bytes(p, bytes + at + 1, length - at - 1, c, quote);
    } else {
        p = put_packet_bytes(p, bytes, length, c, quote);
    }
    *p++ = ETX;
    check_update(c, ETX);
    uint8_t tail[4] = {};
    const int n = check_finish(c, tail);
    // Positions past the body count into the check bytes: with length 10, damage.at 11 alters
    // tail[1].
    const int64_t tail_at = damage.at - static_cast<int64_t>(length);
    if (damage.at >= 0 && tail_at >= 0 && tail_at < n) tail[tail_at] ^= damage.mask;
    for (int i = 0; i < n; ++i) p = put_quoted(p, tail[i], quote);
    // Goes out raw and after the check is finished, so it is in no check.
    if (method == CheckMethod::fcs16 || method == CheckMethod::crc32) *p++ = RS;
    return static_cast<size_t>(p - out);
}

void frame_append(std::string& out, int seq, std::string_view bytes, CheckMethod method,
                  const QuoteTable& quote, FrameDamage damage) {
    const size_t at = out.size();
    // Grows to the worst case, 33 bytes for a packet of 10, and is cut to the written size below.
    // `bytes` must not view `out` itself, since resizing may move its storage.
    out.resize(at + frame_size_max(bytes.size()));
    const size_t n = frame_encode(reinterpret_cast<uint8_t*>(out.data()) + at, seq,
                                  reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                  method, quote, damage);
    out.resize(at + n);
}

// c is a copy, so check_finish can complement the register here without disturbing the caller's
// running check.
uint32_t frame_check_value(CheckState c) {
    uint8_t tail[4] = {};
    const int n = check_finish(c, tail);
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) value = (value << 8) | tail[i];
    return value;
}

FrameEvent frame_decode_step(FrameDecoder& d, uint8_t byte) {
    switch (d.state) {
        case FrameState::idle:
            if (byte == DLE) return go(d, FrameState::after_dle);
            if (byte == ENQ) return FrameEvent::enq;
            if (byte == NAK) return FrameEvent::nak;
            if (byte == RS) return FrameEvent::none;
            return FrameEvent::stray;
        case FrameState::after_dle:
            return after_dle(d, byte);
        case FrameState::digit:
            if (byte == ENQ) return enquiry(d);
            if (!is_digit(byte)) return refuse(d, FrameFault::no_digit);
            return begin_packet(d, byte);
        case FrameState::body:
            // The framing codes come before the table, which may quote them too: a raw ETX must
            // end the body, not count as raw_control.
            if (byte == DLE) return go(d, FrameState::body_pair);
            if (byte == ETX) return end_body(d);
            if (byte == ENQ) return enquiry(d);
            if (d.quote.entry[byte] != 0) first_fault(d, FrameFault::raw_control);
            return take_body_byte(d, byte);
        case FrameState::body_pair: {
            // Back to the body first, so a malformed pair costs only itself. An ENQ here is the
            // second byte of such a pair, not an enquiry.
            d.state = FrameState::body;
            const int value = unquoted(byte);
            if (value < 0) {
                first_fault(d, FrameFault::malformed_pair);  // and the pair dropped
                return FrameEvent::none;
            }
            return take_body_byte(d, static_cast<uint8_t>(value));
        }
        case FrameState::check:
            // ETX and ENQ do not frame here: raw, they count as check bytes, and check_left alone
            // decides the end.
            if (byte == DLE) return go(d, FrameState::check_pair);
            if (d.quote.entry[byte] != 0) first_fault(d, FrameFault::raw_check);
            return take_check_byte(d, byte);
        case FrameState::check_pair: {
            const int value = unquoted(byte);
            // The pair gives no value to count, so the frame cannot be completed.
            if (value < 0) return refuse(d, FrameFault::malformed_check);
            return take_check_byte(d, static_cast<uint8_t>(value));
        }
    }
    return FrameEvent::none;
}

// Leaves the check alone, since end_body runs over what is stored here. With room for 5 and 8
// plain bytes offered it takes 5; a full buffer takes none and leaves the overflow to
// frame_decode_step.
size_t frame_decode_plain(FrameDecoder& d, const uint8_t* bytes, size_t count) {
    if (d.state != FrameState::body || d.length >= d.capacity) return 0;
    const size_t most = std::min(count, d.capacity - d.length);
    uint8_t* const out = d.bytes + d.length;
    size_t n = 0;
    for (; n < most && frame_plain_byte(d, bytes[n]); ++n) out[n] = bytes[n];
    d.length += n;
    return n;
}

FrameEvent frame_give_up(FrameDecoder& d) {
    switch (d.state) {
        case FrameState::idle:
        case FrameState::after_dle:
            // A lone DLE is forgotten without a refusal, as it had opened no packet.
            d.state = FrameState::idle;
            return FrameEvent::none;
        case FrameState::digit:
        case FrameState::body:
        case FrameState::body_pair:
        case FrameState::check:
        case FrameState::check_pair:
            return refuse(d, FrameFault::timeout);
    }
    return FrameEvent::none;
}

const char* to_string(FrameEvent e) {
    switch (e) {
        case FrameEvent::none:
            return "none";
        case FrameEvent::packet:
            return "packet";
        case FrameEvent::bad_packet:
            return "bad packet";
        case FrameEvent::ack:
            return "ack";
        case FrameEvent::nak:
            return "NAK";
        case FrameEvent::enq:
            return "ENQ";
        case FrameEvent::enq_reply:
            return "ENQ reply";
        case FrameEvent::keep_alive:
            return "keep-alive";
        case FrameEvent::stray:
            return "stray byte";
    }
    return "?";
}

const char* to_string(FrameFault f) {
    switch (f) {
        case FrameFault::none:
            return "none";
        case FrameFault::no_digit:
            return "no sequence digit after DLE 'B'";
        case FrameFault::raw_control:
            return "a raw control byte inside the packet";
        case FrameFault::malformed_pair:
            return "a malformed DLE pair inside the packet";
        case FrameFault::too_long:
            return "the packet is too long";
        case FrameFault::raw_check:
            return "a raw control byte among the check bytes";
        case FrameFault::malformed_check:
            return "a malformed DLE pair among the check bytes";
        case FrameFault::timeout:
            return "time-out inside the packet";
    }
    return "?";
}

const char* frame_refusal(const FrameDecoder& d) {
    // These faults leave check_held false though no check was compared, so they must return before
    // the test below. A packet that is too long gets that text only if its check held.
    switch (d.fault) {
        case FrameFault::no_digit:
        case FrameFault::malformed_check:
        case FrameFault::timeout:
            return to_string(d.fault);  // the frame ended before its check was read
        case FrameFault::none:
        case FrameFault::raw_control:
        case FrameFault::malformed_pair:
        case FrameFault::too_long:
        case FrameFault::raw_check:
            break;
    }
    if (!d.check_held)
        return d.spoilt ? "the check does not hold (spoilt on purpose)" : "the check does not hold";
    return to_string(d.fault);
}
