#include "platform/termios_guard.h"

#include <signal.h>
#include <unistd.h>

#include <array>

namespace {

// What a signal handler may read: a fixed table, each slot published by `active` last.
struct SavedTermios {
    volatile sig_atomic_t active = 0;
    int fd = -1;
    termios original{};
};
std::array<SavedTermios, 8> saved_table;

// A process outside its controlling terminal's foreground that sets the terminal's modes is
// stopped by SIGTTOU; another terminal (tcgetpgrp fails) is always ours to set.
bool may_set(int fd) {
    const pid_t group = tcgetpgrp(fd);
    return group == -1 || group == getpgrp();
}

}  // namespace

void restore_guarded_terminals() {
    for (SavedTermios& s : saved_table) {
        if (s.active != 0 && may_set(s.fd)) (void)tcsetattr(s.fd, TCSANOW, &s.original);
    }
}

bool TermiosGuard::take(int fd, void (*make)(termios&)) {
    release();
    termios original{};
    if (tcgetattr(fd, &original) != 0 || !may_set(fd)) return false;
    int slot = -1;
    for (size_t i = 0; i < saved_table.size(); ++i) {
        if (saved_table[i].active == 0) {
            slot = static_cast<int>(i);
            break;
        }
    }
    if (slot < 0) return false;
    saved_table[slot].fd = fd;
    saved_table[slot].original = original;
    saved_table[slot].active = 1;
    termios next = original;
    make(next);
    if (retry_eintr([&] { return tcsetattr(fd, TCSANOW, &next); }) != 0) {
        saved_table[slot].active = 0;
        return false;
    }
    slot_ = slot;
    fd_ = fd;
    return true;
}

void TermiosGuard::release() {
    if (slot_ < 0) return;
    SavedTermios& s = saved_table[slot_];
    // From the background the modes stay: a stop at exit would be worse.
    if (may_set(fd_)) (void)retry_eintr([&] { return tcsetattr(fd_, TCSANOW, &s.original); });
    s.active = 0;
    slot_ = -1;
    fd_ = -1;
}

void make_raw_line(termios& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD;
    // One byte or EAGAIN on a non-blocking descriptor; with VMIN 0 a read of 0 could not tell
    // "no byte yet" from a hang-up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

void make_keyboard(termios& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}
