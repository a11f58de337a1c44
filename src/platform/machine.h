// The one interface through which kov reaches what DOS and the PC-98 gave the original agent:
// port I/O on an emulated PC-98 port space (8251A, 8255, 8259A), the interrupt flag and vectors,
// the DOS clock and key services, the console streams and their charset edge, a file's DOS date
// and time, and the idle wait. Two machines implement it: the posix one (a real line) and the
// sim one (tests). The machine's own messages go to the console sink it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/charset.h"
#include "platform/console_sink.h"
#include "platform/pc98_ports.h"

// A far address of an interrupt handler; both members null is the DOS 0:0.
struct InterruptVector {
    void (*handler)(void* context) = nullptr;
    void* context = nullptr;
    bool empty() const { return handler == nullptr && context == nullptr; }
};

// DOS function 2Ch: the time of day (CH, CL, DH, DL).
struct DosTime {
    uint8_t hours = 0;
    uint8_t minutes = 0;
    uint8_t seconds = 0;
    uint8_t hundredths = 0;
};

// Local date and time for the log's time stamp.
struct LocalDateTime {
    int year = 1980;
    int month = 1;
    int day = 1;
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
};

// DOS date and time words of a file (function 5700h/5701h) and its size (function 42h).
struct DosFileStamp {
    uint16_t date = 0;
    uint16_t time = 0;
    uint32_t size = 0;
    int32_t zone_west_min = 0;  // the machine's time zone at that date, minutes west of UTC
};

class Machine {
public:
    virtual ~Machine() = default;

    // Port space and interrupts. Interrupt points (where the receive interrupt may be delivered)
    // are interrupts_enable() and every call into the machine while interrupts are enabled.
    virtual uint8_t port_in(uint16_t port) = 0;
    virtual void port_out(uint16_t port, uint8_t value) = 0;
    // A port for accesses through the handle (pc98_board.h); the same as port_in/port_out.
    virtual PortHandle port_handle(uint16_t port) = 0;
    virtual void interrupts_disable() = 0;
    virtual void interrupts_enable() = 0;
    virtual InterruptVector get_vector(uint8_t number) = 0;               // DOS 35h
    virtual void set_vector(uint8_t number, InterruptVector vector) = 0;  // DOS 25h

    // DOS services.
    virtual DosTime dos_time() = 0;          // 21h/2Ch
    virtual int16_t dos_key() = 0;           // 21h/06h with DL=0xFF: 1-255, or -1 when no key waits
    virtual LocalDateTime local_time() = 0;  // the standard time functions, for the log stamp

    // A wait for a byte or a key found neither: sleep until the line or the keyboard
    // has something, or the clock's seconds field changes. Pending output is written first.
    virtual void idle() = 0;
    // The same, but only the line ends the sleep early: for waits that do not read keys.
    virtual void idle_line() { idle(); }
    // A block for the line is complete (a packet, an acknowledgement, a text): it goes out now,
    // not at the next wait, and so does what the console holds (paced on a fast line).
    virtual void line_flush() {}

    // Console (standard output) and error console (standard error), already in the console's
    // charset. Writes that fail are not reported.
    virtual void console_write(const char* bytes, size_t count) = 0;
    virtual void error_write(const char* bytes, size_t count) = 0;

    // A file's DOS date and time words and size by an open descriptor. Results: 0, or -1.
    virtual int16_t file_stamp_get(int fd, DosFileStamp& stamp);
    virtual int16_t file_stamp_set(int fd, uint16_t date, uint16_t time);

    // False when there is no keyboard: no controlling terminal, or it is the line itself. The
    // first question may set the keyboard up.
    virtual bool has_keyboard() = 0;

    // True when the line has closed (end of file, hang-up, an error other than EAGAIN).
    virtual bool line_closed() const = 0;
    // True when the chosen line could not be opened, or is no line (a regular file, a
    // directory): the run cannot begin. Asked after its opening.
    [[nodiscard]] virtual bool line_refused() const { return false; }
    // The signal (SIGINT, SIGTERM, SIGHUP) that asked the run to end, or 0. The agent takes it
    // at its waits as the operator's abort key.
    [[nodiscard]] virtual int caught_signal() const { return 0; }

    // When the line is kov's own controlling terminal the console reaches nobody while kov runs:
    // a text (in the console's charset) for the person at that terminal, written there on a line
    // of its own once the terminal's settings are back, when the machine closes its lines. A
    // machine whose console reaches the person does nothing with it.
    virtual void tell_person(const char* bytes, size_t count) {
        (void)bytes;
        (void)count;
    }

    // The charset edge of the console: our texts, the host's and local names convert here.
    TextEdge& text_edge() { return text_edge_; }

    // Where the machine's own messages go (the shell's output), or none: then straight to the
    // error console.
    void set_console_sink(ConsoleSink* sink) { console_sink_ = sink; }
    [[nodiscard]] ConsoleSink* console_sink() const { return console_sink_; }

private:
    TextEdge text_edge_;
    ConsoleSink* console_sink_ = nullptr;
};
