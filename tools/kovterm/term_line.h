// The terminal's line, opened and read through the platform layer's line: its checks, its raw
// mode and its restoring close, its reads (a telnet line's IAC undone there) and its bursts of
// writes. kov can open a device again by its path; a network connection it cannot, so kov gets
// a network line (or any line, with -r) through a pseudo-terminal that kovterm relays.
#pragma once

#include <termios.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "options.h"
#include "platform/posix_console.h"
#include "platform/posix_line.h"
#include "platform/usart8251.h"

struct TermLine {
    // Port 0 of the platform's lines: the console and the keyboard keep off it.
    std::array<PosixLine, PosixConsole::LINE_COUNT> lines;
    Usart8251 receiver;  // what a read brings, taken out at once
    std::string name;    // the LINE as given: a device path, tcp: or telnet:
    bool relay = false;  // kov gets a relayed pseudo-terminal, not the line's path

    PosixLine& line() { return lines[0]; }
};

// Empty when the line opened (raw), else why not.
[[nodiscard]] std::string open_term_line(TermLine& t, const std::string& name, bool relay);
// What the line has now, up to `room` bytes (the line was found readable). 0 and !readable()
// when it has ended. A room of TERM_READ_ROOM takes all that one read of the line brings, so
// nothing stays behind where poll() cannot see it.
inline constexpr size_t TERM_READ_ROOM = PosixLine::RX_BUFFER_SIZE;
[[nodiscard]] size_t read_term_line(TermLine& t, uint8_t* out, size_t room);
// Bytes for the host, in one burst.
void write_term_line(TermLine& t, const uint8_t* bytes, size_t count);
// The serial settings given on the device, after open_term_line (its close puts back what it
// found); what is not given stays as the device has it. Empty when they are set, else why not
// (a network line and a device that is no terminal take none).
[[nodiscard]] std::string set_serial(TermLine& t, const SerialSettings& s);
// The settings given, into a termios; false (and why) when the speed is none the system knows.
[[nodiscard]] bool serial_termios(termios& t, const SerialSettings& s, std::string& why);
// A break on a serial device; false when the line is none.
[[nodiscard]] bool send_break(TermLine& t);
