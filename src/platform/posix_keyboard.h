// The keyboard of the posix machine: the controlling terminal (/dev/tty) in non-canonical,
// no-echo, non-blocking mode, one key at a time. It is set up at its first use, never at
// construction (a run in the background, even `kov -h`, must not touch the terminal, or it
// stops on SIGTTOU), and only while we are the terminal's foreground. A line on the same device
// means no keyboard: the line's bytes are never keys.
#pragma once

#include <array>
#include <cstdint>

#include "platform/posix_line.h"
#include "platform/termios_guard.h"

class PosixKeyboard {
public:
    static constexpr int LINE_COUNT = 3;

    PosixKeyboard() = default;
    ~PosixKeyboard() { drop(); }
    PosixKeyboard(const PosixKeyboard&) = delete;
    PosixKeyboard& operator=(const PosixKeyboard&) = delete;

    // True when keys can be read now; the first call opens /dev/tty.
    [[nodiscard]] bool ready(const std::array<PosixLine, LINE_COUNT>& lines);
    // One key, or -1 when none waits. The terminal's erase key reads as DOS's backspace 0x08.
    [[nodiscard]] int16_t key(const std::array<PosixLine, LINE_COUNT>& lines);
    // A line that has just opened: if it is this terminal, the keyboard goes, and puts its
    // settings back first so that the line saves the terminal's own.
    void keep_off(const PosixLine& line);
    // No more keys (the terminal hung up, or it is the line).
    void drop();
    [[nodiscard]] int fd() const { return fd_; }

private:
    bool tried_ = false;
    int fd_ = -1;
    DeviceId id_;
    uint8_t erase_key_ = 0x7F;  // the terminal's backspace key, DOS's 0x08
    TermiosGuard guard_;
};
