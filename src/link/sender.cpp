#include "link/sender.h"

#include <cstddef>
#include <cstring>

#include "link/failure.h"
#include "link/receiver.h"
#include "serial/control_codes.h"
#include "shell/agent.h"

namespace {

// Reads a data slot's packet back from its file into PacketBuffer. False when the file no longer
// gives all of its bytes.
bool read_back(Agent& a, int16_t seq) {
    SendSlot& slot = a.window[seq];
    uint8_t* buf = a.packet.bytes.get();
    if (slot.length == 0 || slot.length > a.packet.size) return false;
    const size_t want = slot.length - 1u;
    if (std::fseek(slot.file, static_cast<long>(slot.offset), SEEK_SET) != 0) return false;
    if (std::fread(buf + 1, 1, want, slot.file) < want) return false;
    buf[0] = 'N';
    a.link.packet_length = slot.length;
    a.link.cached_seq = seq;
    return true;
}

bool has_kept_bytes(const SendSlot& slot) {
    if (slot.kept_length == 0) return false;
    return slot.kind == SlotKind::text || slot.kind == SlotKind::failure ||
           (slot.kind == SlotKind::data && slot.file == nullptr);
}

// The magnitude of a signed number, INT32_MIN included.
uint32_t magnitude(int32_t n) {
    return n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
}

// Builds the agent's TI from the file information record into PacketBuffer; returns its length.
uint16_t build_file_info(Agent& a) {
    uint8_t* buf = a.packet.bytes.get();
    const FileInfo& fi = a.file_info;
    a.link.cached_seq = -1;
    buf[0] = 'T';
    buf[1] = 'I';
    buf[2] = fi.data_type;
    buf[3] = fi.compression;
    put_decimal_sp(a, fi.size, reinterpret_cast<char*>(buf + 4));
    if (fi.time_zone < 0) *a.link.decimal_cursor++ = '-';
    put_decimal_sp(a, magnitude(fi.time_zone), nullptr);
    put_decimal_sp(a, fi.creation_date, nullptr);
    put_decimal_sp(a, fi.creation_time, nullptr);
    put_decimal_sp(a, fi.modification_date, nullptr);
    put_decimal_sp(a, fi.modification_time, nullptr);
    uint8_t* at = reinterpret_cast<uint8_t*>(a.link.decimal_cursor);
    const uint8_t* name = fi.name.get();
    uint16_t name_length = name != nullptr ? name[0] : 0;
    // The name is cut rather than written past the buffer's end.
    const ptrdiff_t room = static_cast<ptrdiff_t>(a.packet.size) - (at - buf) - 1;
    if (room < 0) return static_cast<uint16_t>(at - buf);
    if (name_length > room) name_length = static_cast<uint16_t>(room);
    *at++ = static_cast<uint8_t>(name_length);
    if (name_length > 0) std::memcpy(at, name + 1, name_length);
    at += name_length;
    return static_cast<uint16_t>(at - buf);
}

// Why a send of the slot of current_seq came to nothing.
enum class SendFault : int16_t { none, drain, host_packet, unreadable };

// Waits for room in the window, then transmits the slot of current_seq.
int16_t send_current(Agent& a, SendFault& fault) {
    const int16_t seq = a.link.current_seq;
    const int16_t r = window_drain(a, static_cast<int16_t>(a.link.send_ahead + 1));
    if (r < 0) {
        fault = SendFault::drain;
        return r;
    }
    // The host has sent a new packet of its own while ours waited to go: it now holds the
    // number, and its bytes must not go out as ours. The host has broken the exchange.
    if (a.link.current_seq != seq) {
        fault = SendFault::host_packet;
        return -1;
    }
    if (slot_transmit(a) < 0) {
        fault = SendFault::unreadable;
        return -1;
    }
    fault = SendFault::none;
    return 0;
}

// Resends the packet of the slot of current_seq as resend_pending does for each slot.
// free_is_fault: a free slot sends "Sbad sequence number"; otherwise it is passed over.
int16_t resend_slot(Agent& a, bool free_is_fault) {
    const int16_t seq = a.link.current_seq;
    SendSlot& slot = a.window[seq];
    if (slot.state == 0) {
        if (!free_is_fault) return 0;
        send_failure(a, "Sbad sequence number");
        return -1;
    }
    switch (slot.kind) {
        case SlotKind::file_info:
            return send_file_info(a, 1);
        case SlotKind::failure:
            return 0;
        case SlotKind::text:
            // A text goes out again from its kept bytes; one without them is passed over.
            if (slot.kept_length == 0) return 0;
            return packet_send_current(a);
        case SlotKind::data: {
            // The host's own packet, not yet taken: it is not ours to send.
            if (holds_host_packet(slot)) return 0;
            if (slot.file != nullptr && a.link.cached_seq != seq && !read_back(a, seq)) {
                send_failure(a, "Iread failure");
                return -1;
            }
            // The wait for room may store a host packet in PacketBuffer, so the bytes are read
            // back once more and may fail then.
            SendFault fault = SendFault::none;
            const int16_t r = send_current(a, fault);
            if (fault == SendFault::unreadable) send_failure(a, "Iread failure");
            return r;
        }
    }
    return 0;
}

}  // namespace

void window_reset(Agent& a) {
    for (SendSlot& slot : a.window) {
        slot.state = 0;
        slot.kind = SlotKind::data;
        slot.file = nullptr;
        slot.offset = 0;
        slot.kept_length = 0;
    }
    a.link.cached_seq = -1;
    a.link.transmitted_seq = -1;
}

int16_t slot_transmit(Agent& a) {
    const int16_t seq = a.link.current_seq;
    SendSlot& slot = a.window[seq];
    uint8_t* buf = a.packet.bytes.get();
    if (buf == nullptr || slot.length > a.packet.size) return -1;
    if (slot.kind == SlotKind::data && slot.file != nullptr) {
        if (a.link.cached_seq != seq && !read_back(a, seq)) return -1;
    } else if (slot.kind == SlotKind::file_info) {
        // A wait for room may have stored a host packet in PacketBuffer since it was built.
        slot.length = build_file_info(a);
    }
    const bool from_kept = has_kept_bytes(slot);
    const CheckMethod in_force = a.check.method;
    const bool own_quoting = from_kept && slot.kept_preset >= 0;
    QuoteTable quote_in_force;
    if (from_kept) {
        a.link.cached_seq = -1;
        std::memcpy(buf, slot.kept.data(), slot.kept_length);
        a.link.packet_length = slot.kept_length;
        a.check.method = slot.kept_method;
    }
    if (own_quoting) {
        quote_in_force = a.quote;
        quote_preset(a.quote, slot.kept_preset);
    }

    const uint8_t digit = static_cast<uint8_t>('0' + seq);
    rs_put(a, DLE);
    rs_put(a, 'B');
    rs_put(a, digit);
    check_start(a.check, digit);
    slot.state = 1;
    for (uint16_t i = 0; i < slot.length; ++i) {
        link_put_quoted(a, buf[i]);
        check_update(a.check, buf[i]);
    }
    rs_put(a, ETX);
    check_update(a.check, ETX);
    uint8_t check_bytes[4] = {};
    const int count = check_finish(a.check, check_bytes);
    for (int i = 0; i < count; ++i) link_put_quoted(a, check_bytes[i]);
    if (a.check.method == 2 || a.check.method == 3) rs_put(a, RS);
    a.check.method = in_force;
    if (own_quoting) a.quote = quote_in_force;
    a.link.transmitted_seq = seq;
    return 0;
}

void send_ack(Agent& a, int16_t seq) {
    rs_put(a, DLE);
    rs_put(a, static_cast<uint8_t>('0' + seq));
    a.window[seq].state = 0;
    a.link.last_acked = seq;
}

void release_acked(Agent& a, int16_t seq) {
    int16_t s = seq;
    // At most ten steps: a window with every slot pending would otherwise go round for ever.
    for (int i = 0; i < 10 && a.window[s].state != 0; ++i) {
        a.window[s].state = 0;
        if (a.link.cached_seq == s) a.link.cached_seq = -1;
        s = s == 0 ? 9 : s - 1;
    }
}

int16_t window_drain(Agent& a, int16_t limit) {
    LinkState& l = a.link;
    int16_t result = 0;
    while (outstanding(l) > limit) {
        l.rx_state = static_cast<int16_t>(RxState::wait_dle);
        result = packet_receive(a, ReceiveMode::sending);
        if (result < 0) return result;
        if (result == 1) {
            // The host's packet waits in PacketBuffer for the caller: draining on would let the
            // next one overwrite it, and leave it unanswered while the host waits for us.
            // Numbered after our last packet, it shows that the host has that packet: its lost
            // acknowledgement is taken as given. After a packet of ours that has not gone out,
            // it cannot be right: the host has broken the exchange.
            if (!l.accepted_after_own) return -1;
            const int16_t own = previous_seq(l.current_seq);
            l.last_acked = own;
            release_acked(a, own);
            if (l.error_count > 0) --l.error_count;
            return 1;
        }
    }
    return result;
}

void window_forget_file(Agent& a, const std::FILE* file) {
    if (file == nullptr) return;
    for (size_t seq = 0; seq < a.window.size(); ++seq) {
        SendSlot& slot = a.window[seq];
        if (slot.file != file) continue;
        slot.state = 0;
        slot.kind = SlotKind::data;
        slot.file = nullptr;
        slot.offset = 0;
        slot.kept_length = 0;
        if (a.link.cached_seq == static_cast<int16_t>(seq)) a.link.cached_seq = -1;
    }
}

int16_t packet_send_current(Agent& a) {
    SendFault fault = SendFault::none;
    return send_current(a, fault);
}

int16_t packet_send(Agent& a, uint16_t length) {
    SendSlot& slot = a.window[a.link.current_seq];
    slot.length = length;
    // Kept bytes belong to this packet only if they are its bytes: a caller that did not keep
    // them leaves the bytes of an earlier packet in the slot.
    if (slot.kept_length != 0 &&
        (!has_kept_bytes(slot) || slot.kept_length != length || a.packet.bytes == nullptr ||
         std::memcmp(slot.kept.data(), a.packet.bytes.get(), length) != 0)) {
        slot.kept_length = 0;
    }
    // Pending only once it has gone out: an acknowledgement of it before then is early.
    slot.state = 0;
    a.link.transmitted_seq = -1;
    return packet_send_current(a);
}

void keep_packet_bytes(Agent& a, uint16_t length) {
    SendSlot& slot = a.window[a.link.current_seq];
    if (length > SendSlot::KEPT_SIZE || a.packet.bytes == nullptr) {
        slot.kept_length = 0;
        return;
    }
    std::memcpy(slot.kept.data(), a.packet.bytes.get(), length);
    slot.kept_length = length;
    slot.kept_method = a.check.method;
    slot.kept_preset = -1;
}

int16_t send_text(Agent& a, const char* text) {
    const size_t length = std::strlen(text);
    if (a.packet.bytes == nullptr || length > a.packet.size) return -1;
    a.link.cached_seq = -1;
    std::memcpy(a.packet.bytes.get(), text, length);
    a.link.current_seq = next_seq(a.link.current_seq);
    SendSlot& slot = a.window[a.link.current_seq];
    slot.kind = SlotKind::text;
    slot.file = nullptr;
    slot.offset = 0;
    keep_packet_bytes(a, static_cast<uint16_t>(length));
    return packet_send(a, static_cast<uint16_t>(length));
}

int16_t send_file_info(Agent& a, int16_t resend) {
    if (a.packet.bytes == nullptr) return -1;
    const uint16_t length = build_file_info(a);
    if (resend == 0) a.link.current_seq = next_seq(a.link.current_seq);
    SendSlot& slot = a.window[a.link.current_seq];
    slot.offset = 0;
    slot.length = length;
    slot.file = nullptr;
    slot.kind = SlotKind::file_info;
    slot.kept_length = 0;
    a.link.cached_seq = -1;
    return packet_send(a, length);
}

int16_t resend_pending(Agent& a) {
    LinkState& l = a.link;
    // Everything has been acknowledged: there is nothing to send again (stepping on from the
    // end mark would go round the window into a free slot).
    if (l.last_acked == l.current_seq) {
        l.rx_state = static_cast<int16_t>(RxState::wait_dle);
        return 0;
    }
    l.error_count = static_cast<int16_t>(l.error_count + 3);
    if (l.error_count >= 12) l.send_ahead = 0;

    const int16_t end_mark = l.current_seq;
    // When only draining, the end mark's packet has gone out already and may be the one lost:
    // without sending it again, agent and host would wait on each other until a time-out.
    const bool end_mark_sent = l.transmitted_seq == end_mark;
    int16_t result = 0;
    l.current_seq = l.last_acked;
    for (;;) {
        l.current_seq = next_seq(l.current_seq);
        if (l.current_seq == end_mark) {
            if (end_mark_sent) result = resend_slot(a, false);
            break;
        }
        result = resend_slot(a, true);
        if (result < 0) break;
    }
    l.rx_state = static_cast<int16_t>(RxState::wait_dle);
    return result;
}

void put_digits(Agent& a, uint32_t n) {
    char digits[10] = {};
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) *a.link.decimal_cursor++ = digits[--count];
}

void put_decimal(Agent& a, uint32_t n, char* place) {
    if (place != nullptr) a.link.decimal_cursor = place;
    put_digits(a, n);
    *a.link.decimal_cursor = '\0';
}

void put_decimal_sp(Agent& a, uint32_t n, char* place) {
    put_decimal(a, n, place);
    *a.link.decimal_cursor++ = ' ';
    *a.link.decimal_cursor = '\0';
}
