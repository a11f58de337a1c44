#include "platform/posix_console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

// What the console must keep off: a line's devices, and whether it is the controlling terminal.
struct LineDevices {
    DeviceId in_id, out_id;
    bool controlling_terminal = false;
};

// The open lines, or before any line was tried, the default line, which is only looked at.
// `prospective` tells the second case.
std::array<LineDevices, PosixConsole::LINE_COUNT> must_avoid(
    const std::array<PosixLine, PosixConsole::LINE_COUNT>& lines, size_t& count,
    bool& prospective) {
    std::array<LineDevices, PosixConsole::LINE_COUNT> avoid{};
    count = 0;
    prospective = false;
    bool any_tried = false;
    for (const PosixLine& l : lines) {
        if (l.state() != LineState::unopened) any_tried = true;
        if (l.state() == LineState::open)
            avoid[count++] = {l.in_id(), l.out_id(), l.controlling_terminal()};
    }
    if (any_tried) return avoid;
    prospective = true;
    const char* path = named_line(0);
    LineDevices d;
    if (path != nullptr) {
        d.in_id = d.out_id = device_of_path(path);
        for (int fd = 0; fd <= 2; ++fd) {
            if (is_controlling_terminal(fd) && device_of(fd) == d.in_id)
                d.controlling_terminal = true;
        }
    } else {
        d.in_id = device_of(0);
        d.out_id = device_of(1);
        d.controlling_terminal = is_controlling_terminal(0) || is_controlling_terminal(1);
    }
    avoid[count++] = d;
    return avoid;
}

}  // namespace

PosixConsole::~PosixConsole() {
    flush();
    if (tty_out_fd_ >= 0) close(tty_out_fd_);
}

void PosixConsole::choose(const std::array<PosixLine, LINE_COUNT>& lines) {
    flush();  // what was written before goes where it was meant to go
    size_t count = 0;
    bool prospective = false;
    const std::array<LineDevices, LINE_COUNT> avoid = must_avoid(lines, count, prospective);
    bool tty_is_line = false;
    for (size_t i = 0; i < count; ++i) tty_is_line = tty_is_line || avoid[i].controlling_terminal;
    auto on_line = [&](int fd) {
        if (tty_is_line && is_controlling_terminal(fd)) return true;
        const DeviceId id = device_of(fd);
        for (size_t i = 0; i < count; ++i) {
            if (avoid[i].in_id == id || avoid[i].out_id == id) return true;
        }
        return false;
    };
    const int out = 1, err = 2;
    auto tty = [&]() {
        // Help and option complaints typed at the very terminal that would be the line: no
        // protocol runs yet, and nothing else would show them.
        if (tty_is_line && prospective) return err;
        if (tty_is_line) return -1;
        if (tty_out_fd_ < 0) tty_out_fd_ = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        return tty_out_fd_;
    };
    error_fd_ = !on_line(err) ? err : tty();
    if (!on_line(out)) {
        console_fd_ = out;
    } else {
        console_fd_ = !on_line(err) ? err : tty();
    }
}

void PosixConsole::write_console(const char* bytes, size_t count) {
    if (held_count_ + count > held_.size()) flush();
    if (count > held_.size()) {
        write_all(console_fd_, bytes, count);
        return;
    }
    std::memcpy(held_.data() + held_count_, bytes, count);
    held_count_ += count;
}

void PosixConsole::write_error(const char* bytes, size_t count) {
    flush();
    write_all(error_fd_, bytes, count);
}

namespace {

constexpr int64_t PACE_NS = 50000000;

}  // namespace

void PosixConsole::flush() {
    if (held_count_ == 0) return;
    write_all(console_fd_, held_.data(), held_count_);
    held_count_ = 0;
    flushed_ns_ = monotonic_ns();
}

void PosixConsole::flush_paced() {
    if (held_count_ == 0) return;
    if (monotonic_ns() - flushed_ns_ >= PACE_NS) flush();
}
