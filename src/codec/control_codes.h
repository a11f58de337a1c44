// The control codes that the line and B Plus give a meaning to, and their one home: every layer
// that reads or writes the line takes them from here, and so do the frame codec, the host tool
// and the tests' hosts.
#pragma once

#include <cstdint>

constexpr uint8_t ETX = 0x03;  // ends a packet
constexpr uint8_t ENQ = 0x05;  // the enquiry
constexpr uint8_t CR = 0x0D;
constexpr uint8_t DLE = 0x10;  // opens a packet, an acknowledgement or a quoted pair
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t SUB = 0x1A;  // SUB 'I' asks for the identification
constexpr uint8_t RS = 0x1E;   // ends the check bytes of methods 2 and 3; ignored between packets

// Whether a line has carried a byte of B Plus yet: an ENQ, a DLE, or SUB followed by 'I'. Text
// before it starts nothing (on kov's own terminal it is a person typing). As the agent's
// terminal state reads it, the byte after a SUB is text unless it is 'I', whatever it is.
struct ProtocolStart {
    bool started = false;
    bool after_sub = false;
    // The next byte from the host; true once the protocol has begun, this byte included.
    constexpr bool feed(uint8_t c) {
        if (!started) started = after_sub ? c == 'I' : (c == ENQ || c == DLE);
        after_sub = !after_sub && c == SUB;
        return started;
    }
};
