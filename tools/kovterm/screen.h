// The screen of the terminal: the platform's console (which keeps off the line), the host's text
// converted from code page 932 by the platform's text edge as kov converts it, and the session
// log, which takes a copy of everything shown while it is on.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/charset.h"
#include "platform/posix_console.h"
#include "platform/posix_line.h"

class Screen {
public:
    explicit Screen(const std::array<PosixLine, PosixConsole::LINE_COUNT>& lines);
    ~Screen() { log_off(); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // The host's bytes, converted.
    void show_host(std::string_view cp932);
    // Bytes already in the console's charset (kov's console).
    void show_console(std::string_view bytes);
    // A line of our own (UTF-8) on a line of its own (CR LF, as the terminal is raw, before it
    // unless the screen is at the start of a line, and after it).
    void say(std::string_view utf8);
    [[nodiscard]] std::string console_text(std::string_view utf8) { return edge_.to_console(utf8); }

    // The session log: appended to; false (and the reason) when it cannot be opened.
    [[nodiscard]] bool log_on(const std::string& path, std::string& why);
    void log_off();
    [[nodiscard]] bool logging() const { return log_fd_ >= 0; }

private:
    void show(std::string_view bytes);

    PosixConsole console_;
    TextEdge edge_;
    int log_fd_ = -1;
    bool at_line_start_ = false;  // the last byte shown ended a line
};
