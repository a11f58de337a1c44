// The B Plus frame as the other end of the line writes and reads it: DLE 'B', the sequence digit,
// the packet bytes quoted by a QuoteTable, ETX, the quoted check bytes, and 0x1E after methods 2
// and 3. The encoder writes one packet's frame into the caller's buffer; the decoder is fed one
// byte at a time and says what each byte completed (a packet, an acknowledgement, NAK, ENQ ...).
// Neither touches a descriptor or the agent: the host tool and the tests' hosts drive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/check.h"
#include "codec/control_codes.h"
#include "codec/quote.h"

// ---- encoder ----

// The most bytes a frame adds to its packet bytes: DLE 'B' and the digit, ETX, four check bytes
// each quoted, 0x1E.
constexpr size_t FRAME_OVERHEAD_MAX = 3 + 1 + 2 * 4 + 1;
constexpr size_t frame_size_max(size_t length) {
    return 2 * length + FRAME_OVERHEAD_MAX;
}

// A byte damaged on its way, for a host that plays a noisy line: the byte at `at`, counted over
// the packet bytes and then the check bytes, goes out XORed with mask while the check covers the
// true byte. It is quoted as its new value, so the frame stays whole and only the check can tell.
struct FrameDamage {
    int64_t at = -1;  // none
    uint8_t mask = 0;
};

// Writes the frame of the packet `bytes` (type letter first) under sequence number seq (0-9)
// into out, which has room for frame_size_max(length) bytes. Returns the number written.
size_t frame_encode(uint8_t* out, int seq, const uint8_t* bytes, size_t length, CheckMethod method,
                    const QuoteTable& quote, FrameDamage damage = {});
// The same, appended to a string.
void frame_append(std::string& out, int seq, std::string_view bytes, CheckMethod method,
                  const QuoteTable& quote, FrameDamage damage = {});

// The check bytes a frame would end with after the bytes c has run over (ETX included for a
// packet), first byte most significant: the value check_verify takes, and what an upload resume
// (Tu) carries.
[[nodiscard]] uint32_t frame_check_value(CheckState c);

// ---- decoder ----

enum class FrameEvent : uint8_t {
    none,        // the byte was taken; nothing is complete yet
    packet,      // a whole packet whose check holds: seq, and length bytes stored
    bad_packet,  // a packet to refuse: check_held and fault say why (seq -1: no digit came)
    ack,         // DLE and a digit: seq
    nak,
    enq,         // ENQ between packets, after DLE, or inside a packet (which is dropped)
    enq_reply,   // DLE '+': the start of an answer to ENQ (its digit follows as an ack)
    keep_alive,  // DLE ';'
    stray,       // a byte that means nothing where it came
};

// What was wrong with a frame besides its check, the first fault only.
enum class FrameFault : uint8_t {
    none,
    no_digit,         // DLE 'B' and then no sequence digit
    raw_control,      // a raw byte that the table quotes, inside the packet (taken all the same)
    malformed_pair,   // DLE and a byte the quoting never makes, inside the packet (dropped)
    too_long,         // more bytes than the buffer holds (the rest dropped)
    raw_check,        // a raw byte that the table quotes, among the check bytes (taken)
    malformed_check,  // ends the frame
    timeout,
};

const char* to_string(FrameEvent e);
const char* to_string(FrameFault f);

enum class FrameState : uint8_t { idle, after_dle, digit, body, body_pair, check, check_pair };

// The reader of one direction of the line. It reads the caller's check method (at each packet's
// digit) and quoting table (at each byte), so a change takes effect at once. A raw DLE always
// opens a pair, and a raw ETX and ENQ always frame, whatever the table says.
struct FrameDecoder {
    FrameDecoder(const CheckMethod& method_in_force, const QuoteTable& table, uint8_t* buffer,
                 size_t room)
        : method(method_in_force), quote(table), bytes(buffer), capacity(room) {}

    const CheckMethod& method;
    const QuoteTable& quote;  // a raw byte it quotes is a fault inside a frame
    uint8_t* const bytes;     // the packet bytes, type letter first
    const size_t capacity;
    // The packet that is the nth to begin (from 1) is read with its ETX altered, so its check
    // fails: a host's fault injection on what it receives. 0 is none.
    uint32_t spoil_nth = 0;

    // About the last event.
    int8_t seq = -1;  // of the packet or acknowledgement
    size_t length = 0;
    FrameFault fault = FrameFault::none;
    bool check_held = false;  // set at a packet's last check byte
    uint32_t begun = 0;       // packets begun (a digit after DLE 'B') so far

    FrameState state = FrameState::idle;
    CheckState check;
    size_t checked = 0;     // the body's bytes in the check so far: it runs over them at the end
    uint32_t received = 0;  // the check bytes so far, first most significant
    uint8_t check_left = 0;
    bool spoilt = false;
};

[[nodiscard]] FrameEvent frame_decode_step(FrameDecoder& d, uint8_t byte);
// A byte a packet's body stores as it is: neither quoted by the table nor one of those that
// frame whatever the table says.
[[nodiscard]] inline bool frame_plain_byte(const FrameDecoder& d, uint8_t byte) {
    return d.quote.entry[byte] == 0 && byte != DLE && byte != ETX && byte != ENQ;
}
// One byte. A packet's plain data byte, nearly every byte, is stored here inline; the rest
// takes the full step.
[[nodiscard]] inline FrameEvent frame_decode(FrameDecoder& d, uint8_t byte) {
    if (d.state == FrameState::body && d.length < d.capacity && frame_plain_byte(d, byte)) {
        d.bytes[d.length++] = byte;
        return FrameEvent::none;
    }
    return frame_decode_step(d, byte);
}
// As many of a packet's plain data bytes in a row as `bytes` begins with, stored as
// frame_decode would store them one at a time: the bulk of a data packet in one call. Returns
// how many it took (none outside a packet's body); the byte that stops it takes frame_decode.
[[nodiscard]] size_t frame_decode_plain(FrameDecoder& d, const uint8_t* bytes, size_t count);
// The line went quiet: a packet being read is given up (bad_packet, fault timeout).
[[nodiscard]] FrameEvent frame_give_up(FrameDecoder& d);
// Why the last bad packet was refused: a failed check first, which says more, then the fault.
[[nodiscard]] const char* frame_refusal(const FrameDecoder& d);
