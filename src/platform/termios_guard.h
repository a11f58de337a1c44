// Terminal settings as RAII guards: a guard takes a terminal's settings, applies new ones and puts
// the original back when it is released or destroyed. The guarded settings sit in a fixed table
// that a signal handler can restore (signal_guard.h), so an interrupted run never leaves a raw
// terminal behind.
#pragma once

#include <termios.h>

#include "net/eintr.h"

class TermiosGuard {
public:
    TermiosGuard() = default;
    ~TermiosGuard() { release(); }
    TermiosGuard(const TermiosGuard&) = delete;
    TermiosGuard& operator=(const TermiosGuard&) = delete;

    // Saves fd's settings and applies make(settings). False when fd is no terminal, is the
    // controlling terminal of a background process, or the signal table is full (then nothing
    // was changed). Settings are never set from the background: that stops us on SIGTTOU.
    bool take(int fd, void (*make)(termios&));
    void release();  // puts the original back (once)
    bool active() const { return slot_ >= 0; }
    int fd() const { return fd_; }

private:
    int slot_ = -1;
    int fd_ = -1;
};

// Puts every guarded terminal's original settings back; async-signal-safe.
void restore_guarded_terminals();

// Raw line: no echo, no canonical input, no CR/LF mapping either way, no kernel XON/XOFF, no
// signals or extended input (IEXTEN eats 0x0F and 0x16). Speed, size, parity and stop bits stay.
void make_raw_line(termios& t);
// Keyboard: keys one at a time without echo; Enter gives CR as DOS does; Ctrl-C still signals.
void make_keyboard(termios& t);
