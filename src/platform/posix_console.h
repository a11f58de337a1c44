// The console of the posix machine, and which stream it is: standard output, or standard error
// when the line is standard output, or /dev/tty when both are the line, or nothing: the line
// carries only protocol bytes. The error console likewise never goes to the line. Before any
// line opens, the console keeps off the line that port 0 would open (help and option complaints
// come before the port is chosen); once a line opens, that line decides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/posix_line.h"

class PosixConsole {
public:
    static constexpr int LINE_COUNT = 3;

    PosixConsole() = default;
    ~PosixConsole();
    PosixConsole(const PosixConsole&) = delete;
    PosixConsole& operator=(const PosixConsole&) = delete;

    // Chooses the streams again for the lines as they stand.
    void choose(const std::array<PosixLine, LINE_COUNT>& lines);
    // Console text is kept until flush(): a progress line that comes in pieces goes out as one
    // write. The machine flushes before every wait that sleeps, and paced with every block for
    // the line and every other wait; the error console is written at once, after what the
    // console holds.
    void write_console(const char* bytes, size_t count);
    void write_error(const char* bytes, size_t count);
    void flush();
    // The console has nowhere to go: its streams are all the line (kov's own terminal).
    [[nodiscard]] bool reaches_nobody() const { return console_fd_ < 0; }
    // A flush when the last one is some time ago: on a fast line the screen is brought up to
    // date a few dozen times a second, not once per packet.
    void flush_paced();

private:
    int console_fd_ = 1;
    int error_fd_ = 2;
    int tty_out_fd_ = -1;  // /dev/tty for the console when both standard streams are the line
    std::array<char, 4096> held_{};
    size_t held_count_ = 0;
    int64_t flushed_ns_ = 0;  // when the held text last went out (monotonic)
};
