// The host's side of the B Plus frame. frame_packet builds the bytes of one packet (DLE 'B', the
// sequence digit, the quoted packet bytes, ETX, the check bytes, 0x1E after the 16- and 32-bit
// frame checks); FrameReader takes the agent's bytes one at a time and turns them into events.
// Neither touches a file descriptor: the host feeds the reader and writes what frame_packet built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/check.h"
#include "link/quote.h"

namespace bphost {

constexpr uint8_t ETX = 0x03;
constexpr uint8_t ENQ = 0x05;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t XON = 0x11;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t SUB = 0x1A;
constexpr uint8_t FILLER = 0x1E;
// Longest packet the reader keeps (type letter and data); the agent's block is at most 2048.
constexpr size_t MAX_PACKET_BYTES = 8192;

// What the packet bytes are sent with and what raw bytes the reader refuses.
struct LinkSetting {
    CheckMethod method = 0;
    QuoteTable quote;
};

// Appends the framed packet to out. With corrupt_at inside the packet bytes, that byte goes out
// XORed with corrupt_xor while the check covers the true byte: a packet that must be refused.
// Past the packet bytes, corrupt_at counts into the check bytes. Either way the damaged byte is
// quoted as its new value, so the frame stays whole and only the check can tell.
void frame_packet(std::string& out, int seq, const std::string& bytes, const LinkSetting& link,
                  long corrupt_at = -1, uint8_t corrupt_xor = 0);

// The quoted form of one byte by the table.
void put_quoted(std::string& out, uint8_t byte, const QuoteTable& quote);

enum class EventKind {
    none,        // the byte was taken, nothing complete yet
    packet,      // a packet whose check holds: seq and data (type letter first)
    bad_packet,  // a packet refused: why says what was wrong
    ack,         // DLE and a digit: seq
    nak,
    enq,
    enq_reply,   // DLE '+': the start of the agent's answer to ENQ (its digit follows as an ack)
    keep_alive,  // DLE ';'
    stray,       // a byte outside a packet that means nothing here
};

const char* to_string(EventKind kind);

struct Event {
    EventKind kind = EventKind::none;
    int seq = -1;
    std::string data;
    std::string why;
};

class FrameReader {
public:
    // The setting is read at each byte, so a change takes effect at once.
    explicit FrameReader(const LinkSetting& link) : link_(link) {}

    Event feed(uint8_t byte);
    // A time-out: a packet being read is given up.
    [[nodiscard]] Event give_up();
    [[nodiscard]] bool in_packet() const {
        return state_ != State::idle && state_ != State::after_dle;
    }
    // The next packet's check is spoilt on purpose (fault injection on the agent's packets).
    void spoil_next() { spoil_next_ = true; }
    // The packet that is the nth to begin (counted from 1) is spoilt.
    void spoil_nth(long n) { spoil_nth_ = n; }

private:
    enum class State { idle, after_dle, seq, body, body_dle, check, check_dle };

    Event take_body_byte(uint8_t value);
    Event take_check_byte(uint8_t value);
    Event finish();
    Event bad(const char* why);

    const LinkSetting& link_;
    State state_ = State::idle;
    CheckState check_;
    std::string data_;
    int seq_ = -1;
    int check_left_ = 0;
    uint32_t received_ = 0;
    const char* fault_ = nullptr;
    bool spoil_next_ = false;
    bool spoil_this_ = false;
    long begun_ = 0;
    long spoil_nth_ = 0;
};

// The check value over bytes as the agent's resume request carries it (Tr): methods 0 and 1 the
// register, method 2 its 16-bit complement, method 3 its 32-bit complement.
[[nodiscard]] uint32_t resume_value(CheckMethod method, const CheckRegister& reg);
// The value the agent's check_verify accepts for an upload resume (Tu): the check bytes as a
// packet would carry them, first byte most significant.
[[nodiscard]] uint32_t wire_value(CheckMethod method, const CheckRegister& reg);

}  // namespace bphost
