/*
 * Builds B Plus packets for sending and decodes received bytes into events. Both directions run
 * the check over the sequence digit, the packet bytes before quoting, and ETX, so the quoting in
 * force does not alter the check value. On the receiving side feed moves through its states byte
 * by byte, take_body_byte and take_check_byte collect the unquoted values, and finish compares the
 * check and hands out the packet. The two functions at the end give a check register in the forms
 * that resume requests use.
 */
#include "framing.h"

namespace bphost {

// A zero entry lets the byte travel as it is; a nonzero entry is itself the character sent after
// DLE. For FrameReader to undo the quoting, 0x03 needs the entry 0x43.
void put_quoted(std::string& out, uint8_t byte, const QuoteTable& quote) {
    const uint8_t e = quote.entry[byte];
    if (e != 0) {
        out.push_back(static_cast<char>(DLE));
        out.push_back(static_cast<char>(e));
    } else {
        out.push_back(static_cast<char>(byte));
    }
}

// seq has to be 0 to 9, since the digit is '0' + seq and nothing here wraps it. out is appended
// to, so several packets can be built in one string.
void frame_packet(std::string& out, int seq, const std::string& bytes, const LinkSetting& link,
                  long corrupt_at, uint8_t corrupt_xor) {
    const auto digit = static_cast<uint8_t>('0' + seq);
    out.push_back(static_cast<char>(DLE));
    out.push_back('B');
    out.push_back(static_cast<char>(digit));
    CheckState check;
    check.method = link.method;
    check_start(check, digit);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        const auto sent =
            static_cast<long>(i) == corrupt_at ? static_cast<uint8_t>(b ^ corrupt_xor) : b;
        put_quoted(out, sent, link.quote);
        check_update(check, b);
    }
    out.push_back(static_cast<char>(ETX));
    check_update(check, ETX);
    uint8_t tail[4] = {0, 0, 0, 0};
    const int n = check_finish(check, tail);
    // With 10 packet bytes, corrupt_at 11 gives tail_at 1, the second check byte. The default of
    // -1 gives a negative tail_at for every length, and an index past the last check byte damages
    // nothing.
    const long tail_at = corrupt_at - static_cast<long>(bytes.size());
    if (tail_at >= 0 && tail_at < n && tail_at < 4)
        tail[tail_at] = static_cast<uint8_t>(tail[tail_at] ^ corrupt_xor);
    for (int i = 0; i < n && i < 4; ++i) put_quoted(out, tail[i], link.quote);
    if (link.method == 2 || link.method == 3) out.push_back(static_cast<char>(FILLER));
}

const char* to_string(EventKind kind) {
    switch (kind) {
        case EventKind::none:
            return "none";
        case EventKind::packet:
            return "packet";
        case EventKind::bad_packet:
            return "bad packet";
        case EventKind::ack:
            return "ack";
        case EventKind::nak:
            return "NAK";
        case EventKind::enq:
            return "ENQ";
        case EventKind::enq_reply:
            return "ENQ reply";
        case EventKind::keep_alive:
            return "keep-alive";
        case EventKind::stray:
            return "stray byte";
    }
    return "?";
}

// Leaves the reader idle, so whatever remains of a refused packet is read as bytes outside one.
Event FrameReader::bad(const char* why) {
    state_ = State::idle;
    Event e;
    e.kind = EventKind::bad_packet;
    e.seq = seq_;
    e.why = why;
    return e;
}

// A lone DLE is dropped without an event, because in_packet() counts only from the 'B' on.
Event FrameReader::give_up() {
    if (!in_packet()) {
        state_ = State::idle;
        return {};
    }
    return bad("time-out inside the packet");
}

Event FrameReader::feed(uint8_t byte) {
    switch (state_) {
        case State::idle:
            if (byte == DLE) {
                state_ = State::after_dle;
                return {};
            }
            if (byte == ENQ) return Event{EventKind::enq, -1, {}, {}};
            if (byte == NAK) return Event{EventKind::nak, -1, {}, {}};
            if (byte == FILLER) return {};
            return Event{EventKind::stray, -1, std::string(1, static_cast<char>(byte)), {}};
        case State::after_dle:
            if (byte == 'B') {
                state_ = State::seq;
                return {};
            }
            // A run of DLEs counts as one: after DLE DLE 'B' a packet still begins.
            if (byte == DLE) return {};
            state_ = State::idle;
            if (byte >= '0' && byte <= '9') return Event{EventKind::ack, byte - '0', {}, {}};
            if (byte == ';') return Event{EventKind::keep_alive, -1, {}, {}};
            if (byte == '+') return Event{EventKind::enq_reply, -1, {}, {}};
            if (byte == ENQ) return Event{EventKind::enq, -1, {}, {}};
            return Event{EventKind::stray, -1, std::string(1, static_cast<char>(byte)), {}};
        case State::seq:
            if (byte == ENQ) {
                state_ = State::idle;
                return Event{EventKind::enq, -1, {}, {}};
            }
            if (byte < '0' || byte > '9') {
                seq_ = -1;
                return bad("no sequence digit after DLE 'B'");
            }
            seq_ = byte - '0';
            data_.clear();
            fault_ = nullptr;
            check_.method = link_.method;
            check_start(check_, byte);
            ++begun_;
            // begun_ is already 1 for the first packet, so a spoil_nth_ of 0 never matches it.
            // spoil_this_ keeps its value until the next packet begins, which lets finish name the
            // cause.
            spoil_this_ = spoil_next_ || begun_ == spoil_nth_;
            spoil_next_ = false;
            state_ = State::body;
            return {};
        case State::body:
            if (byte == DLE) {
                state_ = State::body_dle;
                return {};
            }
            if (byte == ETX) {
                // Spoiling feeds 0x02 instead of 0x03 into the reader's own check, so an intact
                // packet from the agent fails in finish.
                check_update(check_, spoil_this_ ? static_cast<uint8_t>(ETX ^ 0x01) : ETX);
                check_left_ = check_byte_count(link_.method);
                if (check_left_ < 1 || check_left_ > 4) return bad("no check method in force");
                received_ = 0;
                state_ = State::check;
                return {};
            }
            if (byte == ENQ) {
                state_ = State::idle;
                return Event{EventKind::enq, -1, {}, "inside a packet"};
            }
            // DLE, ETX and ENQ are dealt with above, so this catches the other bytes the table
            // wants quoted. The byte is dropped but reading goes on, so the end of the frame is
            // still found; finish then refuses the packet with the first fault noted.
            if (link_.quote.entry[byte] != 0) {
                if (fault_ == nullptr) fault_ = "a raw control byte inside the packet";
                return {};
            }
            return take_body_byte(byte);
        // Undoes the quoting in two ranges: 0x40-0x5F stands for 0x00-0x1F and 0x60-0x7F for
        // 0x80-0x9F. DLE 0x43 gives 0x03, DLE 0x71 gives 0x91.
        case State::body_dle:
            state_ = State::body;
            if (byte >= 0x40 && byte <= 0x5F)
                return take_body_byte(static_cast<uint8_t>(byte - 0x40));
            if (byte >= 0x60 && byte <= 0x7F)
                return take_body_byte(static_cast<uint8_t>(byte + 0x20));
            if (fault_ == nullptr) fault_ = "a malformed DLE pair inside the packet";
            return {};
        case State::check:
            if (byte == DLE) {
                state_ = State::check_dle;
                return {};
            }
            if (link_.quote.entry[byte] != 0)
                return bad("a raw control byte among the check bytes");
            return take_check_byte(byte);
        case State::check_dle:
            state_ = State::check;
            if (byte >= 0x40 && byte <= 0x5F)
                return take_check_byte(static_cast<uint8_t>(byte - 0x40));
            if (byte >= 0x60 && byte <= 0x7F)
                return take_check_byte(static_cast<uint8_t>(byte + 0x20));
            return bad("a malformed DLE pair among the check bytes");
    }
    return {};
}

// Bytes beyond MAX_PACKET_BYTES still enter the check but are not stored, which bounds data_
// however long the sender goes on.
Event FrameReader::take_body_byte(uint8_t value) {
    check_update(check_, value);
    if (data_.size() < MAX_PACKET_BYTES) {
        data_.push_back(static_cast<char>(value));
    } else if (fault_ == nullptr) {
        fault_ = "the packet is too long";
    }
    return {};
}

Event FrameReader::take_check_byte(uint8_t value) {
    // The first check byte ends up most significant: 0x34 then 0x12 gives 0x3412, the order
    // wire_value produces.
    received_ = (received_ << 8) | value;
    if (--check_left_ > 0) return {};
    return finish();
}

Event FrameReader::finish() {
    state_ = State::idle;
    const bool holds = check_verify(check_, received_) == 1;
    if (!holds)
        return bad(spoil_this_ ? "the check does not hold (spoilt on purpose)"
                               : "the check does not hold");
    // A failed check is reported ahead of fault_, so this reason shows only when the check itself
    // holds.
    if (fault_ != nullptr) return bad(fault_);
    Event e;
    e.kind = EventKind::packet;
    e.seq = seq_;
    e.data = std::move(data_);
    data_.clear();
    return e;
}

uint32_t resume_value(CheckMethod method, const CheckRegister& reg) {
    switch (method) {
        case 2:
            // The cast cuts the complement back to 16 bits, since ~ works on the promoted int:
            // 0xEDCB would otherwise give 0xFFFF1234 instead of 0x1234.
            return static_cast<uint16_t>(~reg.value16);
        case 3:
            return ~reg.value32;
        default:
            return reg.value16;
    }
}

// Methods 2 and 3 put the low byte of the complement first. A 16-bit complement of 0x1234 yields
// 0x3412, a 32-bit one of 0x12345678 yields 0x78563412.
uint32_t wire_value(CheckMethod method, const CheckRegister& reg) {
    switch (method) {
        case 2: {
            const auto v = static_cast<uint16_t>(~reg.value16);
            return static_cast<uint32_t>(((v & 0xFFu) << 8) | (v >> 8));
        }
        case 3: {
            const uint32_t v = ~reg.value32;
            return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
        }
        default:
            return reg.value16;
    }
}

}  // namespace bphost
