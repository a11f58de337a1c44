// The deterministic machine for tests: the same emulated PC-98 port space as the posix machine,
// with an in-memory line (bytes in, bytes out, injectable line errors), a virtual clock that
// advances one second at every idle wait (or as the test says), scripted keys, and recorded
// port writes and console output. The host's bytes enter the attached USART one at a time while
// its RTS is on, and reach the handler of vector 0x0C at interrupt points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/board_machine.h"
#include "platform/machine.h"

struct PortWrite {
    uint16_t port = 0;
    uint8_t value = 0;
    bool operator==(const PortWrite&) const = default;
};

class SimMachine : public BoardMachine<SimMachine> {
public:
    SimMachine();
    ~SimMachine() override;

    // --- what the test does -------------------------------------------------------------
    // Bytes from the host to the agent: they reach the ring at the next interrupt point.
    void host_send(std::string_view bytes);
    void host_send(const uint8_t* bytes, size_t count);
    // Bytes the agent has sent since the last call (everything written to a USART data port).
    std::string take_sent();
    // The next byte host_send gives arrives with this 8251A error status (0x08, 0x10 or 0x20).
    void inject_line_error(uint8_t status_bits);
    void close_line();  // end of file on the line, after the bytes already sent
    // Host bytes not yet taken from the attached USART by the handler.
    size_t pending_host_bytes() const;
    void set_cts(bool asserted);
    // Which USART the line is attached to: 0 built-in (0x30), 1 and 2 the extension channels.
    void attach_line(int port_select);

    // Clock. Starts at 1995-03-07 21:05:09 unless set.
    void set_time(const LocalDateTime& t);
    void advance_seconds(int seconds);
    // The clock's hundredths of a second (DOS gives them in DL), moved on within the second or
    // past it.
    void advance_hundredths(int hundredths);
    // Each idle() advances the clock by this many seconds (default 1; 0 keeps it still).
    void set_idle_step(int seconds);
    // Called at each idle() before the clock moves; the test's scripted host answers here.
    // When the line has bytes after the hook, the clock does not move.
    std::function<void()> on_idle;
    uint64_t idle_count() const;

    // A signal that asks the run to end (as SIGINT, SIGTERM or SIGHUP do on the posix machine),
    // and a line that could not be opened.
    void raise_signal(int sig);
    void refuse_line();

    // Keyboard. Without a keyboard dos_key never gives a key.
    void push_keys(std::string_view keys);
    void set_keyboard(bool present);

    // Console output as written (UTF-8 in the sim).
    std::string console() const;
    std::string errors() const;
    // What tell_person was given (the posix machine writes it to the terminal at the end).
    std::string person() const;
    void clear_console();
    void clear_errors();

    // Port writes in order, and side-effect-free peeks at the emulated chips.
    const std::vector<PortWrite>& port_writes() const;
    void clear_port_writes();
    // Off: no port write is kept (a fuzz run sends megabytes, and reads none of them back).
    void record_port_writes(bool on);
    uint8_t peek_imr() const;
    uint8_t peek_isr() const;  // the 8259A's in-service register
    bool peek_rts() const;     // the built-in USART's RTS
    bool peek_rts(int channel) const;
    uint8_t peek_status(int channel) const;  // an 8251A's status register
    bool peek_rx_interrupt_enabled() const;  // 8255 port C bit 0
    bool peek_interrupts_enabled() const;

    // --- Machine --------------------------------------------------------------------------
    // Port writes are recorded, and a host byte in flight reaches the USART after each.
    void port_out(uint16_t port, uint8_t value) override;
    DosTime dos_time() override;
    int16_t dos_key() override;
    LocalDateTime local_time() override;
    void idle() override;
    void console_write(const char* bytes, size_t count) override;
    void error_write(const char* bytes, size_t count) override;
    bool line_closed() const override;
    bool line_refused() const override;
    int caught_signal() const override;
    bool has_keyboard() override;
    void tell_person(const char* bytes, size_t count) override;

    // For BoardMachine: every call into the machine while interrupts are enabled may take the
    // receive interrupt, and every port access is recorded or seen by the test.
    static constexpr bool IDLE_POINTS_SKIPPABLE = false;
    Pc98Board& board();
    void enter();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
