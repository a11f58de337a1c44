// The packet sender and the send-ahead window. A packet goes out framed as DLE 'B', the sequence
// digit, the quoted packet bytes, ETX and the quoted check bytes (0x1E after methods 2 and 3).
// Its slot remembers where its bytes come from again: the file and offset of a data packet, the
// file information record, or a few kept bytes; one PacketBuffer serves every packet. The
// layers above send through the operations here (data, file information, texts, kept bytes, a
// failure) and never write a slot or a sequence number themselves.
#pragma once

#include <cstdint>
#include <cstdio>

#include "link/link_state.h"

struct FileInfo;
struct LinkContext;

// What the slot's packet is, in the one place a slot is told: its kind and where its bytes are
// found again (the file and offset of a data packet, the file information record), none kept;
// a packet that keeps its bytes keeps them next (keep_packet_bytes).
void slot_assign(SendSlot& slot, SlotKind kind, std::FILE* file = nullptr, uint32_t offset = 0,
                 const FileInfo* info = nullptr);
[[nodiscard]] int16_t slot_transmit(LinkContext& lc);
void window_reset(LinkContext& lc);
// The exchange starts again: the host's first packet after it carries the digit 1. The slots
// stay as they are.
void window_restart(LinkContext& lc);
void send_ack(LinkContext& lc, int16_t seq);
void release_acked(LinkContext& lc, int16_t seq);
// The host's packet d takes its number: our next packet follows it, and none of ours is the last
// transmitted.
void window_follow_host(LinkContext& lc, int16_t d);
// The same for a packet the caller is to take: its slot holds it, pending, until it is
// acknowledged (holds_host_packet).
void window_hold_host_packet(LinkContext& lc, int16_t d);
// The host has our packets up to seq: last_acked moves there, their slots are released, and the
// error count comes down by one.
void take_ack(LinkContext& lc, int16_t seq);
// Receives until at most `limit` packets are outstanding. A packet from the host ends it at once
// with 1: it waits in PacketBuffer for the caller to take or refuse.
[[nodiscard]] int16_t window_drain(LinkContext& lc, int16_t limit);
// Frees every slot that names `file`, whatever its state, so that no resend reads it.
void window_forget_file(LinkContext& lc, const std::FILE* file);
// A file the window may name is closed: its slots are forgotten first. None: nothing happens.
void window_close_file(LinkContext& lc, std::FILE* file);
[[nodiscard]] int16_t packet_send_current(LinkContext& lc);
[[nodiscard]] int16_t packet_send(LinkContext& lc, uint16_t length);
[[nodiscard]] int16_t send_text(LinkContext& lc, const char* text);
// The agent's TI from the record, which the slot names for a resend; resend 1 reuses
// current_seq.
[[nodiscard]] int16_t send_file_info(LinkContext& lc, const FileInfo& info, int16_t resend);
[[nodiscard]] int16_t resend_pending(LinkContext& lc);

// A data packet in two steps: up to `block` bytes of the file at `position` are read into
// PacketBuffer behind the 'N' (the count read, 0 at the end of the file, or -1 when it cannot
// be read), and then go out under the next number, their slot naming the file and offset.
[[nodiscard]] int32_t data_packet_read(LinkContext& lc, std::FILE* file, uint64_t position,
                                       uint16_t block);
[[nodiscard]] int16_t send_data(LinkContext& lc, std::FILE* file, uint32_t offset, uint16_t count);
// A packet of a few bytes of its own (at most SendSlot::KEPT_SIZE) under the next number, kept
// in its slot so that a resend sends exactly these bytes: the '+' reply with preset 3 (every
// control code quoted, as a host that lost it still reads), Tr with TABLE_IN_FORCE.
[[nodiscard]] int16_t send_kept(LinkContext& lc, const uint8_t* bytes, uint16_t length,
                                int16_t preset);
// The host's latest packet counts as acknowledged without an acknowledgement: the packet sent
// next answers it (Tr answers TD).
void answer_in_place(LinkContext& lc);
// PacketBuffer as a plain read buffer (the check over a local file): the data packet it held is
// gone. None when there is no PacketBuffer.
[[nodiscard]] uint8_t* packet_read_buffer(LinkContext& lc);
// Keeps the packet now in PacketBuffer (at most SendSlot::KEPT_SIZE bytes) in the slot of
// current_seq, so that a resend sends exactly these bytes; a longer packet keeps none.
void keep_packet_bytes(LinkContext& lc, uint16_t length);

// Numbers inside packets: n's decimal digits at `place` and a NUL after them. Each returns the
// end, where the NUL stands and where the next number goes.
[[nodiscard]] char* put_decimal(char* place, uint32_t n);
// The digits and one space after them.
[[nodiscard]] char* put_decimal_sp(char* place, uint32_t n);
