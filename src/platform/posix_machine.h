// The real machine: the emulated PC-98 port space bridged to POSIX lines (posix_line.h), the
// controlling terminal as the keyboard (posix_keyboard.h), the console streams that keep off the
// line (posix_console.h), local time as the DOS clock, and idle waits that sleep in poll(). A
// USART's line opens at the first use of its data or status register (rs_open reads the chosen
// one's status), so a line nobody chose is never opened. Output leaves in bursts, when a block
// is complete (line_flush) and at the waits; input is read when the foreground waits, and after
// a burst went out. Terminal modes and the line's termios are restored when it is destroyed;
// SIGINT, SIGTERM and SIGHUP are noted for the agent (signal_guard.h).
#pragma once

#include <array>
#include <string>

#include "platform/board_machine.h"
#include "platform/pc98_board.h"
#include "platform/posix_console.h"
#include "platform/posix_keyboard.h"
#include "platform/posix_line.h"
#include "platform/signal_guard.h"
#include "platform/termios_guard.h"

class PosixMachine final : public BoardMachine<PosixMachine> {
public:
    PosixMachine();
    // The lines close here, while the machine can still say that a flush stalled.
    ~PosixMachine() override;
    PosixMachine(const PosixMachine&) = delete;
    PosixMachine& operator=(const PosixMachine&) = delete;

    DosTime dos_time() override;
    int16_t dos_key() override;
    LocalDateTime local_time() override;
    void idle() override;
    void idle_line() override;
    void line_flush() override;
    void console_write(const char* bytes, size_t count) override;
    void error_write(const char* bytes, size_t count) override;
    bool line_closed() const override;
    bool line_refused() const override;
    int caught_signal() const override;
    bool has_keyboard() override;
    void tell_person(const char* bytes, size_t count) override;

    // For BoardMachine. An idle point does nothing an access needs (the periodic look is a
    // fall-back), so the driver's handles may skip it.
    static constexpr bool IDLE_POINTS_SKIPPABLE = true;
    Pc98Board& board() { return d_.board; }
    // An interrupt point. Most find nothing to do (no byte in a USART, no request, no line
    // armed for a read) and cost a compare or two. It runs several times per byte, so it is
    // always inlined, and the link-time optimiser's choices elsewhere cannot move it out of the
    // port accesses.
    [[gnu::always_inline]] void enter() {
        if (d_.board.idle_point() && --d_.points_to_check != 0) return;
        d_.point();
    }

private:
    static constexpr int LINE_COUNT = Pc98Board::USART_COUNT;
    static constexpr uint32_t REREAD_CHECK_POINTS = 4096;

    // What stands behind the board's USARTs: the lines, and the keyboard and console that a
    // line's opening decides about. The board calls it as its first base, directly.
    struct Devices final : LineBackend {
        explicit Devices(const Machine& m);
        ~Devices() override;

        // An interrupt point that may act, or the quiet one that counts down to a look at the
        // clock for the fall-back re-read of a line that is not armed.
        void point();

        void accessed(int channel) override {
            if (lines[channel].state() == LineState::unopened) open_line(channel);
            if (lines[channel].state() != LineState::unopened) current = channel;
        }
        void fill(int channel, Usart8251& usart) override {
            lines[channel].fill(usart);
            if (lines[channel].take_binary_refused()) say_binary_refused();
            if (lines[channel].take_overlong_subnegotiation()) say_overlong_subnegotiation();
            if (lines[channel].take_stalled()) say_stalled();
        }
        void transmit(int channel, uint8_t byte) override {
            PosixLine& l = lines[channel];
            if (l.store(byte)) return;
            if (!l.flush()) say_stalled();
            flushed();
        }
        void rts_changed(int channel, bool on) override {
            lines[channel].rts_changed(on);
            note_arms();
        }
        // Port B is the built-in port's, whatever line is in use.
        bool cts_asserted() override { return lines[0].cts_asserted(); }

        // A line may have been armed for a read, or flushed (which arms it and looks at CTS).
        void note_arms() {
            board.set_line_armed(lines[0].armed() || lines[1].armed() || lines[2].armed());
        }
        void flushed() {
            note_arms();
            board.cts_changed();
        }
        void open_line(int channel);
        void wait(bool with_keyboard);
        void flush_all();
        bool bytes_waiting() const;
        void close_lines();
        // A message of the machine's: through the console sink, or straight to the error
        // console when there is none (before the shell's output exists, or after it has gone).
        void say(const std::string& text);
        void say_stalled();
        void say_binary_refused();
        void say_overlong_subnegotiation();
        // The text for the person, after the terminal is back (tell_person).
        void tell_person_now();

        const Machine& machine;
        SignalGuard signals;
        std::array<PosixLine, LINE_COUNT> lines{};
        Pc98Board board{*this};
        PosixConsole console;
        PosixKeyboard keyboard;
        int current = -1;  // the line opened or used last: the one line_closed() speaks of
        std::string person_note;
        // Idle interrupt points until the clock is looked at for the fall-back re-read: there
        // are several per byte, and a clock read costs more than the rest of one.
        uint32_t points_to_check = REREAD_CHECK_POINTS;
    };

    Devices d_{*this};
};
