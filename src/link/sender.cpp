#include "link/sender.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "codec/control_codes.h"
#include "link/failure.h"
#include "link/file_info_record.h"
#include "link/link_context.h"
#include "link/quoted_bytes.h"
#include "link/receiver.h"
#include "serial/rsraw.h"

namespace {

// Reads a data slot's packet back from its file into PacketBuffer. False when the file no longer
// gives all of its bytes.
bool read_back(LinkContext& lc, int16_t seq) {
    SendSlot& slot = lc.window[seq];
    uint8_t* buf = lc.packet.bytes.get();
    if (slot.length == 0 || slot.length > lc.packet.size) return false;
    const size_t want = slot.length - 1u;
    if (std::fseek(slot.file, static_cast<long>(slot.offset), SEEK_SET) != 0) return false;
    if (std::fread(buf + 1, 1, want, slot.file) < want) return false;
    buf[0] = 'N';
    lc.packet.length = slot.length;
    lc.sender.cached_seq = seq;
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
uint16_t build_file_info(LinkContext& lc, const FileInfo& fi) {
    uint8_t* buf = lc.packet.bytes.get();
    lc.sender.cached_seq = -1;
    buf[0] = 'T';
    buf[1] = 'I';
    buf[2] = fi.data_type;
    buf[3] = fi.compression;
    char* end = put_decimal_sp(reinterpret_cast<char*>(buf + 4), fi.size);
    if (fi.time_zone < 0) *end++ = '-';
    end = put_decimal_sp(end, magnitude(fi.time_zone));
    end = put_decimal_sp(end, fi.creation_date);
    end = put_decimal_sp(end, fi.creation_time);
    end = put_decimal_sp(end, fi.modification_date);
    end = put_decimal_sp(end, fi.modification_time);
    uint8_t* at = reinterpret_cast<uint8_t*>(end);
    const uint8_t* name = fi.name.get();
    uint16_t name_length = name != nullptr ? name[0] : 0;
    // The name is cut rather than written past the buffer's end.
    const ptrdiff_t room = static_cast<ptrdiff_t>(lc.packet.size) - (at - buf) - 1;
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
int16_t send_current(LinkContext& lc, SendFault& fault) {
    SenderState& tx = lc.sender;
    const int16_t seq = tx.current_seq;
    // Nine out and this one's number come round to last_acked's: the count must not read none.
    const bool tenth = !tx.resending && seq == tx.last_acked &&
                       lc.window[previous_seq(seq)].state == SlotState::pending &&
                       lc.window[seq].state == SlotState::free;
    if (tenth) tx.tenth_seq = seq;
    const int16_t r = window_drain(lc, static_cast<int16_t>(tx.send_ahead + 1));
    if (tenth) tx.tenth_seq = -1;
    // Going again, it was acknowledged while it waited: the host has it.
    if (r >= 0 && acknowledged_in_resend(tx, seq)) {
        fault = SendFault::none;
        return 0;
    }
    if (r < 0) {
        fault = SendFault::drain;
        return r;
    }
    // The host has sent a new packet of its own while ours waited to go: it now holds the
    // number, and its bytes must not go out as ours. The host has broken the exchange.
    if (lc.sender.current_seq != seq) {
        fault = SendFault::host_packet;
        return -1;
    }
    if (slot_transmit(lc) < 0) {
        fault = SendFault::unreadable;
        return -1;
    }
    fault = SendFault::none;
    return 0;
}

// Resends the packet of the slot of current_seq as resend_pending does for each slot.
// free_is_fault: a free slot sends "Sbad sequence number"; otherwise it is passed over.
int16_t resend_slot(LinkContext& lc, bool free_is_fault) {
    const int16_t seq = lc.sender.current_seq;
    SendSlot& slot = lc.window[seq];
    if (slot.state == SlotState::free) {
        if (!free_is_fault) return 0;
        send_failure(lc, "Sbad sequence number");
        return -1;
    }
    switch (slot.kind) {
        case SlotKind::file_info:
            return slot.info != nullptr ? send_file_info(lc, *slot.info, 1) : 0;
        case SlotKind::failure:
            return 0;
        case SlotKind::text:
            // A text goes out again from its kept bytes; one without them is passed over.
            if (slot.kept_length == 0) return 0;
            return packet_send_current(lc);
        case SlotKind::data: {
            // The host's own packet, not yet taken: it is not ours to send.
            if (holds_host_packet(slot)) return 0;
            if (slot.file != nullptr && lc.sender.cached_seq != seq && !read_back(lc, seq)) {
                send_failure(lc, "Iread failure");
                return -1;
            }
            // The wait for room may store a host packet in PacketBuffer, so the bytes are read
            // back once more and may fail then.
            SendFault fault = SendFault::none;
            const int16_t r = send_current(lc, fault);
            if (fault == SendFault::unreadable) send_failure(lc, "Iread failure");
            return r;
        }
    }
    return 0;
}

}  // namespace

void slot_assign(SendSlot& slot, SlotKind kind, std::FILE* file, uint32_t offset,
                 const FileInfo* info) {
    slot.kind = kind;
    slot.file = file;
    slot.offset = offset;
    slot.info = info;
    slot.kept_length = 0;
}

void window_reset(LinkContext& lc) {
    for (SendSlot& slot : lc.window) {
        slot.state = SlotState::free;
        slot_assign(slot, SlotKind::data);
    }
    lc.sender.cached_seq = -1;
    lc.sender.transmitted_seq = -1;
}

void window_restart(LinkContext& lc) {
    lc.sender.current_seq = 0;
    lc.sender.last_acked = 0;
    lc.receiver.host_seq = -1;
}

int16_t slot_transmit(LinkContext& lc) {
    const int16_t seq = lc.sender.current_seq;
    SendSlot& slot = lc.window[seq];
    uint8_t* buf = lc.packet.bytes.get();
    if (buf == nullptr || slot.length > lc.packet.size) return -1;
    if (slot.kind == SlotKind::data && slot.file != nullptr) {
        if (lc.sender.cached_seq != seq && !read_back(lc, seq)) return -1;
    } else if (slot.kind == SlotKind::file_info && slot.info != nullptr) {
        // A wait for room may have stored a host packet in PacketBuffer since it was built.
        slot.length = build_file_info(lc, *slot.info);
    }
    const bool from_kept = has_kept_bytes(slot);
    const CheckMethod in_force = lc.check.method;
    const bool own_quoting = from_kept && slot.kept_preset != TABLE_IN_FORCE;
    QuoteTable quote_in_force;
    if (from_kept) {
        lc.sender.cached_seq = -1;
        std::memcpy(buf, slot.kept.data(), slot.kept_length);
        lc.packet.length = slot.kept_length;
        lc.check.method = slot.kept_method;
    }
    if (own_quoting) {
        quote_in_force = lc.quote;
        quote_preset(lc.quote, slot.kept_preset);
    }

    const uint8_t digit = static_cast<uint8_t>('0' + seq);
    rs_put(lc.serial, DLE);
    rs_put(lc.serial, 'B');
    rs_put(lc.serial, digit);
    check_start(lc.check, digit);
    slot.state = SlotState::pending;
    link_put_quoted_run(lc, buf, slot.length);
    check_over(lc.check, buf, slot.length);
    rs_put(lc.serial, ETX);
    check_update(lc.check, ETX);
    uint8_t check_bytes[4] = {};
    const int count = check_finish(lc.check, check_bytes);
    link_put_quoted_run(lc, check_bytes, static_cast<size_t>(count));
    if (lc.check.method == CheckMethod::fcs16 || lc.check.method == CheckMethod::crc32)
        rs_put(lc.serial, RS);
    rs_flush(lc.serial);
    lc.check.method = in_force;
    if (own_quoting) lc.quote = quote_in_force;
    lc.sender.transmitted_seq = seq;
    return 0;
}

void send_ack(LinkContext& lc, int16_t seq) {
    rs_put(lc.serial, DLE);
    rs_put(lc.serial, static_cast<uint8_t>('0' + seq));
    rs_flush(lc.serial);
    lc.window[seq].state = SlotState::free;
    lc.sender.last_acked = seq;
}

void release_acked(LinkContext& lc, int16_t seq) {
    int16_t s = seq;
    // At most ten steps: a window with every slot pending would otherwise go round for ever. A
    // host packet waiting to be taken is not ours to release: behind nine of ours (eight ahead)
    // it is the slot the walk would come round to.
    for (int i = 0; i < 10 && lc.window[s].state != SlotState::free; ++i) {
        if (holds_host_packet(lc.window[s])) break;
        lc.window[s].state = SlotState::free;
        if (lc.sender.cached_seq == s) lc.sender.cached_seq = -1;
        s = s == 0 ? 9 : s - 1;
    }
}

void window_follow_host(LinkContext& lc, int16_t d) {
    lc.sender.current_seq = d;
    lc.sender.transmitted_seq = -1;
}

void window_hold_host_packet(LinkContext& lc, int16_t d) {
    window_follow_host(lc, d);
    SendSlot& slot = lc.window[d];
    slot.state = SlotState::pending;
    slot.length = lc.packet.length;
    slot_assign(slot, SlotKind::data);
}

void take_ack(LinkContext& lc, int16_t seq) {
    SenderState& tx = lc.sender;
    tx.last_acked = seq;
    release_acked(lc, seq);
    if (tx.error_count > 0) --tx.error_count;
}

int16_t window_drain(LinkContext& lc, int16_t limit) {
    SenderState& tx = lc.sender;
    ReceiverState& rx = lc.receiver;
    int16_t result = 0;
    while (outstanding(tx) > limit && !acknowledged_in_resend(tx, tx.current_seq)) {
        rx.rx_state = RxState::wait_dle;
        result = packet_receive(lc, ReceiveMode::sending);
        if (result < 0) return result;
        if (result == 1) {
            // The host's packet waits in PacketBuffer for the caller: draining on would let the
            // next one overwrite it, and leave it unanswered while the host waits for us.
            // Numbered after our last packet, it shows that the host has that packet: its lost
            // acknowledgement is taken as given. After a packet of ours that has not gone out,
            // it cannot be right: the host has broken the exchange.
            if (!rx.accepted_after_own) return -1;
            take_ack(lc, previous_seq(tx.current_seq));
            return 1;
        }
    }
    return result;
}

void window_forget_file(LinkContext& lc, const std::FILE* file) {
    if (file == nullptr) return;
    for (size_t seq = 0; seq < lc.window.size(); ++seq) {
        SendSlot& slot = lc.window[seq];
        if (slot.file != file) continue;
        slot.state = SlotState::free;
        slot_assign(slot, SlotKind::data);
        if (lc.sender.cached_seq == static_cast<int16_t>(seq)) lc.sender.cached_seq = -1;
    }
}

void window_close_file(LinkContext& lc, std::FILE* file) {
    if (file == nullptr) return;
    window_forget_file(lc, file);
    std::fclose(file);
}

int16_t packet_send_current(LinkContext& lc) {
    SendFault fault = SendFault::none;
    return send_current(lc, fault);
}

int16_t packet_send(LinkContext& lc, uint16_t length) {
    SendSlot& slot = lc.window[lc.sender.current_seq];
    slot.length = length;
    // Kept bytes belong to this packet only if they are its bytes: a caller that did not keep
    // them leaves the bytes of an earlier packet in the slot.
    if (slot.kept_length != 0 &&
        (!has_kept_bytes(slot) || slot.kept_length != length || lc.packet.bytes == nullptr ||
         std::memcmp(slot.kept.data(), lc.packet.bytes.get(), length) != 0)) {
        slot.kept_length = 0;
    }
    // Pending only once it has gone out: an acknowledgement of it before then is early.
    slot.state = SlotState::free;
    lc.sender.transmitted_seq = -1;
    return packet_send_current(lc);
}

void keep_packet_bytes(LinkContext& lc, uint16_t length) {
    SendSlot& slot = lc.window[lc.sender.current_seq];
    if (length > SendSlot::KEPT_SIZE || lc.packet.bytes == nullptr) {
        slot.kept_length = 0;
        return;
    }
    std::memcpy(slot.kept.data(), lc.packet.bytes.get(), length);
    slot.kept_length = length;
    slot.kept_method = lc.check.method;
    slot.kept_preset = TABLE_IN_FORCE;
}

int16_t send_text(LinkContext& lc, const char* text) {
    const size_t length = std::strlen(text);
    if (lc.packet.bytes == nullptr || length > lc.packet.size) return -1;
    lc.sender.cached_seq = -1;
    std::memcpy(lc.packet.bytes.get(), text, length);
    lc.sender.current_seq = next_seq(lc.sender.current_seq);
    slot_assign(lc.window[lc.sender.current_seq], SlotKind::text);
    keep_packet_bytes(lc, static_cast<uint16_t>(length));
    return packet_send(lc, static_cast<uint16_t>(length));
}

int16_t send_file_info(LinkContext& lc, const FileInfo& info, int16_t resend) {
    if (lc.packet.bytes == nullptr) return -1;
    const uint16_t length = build_file_info(lc, info);
    if (resend == 0) lc.sender.current_seq = next_seq(lc.sender.current_seq);
    SendSlot& slot = lc.window[lc.sender.current_seq];
    slot.length = length;
    slot_assign(slot, SlotKind::file_info, nullptr, 0, &info);
    lc.sender.cached_seq = -1;
    return packet_send(lc, length);
}

int16_t resend_pending(LinkContext& lc) {
    SenderState& tx = lc.sender;
    ReceiverState& rx = lc.receiver;
    // Everything has been acknowledged: there is nothing to send again (stepping on from the
    // end mark would go round the window into a free slot).
    if (outstanding(tx) == 0) {
        rx.rx_state = RxState::wait_dle;
        return 0;
    }
    tx.error_count = static_cast<int16_t>(tx.error_count + 3);
    if (tx.error_count >= 12) tx.send_ahead = 0;

    const int16_t end_mark = tx.current_seq;
    // When only draining, the end mark's packet has gone out already and may be the one lost:
    // without sending it again, agent and host would wait on each other until a time-out.
    const bool end_mark_sent = tx.transmitted_seq == end_mark;
    int16_t result = 0;
    // A resend may start inside another's wait for room: the outer one is still resending after,
    // over its own round.
    const bool outer_resending = tx.resending;
    if (!outer_resending) {
        tx.resend_start = tx.last_acked;
        tx.resend_end = end_mark;
    }
    tx.current_seq = tx.last_acked;
    tx.resending = true;
    int16_t end_at = resend_position(tx, end_mark);
    if (end_at == 0) end_at = 10;  // a tenth that waits: its number is the round's start
    for (;;) {
        // What the host acknowledged meanwhile does not go again.
        if (acknowledged_in_resend(tx, tx.current_seq)) tx.current_seq = tx.last_acked;
        if (resend_position(tx, tx.current_seq) >= end_at) break;
        tx.current_seq = next_seq(tx.current_seq);
        if (tx.current_seq == end_mark) {
            if (end_mark_sent) result = resend_slot(lc, false);
            break;
        }
        result = resend_slot(lc, true);
        if (result < 0) break;
    }
    tx.resending = outer_resending;
    rx.rx_state = RxState::wait_dle;
    return result;
}

int32_t data_packet_read(LinkContext& lc, std::FILE* file, uint64_t position, uint16_t block) {
    uint8_t* packet = lc.packet.bytes.get();
    if (packet == nullptr || block > lc.packet.size - 1u) return -1;
    lc.sender.cached_seq = -1;
    packet[0] = 'N';
    // Read where the packet lies, past the stream's buffer: a file cut meanwhile is read as it
    // is now, and a packet costs one system call instead of a seek and half a read.
    const int fd = fileno(file);
    size_t got = 0;
    while (got < block) {
        const ssize_t n =
            pread(fd, packet + 1 + got, block - got, static_cast<off_t>(position + got));
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return static_cast<int32_t>(got);
}

int16_t send_data(LinkContext& lc, std::FILE* file, uint32_t offset, uint16_t count) {
    SenderState& tx = lc.sender;
    tx.current_seq = next_seq(tx.current_seq);
    slot_assign(lc.window[static_cast<size_t>(tx.current_seq)], SlotKind::data, file, offset);
    tx.cached_seq = tx.current_seq;
    lc.packet.length = static_cast<uint16_t>(count + 1);
    return packet_send(lc, static_cast<uint16_t>(count + 1));
}

int16_t send_kept(LinkContext& lc, const uint8_t* bytes, uint16_t length, int16_t preset) {
    SenderState& tx = lc.sender;
    if (lc.packet.bytes == nullptr || length > lc.packet.size) return -1;
    tx.cached_seq = -1;
    std::memcpy(lc.packet.bytes.get(), bytes, length);
    tx.current_seq = next_seq(tx.current_seq);
    SendSlot& slot = lc.window[static_cast<size_t>(tx.current_seq)];
    slot_assign(slot, SlotKind::data);
    lc.packet.length = length;
    keep_packet_bytes(lc, length);
    slot.kept_preset = preset;
    return packet_send(lc, length);
}

void answer_in_place(LinkContext& lc) {
    lc.sender.last_acked = lc.sender.current_seq;
}

uint8_t* packet_read_buffer(LinkContext& lc) {
    lc.sender.cached_seq = -1;
    return lc.packet.bytes.get();
}

char* put_decimal(char* place, uint32_t n) {
    char digits[10] = {};
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) *place++ = digits[--count];
    *place = '\0';
    return place;
}

char* put_decimal_sp(char* place, uint32_t n) {
    char* end = put_decimal(place, n);
    *end++ = ' ';
    *end = '\0';
    return end;
}
