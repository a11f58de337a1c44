// The packet sender and the send-ahead window. A packet goes out framed as DLE 'B', the sequence
// digit, the quoted packet bytes, ETX and the quoted check bytes (0x1E after methods 2 and 3).
// Its slot remembers where its bytes come from again: the file and offset of a data packet, the
// file information record, or a few kept bytes; one PacketBuffer serves every packet.
#pragma once

#include <cstdint>
#include <cstdio>

struct Agent;

[[nodiscard]] int16_t slot_transmit(Agent& a);
void window_reset(Agent& a);
void send_ack(Agent& a, int16_t seq);
void release_acked(Agent& a, int16_t seq);
// Receives until at most `limit` packets are outstanding. A packet from the host ends it at once
// with 1: it waits in PacketBuffer for the caller to take or refuse.
[[nodiscard]] int16_t window_drain(Agent& a, int16_t limit);
// Frees every slot that names `file`, whatever its state: called as the file is closed, so that
// no resend reads a closed file.
void window_forget_file(Agent& a, const std::FILE* file);
[[nodiscard]] int16_t packet_send_current(Agent& a);
[[nodiscard]] int16_t packet_send(Agent& a, uint16_t length);
[[nodiscard]] int16_t send_text(Agent& a, const char* text);
[[nodiscard]] int16_t send_file_info(Agent& a, int16_t resend);
[[nodiscard]] int16_t resend_pending(Agent& a);
// Keeps the packet now in PacketBuffer (at most SendSlot::KEPT_SIZE bytes) in the slot of
// current_seq, so that a resend sends exactly these bytes; a longer packet keeps none. Callers:
// the '+' reply and Tr, before packet_send; send_text keeps its own.
void keep_packet_bytes(Agent& a, uint16_t length);

void put_digits(Agent& a, uint32_t n);
void put_decimal(Agent& a, uint32_t n, char* place);
void put_decimal_sp(Agent& a, uint32_t n, char* place);
