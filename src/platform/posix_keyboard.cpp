/*
 * Reads single keys through a descriptor of its own on the controlling terminal. Every key()
 * passes through ready(), which opens the terminal once and takes its modes when first in the
 * foreground. A line on the same device or a failed read ends in drop(), after which the terminal
 * is not opened again.
 */
#include "platform/posix_keyboard.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A failed tcgetpgrp() gives -1, which no process group equals, so a lost terminal counts as
// background.
bool in_foreground(int fd) {
    return tcgetpgrp(fd) == getpgrp();
}

}  // namespace

// Keys only while we are the terminal's foreground: a background read would stop us on
// SIGTTIN, and its modes are set only from the foreground.
bool PosixKeyboard::ready(const std::array<PosixLine, LINE_COUNT>& lines) {
    if (!tried_) {
        tried_ = true;
        fd_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return false;
        id_ = device_of(fd_);
        for (const PosixLine& l : lines) {
            if (l.state() == LineState::open && (l.controlling_terminal() || l.is(id_))) {
                drop();
                return false;
            }
        }
        termios t{};
        if (tcgetattr(fd_, &t) == 0 && t.c_cc[VERASE] != _POSIX_VDISABLE) {
            erase_key_ = t.c_cc[VERASE];
        }
    }
    if (fd_ < 0 || !in_foreground(fd_)) return false;
    if (!guard_.active() && !guard_.take(fd_, make_keyboard)) {
        drop();
        return false;
    }
    return true;
}

int16_t PosixKeyboard::key(const std::array<PosixLine, LINE_COUNT>& lines) {
    if (!ready(lines)) return -1;
    uint8_t k = 0;
    const ssize_t n = retry_eintr([&] { return read(fd_, &k, 1); });
    if (n == 1) {
        if (k == erase_key_) return 0x08;
        return k == 0 ? -1 : k;
    }
    // EAGAIN only means no key waits; end of file or another error ends the keyboard.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) drop();
    return -1;
}

void PosixKeyboard::keep_off(const PosixLine& line) {
    if (fd_ < 0) return;
    if (line.controlling_terminal() || line.in_id() == id_ || line.out_id() == id_) drop();
}

void PosixKeyboard::drop() {
    // Also blocks the first open when drop() comes before any ready().
    tried_ = true;
    guard_.release();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}
