// The real machine: the emulated PC-98 port space bridged to a POSIX line (KOVLINE, KOVLINE1,
// KOVLINE2, or standard input and output), the controlling terminal as the keyboard, local time
// as the DOS clock, and idle waits that sleep in poll(). A USART's line opens at the first use
// of its data or status register (rs_open reads the chosen one's status), so a line nobody chose
// is never opened. Output leaves in bursts at the waits; input is read when the foreground
// waits. The keyboard is set up at its first use, and only in the terminal's foreground. Terminal
// modes and the line's termios are restored when it is destroyed and on SIGINT, SIGTERM and SIGHUP.
#pragma once

#include <memory>

#include "platform/machine.h"

class PosixMachine : public Machine {
public:
    PosixMachine();
    ~PosixMachine() override;

    uint8_t port_in(uint16_t port) override;
    void port_out(uint16_t port, uint8_t value) override;
    void interrupts_disable() override;
    void interrupts_enable() override;
    InterruptVector get_vector(uint8_t number) override;
    void set_vector(uint8_t number, InterruptVector vector) override;
    DosTime dos_time() override;
    int16_t dos_key() override;
    LocalDateTime local_time() override;
    void idle() override;
    void idle_line() override;
    void console_write(const char* bytes, size_t count) override;
    void error_write(const char* bytes, size_t count) override;
    bool line_closed() const override;
    bool has_keyboard() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
