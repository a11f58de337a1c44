#include "platform/posix_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/pc98_board.h"
#include "platform/termios_guard.h"

namespace {

constexpr size_t TX_BUFFER_SIZE = 8192;  // a 2048-byte block fully quoted, twice over
constexpr size_t RX_READ_SIZE = 512;
constexpr int WRITE_STALL_LIMIT_MS = 30000;
// The line is read when the foreground has waited (idle() found it readable), after RTS comes
// back, and after a burst went out: then the ring has room for a whole read, so a host faster
// than the agent fills the kernel's buffer, never the ring. A read every interrupt point would
// also be a syscall per byte sent. As a fallback for a loop that never waits, a line is also
// read again this long after the last read. The clock is looked at only every so many interrupt
// points: there are several per byte, and a clock read costs more than the rest of one.
constexpr int64_t REREAD_AFTER_NS = 100000000;
constexpr uint32_t REREAD_CHECK_POINTS = 4096;

constexpr std::array<const char*, Pc98Board::USART_COUNT> LINE_VARIABLES = {"KOVLINE", "KOVLINE1",
                                                                            "KOVLINE2"};

int64_t monotonic_ns() {
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A device's identity: the device number for a character device (two opens of one tty), else
// the inode.
struct DeviceId {
    bool valid = false;
    bool chr = false;
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t rdev = 0;
    bool operator==(const DeviceId& o) const {
        if (!valid || !o.valid || chr != o.chr) return false;
        return chr ? rdev == o.rdev : (dev == o.dev && ino == o.ino);
    }
};

DeviceId device_of(int fd) {
    DeviceId id;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return id;
    id.valid = true;
    id.chr = S_ISCHR(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.rdev = st.st_rdev;
    return id;
}

void write_all(int fd, const char* bytes, size_t count) {
    while (fd >= 0 && count > 0) {
        const ssize_t n = retry_eintr([&] { return write(fd, bytes, count); });
        if (n <= 0) return;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
}

// /dev/tty is a device of its own (its st_rdev names no terminal): whether a descriptor is
// our controlling terminal is asked of the terminal itself.
bool is_controlling_terminal(int fd) {
    if (fd < 0 || isatty(fd) == 0) return false;
    const pid_t sid = tcgetsid(fd);
    return sid != -1 && sid == getsid(0);
}

DeviceId device_of_path(const char* path) {
    DeviceId id;
    struct stat st {};
    if (stat(path, &st) != 0) return id;
    id.valid = true;
    id.chr = S_ISCHR(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.rdev = st.st_rdev;
    return id;
}

bool in_foreground(int fd) {
    return tcgetpgrp(fd) == getpgrp();
}

// Standard output as the line, when it is a terminal or a FIFO: a new open file description
// that is non-blocking (the parent's descriptor keeps its flags), so a host that stops reading
// costs a bounded wait, not the run. A FIFO is opened write-only: as a reader of our own pipe
// we would never see the host go (EPIPE). Where that fails, the descriptor as it is.
int reopen_output(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return fd;
    int mode = 0;
    if (S_ISCHR(st.st_mode) && isatty(fd) != 0) {
        mode = O_RDWR;
    } else if (S_ISFIFO(st.st_mode)) {
        mode = O_WRONLY;
    } else {
        return fd;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int again =
        retry_eintr([&] { return open(path.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    return again < 0 ? fd : again;
}

enum class LineState { Unopened, Open, Closed };

// What the console must keep off: a line's devices, and whether it is the controlling terminal.
struct LineDevices {
    DeviceId in_id, out_id;
    bool controlling_terminal = false;
};

// One USART's line: a descriptor pair (the same one for a device), its termios guards, the
// transmit buffer, and what is known of its modem lines.
struct Line {
    LineState state = LineState::Unopened;
    int in_fd = -1;
    int out_fd = -1;
    bool owned = false;         // we opened it (non-blocking); else standard input and output
    bool out_reopened = false;  // standard output opened again, non-blocking, as out_fd
    bool controlling_terminal = false;  // the line is /dev/tty
    // The two directions end separately: after the end of the input the agent's last bytes
    // (a failure packet, an acknowledgement) may still reach a host that only closed its side.
    bool input_ended = false;
    bool output_ended = false;
    bool modem_lines = false;
    bool cts = true;
    bool read_armed = true;
    int64_t last_read_ns = 0;
    uint32_t points_since_check = 0;  // interrupt points while not armed, since the last look
    DeviceId in_id, out_id;
    TermiosGuard in_guard, out_guard;
    std::array<uint8_t, TX_BUFFER_SIZE> tx{};
    size_t tx_count = 0;

    bool readable() const { return state == LineState::Open && !input_ended; }
    bool writable() const { return state == LineState::Open && !output_ended; }
    bool is(const DeviceId& id) const {
        return state == LineState::Open && (in_id == id || out_id == id);
    }
};

}  // namespace

struct PosixMachine::Impl : LineBackend {
    PosixSignals signals;
    std::array<Line, Pc98Board::USART_COUNT> lines{};
    Pc98Board board{*this};
    int current = -1;  // the line opened or used last: the one line_closed() speaks of

    // The keyboard is set up at its first use, never at construction: a run in the background
    // (even `kov -h`) must not touch the terminal, or it stops on SIGTTOU.
    bool keyboard_tried = false;
    int keyboard_fd = -1;
    DeviceId keyboard_id;
    uint8_t erase_key = 0x7F;  // the terminal's backspace key, DOS's 0x08
    TermiosGuard keyboard_guard;

    int console_fd = 1;
    int error_fd = 2;
    int tty_out_fd = -1;  // /dev/tty for the console when both standard streams are the line

    Impl() { choose_console(); }

    // Keys only while we are the terminal's foreground: a background read would stop us on
    // SIGTTIN, and its modes are set only from the foreground.
    bool keyboard_ready() {
        if (!keyboard_tried) {
            keyboard_tried = true;
            keyboard_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (keyboard_fd < 0) return false;
            keyboard_id = device_of(keyboard_fd);
            for (const Line& l : lines) {
                if (l.state == LineState::Open && (l.controlling_terminal || l.is(keyboard_id))) {
                    drop_keyboard();
                    return false;
                }
            }
            termios t{};
            if (tcgetattr(keyboard_fd, &t) == 0 && t.c_cc[VERASE] != _POSIX_VDISABLE) {
                erase_key = t.c_cc[VERASE];
            }
        }
        if (keyboard_fd < 0 || !in_foreground(keyboard_fd)) return false;
        if (!keyboard_guard.active() && !keyboard_guard.take(keyboard_fd, make_keyboard)) {
            drop_keyboard();
            return false;
        }
        return true;
    }

    ~Impl() override {
        for (Line& l : lines) close_line(l);
        drop_keyboard();
        if (tty_out_fd >= 0) close(tty_out_fd);
    }

    void drop_keyboard() {
        keyboard_tried = true;
        keyboard_guard.release();
        if (keyboard_fd >= 0) close(keyboard_fd);
        keyboard_fd = -1;
    }

    // At the end: what is pending goes out and drains, never discarded.
    void close_line(Line& l) {
        if (l.writable()) {
            // After a stalled flush a drain would wait for the same host that stopped reading.
            const bool stalled = !flush(l);
            if (!stalled && l.writable() && isatty(l.out_fd) != 0) {
                (void)retry_eintr([&] { return tcdrain(l.out_fd); });
            }
        }
        if (l.state == LineState::Open) l.state = LineState::Closed;
        l.tx_count = 0;
        l.out_guard.release();
        l.in_guard.release();
        if (l.owned && l.in_fd >= 0) close(l.in_fd);
        if (l.out_reopened && l.out_fd >= 0) close(l.out_fd);
        l.in_fd = l.out_fd = -1;
        l.owned = false;
        l.out_reopened = false;
    }

    void say_error(const std::string& text) { write_all(error_fd, text.data(), text.size()); }

    void open_line(int channel) {
        Line& l = lines[channel];
        if (l.state != LineState::Unopened) return;
        current = channel;
        const char* variable = LINE_VARIABLES[channel];
        const char* path = getenv(variable);
        const bool named = path != nullptr && path[0] != '\0' && std::strcmp(path, "-") != 0;
        if (!named && channel != 0) {
            l.state = LineState::Closed;
            say_error(std::string("拡張チャネル ") + std::to_string(channel) +
                      " の回線がありません（" + variable + " が設定されていません）。\n");
            return;
        }
        if (named) {
            const int fd =
                retry_eintr([&] { return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
            if (fd < 0) {
                l.state = LineState::Closed;
                say_error(std::string("回線 ") + path + "（" + variable +
                          "）を開けません: " + std::strerror(errno) + "\n");
                return;
            }
            l.in_fd = l.out_fd = fd;
            l.owned = true;
        } else {
            l.in_fd = 0;
            l.out_fd = reopen_output(1);
            l.out_reopened = l.out_fd != 1;
        }
        l.in_id = device_of(l.in_fd);
        l.out_id = device_of(l.out_fd);
        // The line's bytes are never keys: a keyboard on the same device goes, and puts its
        // settings back first so that the line saves the terminal's own.
        l.controlling_terminal =
            is_controlling_terminal(l.in_fd) || is_controlling_terminal(l.out_fd);
        if (keyboard_fd >= 0 &&
            (l.controlling_terminal || l.in_id == keyboard_id || l.out_id == keyboard_id)) {
            drop_keyboard();
        }
        l.state = LineState::Open;
        (void)l.in_guard.take(l.in_fd, make_raw_line);
        if (!(l.out_id == l.in_id)) (void)l.out_guard.take(l.out_fd, make_raw_line);
        int bits = 0;
        l.modem_lines = isatty(l.in_fd) != 0 && ioctl(l.in_fd, TIOCMGET, &bits) == 0;
        l.cts = !l.modem_lines || (bits & TIOCM_CTS) != 0;
        if (!board.usart(channel).rts()) rts_changed(channel, false);
        choose_console();
    }

    // Before any line opens, the console keeps off the default line (port 0: KOVLINE, or
    // standard input and output), which is only looked at: option complaints and help come
    // before the port is chosen. When a line opens, that line decides.
    std::array<LineDevices, Pc98Board::USART_COUNT> console_must_avoid(size_t& count,
                                                                       bool& prospective) const {
        std::array<LineDevices, Pc98Board::USART_COUNT> avoid{};
        count = 0;
        prospective = false;
        for (const Line& l : lines) {
            if (l.state == LineState::Open)
                avoid[count++] = {l.in_id, l.out_id, l.controlling_terminal};
        }
        const bool any_tried = [&] {
            for (const Line& l : lines) {
                if (l.state != LineState::Unopened) return true;
            }
            return false;
        }();
        if (any_tried) return avoid;
        prospective = true;
        const char* path = getenv(LINE_VARIABLES[0]);
        LineDevices d;
        if (path != nullptr && path[0] != '\0' && std::strcmp(path, "-") != 0) {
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

    // The console is standard output, or standard error when the line is standard output, or
    // /dev/tty when both are the line, or nothing. Errors likewise never go to the line.
    void choose_console() {
        size_t count = 0;
        bool prospective = false;
        const std::array<LineDevices, Pc98Board::USART_COUNT> avoid =
            console_must_avoid(count, prospective);
        bool tty_is_line = false;
        for (size_t i = 0; i < count; ++i)
            tty_is_line = tty_is_line || avoid[i].controlling_terminal;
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
            // Help and option complaints typed at the very terminal that would be the line:
            // no protocol runs yet, and nothing else would show them.
            if (tty_is_line && prospective) return err;
            if (tty_is_line) return -1;
            if (tty_out_fd < 0) tty_out_fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
            return tty_out_fd;
        };
        error_fd = !on_line(err) ? 2 : tty();
        if (!on_line(out)) {
            console_fd = 1;
        } else {
            console_fd = !on_line(err) ? 2 : tty();
        }
    }

    // Every call into the machine with interrupts enabled is an interrupt point. Most find
    // nothing to do (no byte in a USART, no line armed for a read) and end here.
    void enter() {
        if (!board.interrupt_flag()) return;
        if (quiet()) return;
        board.interrupt_point();
    }

    // True when an interrupt point could neither fill a USART nor raise or serve a request.
    // Counts the point for the fall-back re-read of a line that is not armed.
    bool quiet() {
        bool quiet = (board.pic().irr() & (1u << Pc98Board::IR_RS232C)) == 0;
        for (int ch = 0; ch < Pc98Board::USART_COUNT; ++ch) {
            Line& l = lines[ch];
            const Usart8251& u = board.usart(ch);
            if (u.rx_ready()) quiet = false;
            if (!l.readable()) continue;
            if (!l.read_armed && ++l.points_since_check >= REREAD_CHECK_POINTS) check_reread(l);
            if (l.read_armed && u.rts() && u.receiver_enabled()) quiet = false;
        }
        return quiet;
    }

    [[gnu::noinline]] static void check_reread(Line& l) {
        l.points_since_check = 0;
        if (monotonic_ns() - l.last_read_ns >= REREAD_AFTER_NS) l.read_armed = true;
    }

    // --- LineBackend ---------------------------------------------------------------------
    void accessed(int channel) override {
        if (lines[channel].state == LineState::Unopened) open_line(channel);
        if (lines[channel].state != LineState::Unopened) current = channel;
    }

    void fill(int channel, Usart8251& usart) override {
        Line& l = lines[channel];
        if (!l.readable() || !l.read_armed) return;
        read_line(l, usart);
    }

    [[gnu::noinline]] void read_line(Line& l, Usart8251& usart) {
        if (!l.owned) {
            // Standard input is shared with our parent: never set O_NONBLOCK on it, look first.
            pollfd p{l.in_fd, POLLIN, 0};
            if (retry_eintr([&] { return poll(&p, 1, 0); }) == 0) {
                note_read(l);
                return;
            }
        }
        std::array<uint8_t, RX_READ_SIZE> buffer{};
        const size_t want = usart.rx_room() < buffer.size() ? usart.rx_room() : buffer.size();
        const ssize_t n = retry_eintr([&] { return read(l.in_fd, buffer.data(), want); });
        note_read(l);
        if (n > 0) {
            (void)usart.receive(buffer.data(), static_cast<size_t>(n));
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of file, a hang-up (EIO on a pty), or another error: the line is gone.
        l.input_ended = true;
    }

    static void note_read(Line& l) {
        l.read_armed = false;
        l.last_read_ns = monotonic_ns();
        l.points_since_check = 0;
    }

    void transmit(int channel, uint8_t byte) override {
        Line& l = lines[channel];
        if (!l.writable()) return;
        l.tx[l.tx_count++] = byte;
        if (l.tx_count == l.tx.size()) (void)flush(l);
    }

    void rts_changed(int channel, bool on) override {
        Line& l = lines[channel];
        if (l.state != LineState::Open) return;
        if (on) l.read_armed = true;
        if (!l.modem_lines) return;
        int bits = TIOCM_RTS;
        (void)ioctl(l.in_fd, on ? TIOCMBIS : TIOCMBIC, &bits);
    }

    bool cts_asserted() override {
        // Port B is the built-in port's, whatever line is in use. Asserted CTS is believed
        // until the next burst; a CTS seen off is asked again at each look.
        Line& l = lines[0];
        if (l.state != LineState::Open || !l.modem_lines) return true;
        if (!l.cts) refresh_cts(l);
        return l.cts;
    }

    static void refresh_cts(Line& l) {
        int bits = 0;
        if (ioctl(l.in_fd, TIOCMGET, &bits) == 0) l.cts = (bits & TIOCM_CTS) != 0;
    }

    // One write() for the whole buffer; a full kernel buffer is waited out in poll(), up to a
    // bound without progress, after which the rest is dropped and said once.
    bool flush(Line& l) {
        size_t done = 0;
        int stalled_ms = 0;
        bool stalled = false;
        while (done < l.tx_count && l.writable()) {
            const ssize_t n =
                retry_eintr([&] { return write(l.out_fd, l.tx.data() + done, l.tx_count - done); });
            if (n > 0) {
                done += static_cast<size_t>(n);
                stalled_ms = 0;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (stalled_ms >= WRITE_STALL_LIMIT_MS) {
                    say_error("回線が出力を受け付けません。送れない文字は捨てます。\n");
                    stalled = true;
                    break;
                }
                pollfd p{l.out_fd, POLLOUT, 0};
                const int step_ms = 1000;
                (void)retry_eintr([&] { return poll(&p, 1, step_ms); });
                if ((p.revents & POLLOUT) == 0) stalled_ms += step_ms;
                continue;
            }
            l.output_ended = true;  // EPIPE, EIO: the other end is gone
            break;
        }
        l.tx_count = 0;
        l.read_armed = true;
        if (l.modem_lines && l.state == LineState::Open) refresh_cts(l);
        return !stalled;
    }

    void flush_all() {
        for (Line& l : lines) {
            if (l.writable() && l.tx_count > 0) (void)flush(l);
        }
    }

    bool bytes_waiting() const {
        if (!board.receive_path_open()) return false;
        for (int ch = 0; ch < Pc98Board::USART_COUNT; ++ch) {
            if (board.usart(ch).rx_ready()) return true;
        }
        return false;
    }

    void idle(bool with_keyboard) {
        flush_all();
        if (bytes_waiting()) return;
        std::array<pollfd, Pc98Board::USART_COUNT + 1> fds{};
        std::array<int, Pc98Board::USART_COUNT + 1> owner{};
        nfds_t count = 0;
        for (int ch = 0; ch < Pc98Board::USART_COUNT; ++ch) {
            const Line& l = lines[ch];
            if (!l.readable() || !board.usart(ch).rts()) continue;
            fds[count] = pollfd{l.in_fd, POLLIN, 0};
            owner[count++] = ch;
        }
        // A background process cannot read its keys: they must not end every sleep.
        if (with_keyboard && keyboard_ready()) {
            fds[count] = pollfd{keyboard_fd, POLLIN, 0};
            owner[count++] = -1;
        }
        // Until the seconds field of the clock changes: the waits count those changes.
        timespec now{};
        (void)clock_gettime(CLOCK_REALTIME, &now);
        const int timeout_ms = 1000 - static_cast<int>(now.tv_nsec / 1000000);
        (void)retry_eintr([&] { return poll(fds.data(), count, timeout_ms); });
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (owner[i] >= 0) {
                lines[owner[i]].read_armed = true;
            } else if ((fds[i].revents & POLLIN) == 0) {
                drop_keyboard();  // the terminal hung up: no more keys, and no spinning on it
            }
        }
    }

    int16_t key() {
        if (!keyboard_ready()) return -1;
        uint8_t k = 0;
        const ssize_t n = retry_eintr([&] { return read(keyboard_fd, &k, 1); });
        if (n == 1) {
            if (k == erase_key) return 0x08;
            return k == 0 ? -1 : k;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) drop_keyboard();
        return -1;
    }
};

PosixMachine::PosixMachine() : impl_(std::make_unique<Impl>()) {}
PosixMachine::~PosixMachine() = default;

uint8_t PosixMachine::port_in(uint16_t port) {
    impl_->enter();
    return impl_->board.port_in(port);
}

void PosixMachine::port_out(uint16_t port, uint8_t value) {
    impl_->enter();
    impl_->board.port_out(port, value);
}

void PosixMachine::interrupts_disable() {
    impl_->enter();
    impl_->board.set_interrupt_flag(false);
}

void PosixMachine::interrupts_enable() {
    impl_->board.set_interrupt_flag(true);
    impl_->enter();
}

InterruptVector PosixMachine::get_vector(uint8_t number) {
    impl_->enter();
    return impl_->board.get_vector(number);
}

void PosixMachine::set_vector(uint8_t number, InterruptVector vector) {
    impl_->enter();
    impl_->board.set_vector(number, vector);
}

namespace {
// The clock idle() sleeps by: time() lags it by up to a tick, and a wait would then sleep a
// second longer than it counts.
std::tm local_now() {
    timespec ts{};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    const time_t t = ts.tv_sec;
    std::tm tm{};
    (void)localtime_r(&t, &tm);
    return tm;
}
}  // namespace

DosTime PosixMachine::dos_time() {
    impl_->enter();
    const std::tm tm = local_now();
    return DosTime{static_cast<uint8_t>(tm.tm_hour), static_cast<uint8_t>(tm.tm_min),
                   static_cast<uint8_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec)};
}

int16_t PosixMachine::dos_key() {
    impl_->enter();
    return impl_->key();
}

LocalDateTime PosixMachine::local_time() {
    impl_->enter();
    const std::tm tm = local_now();
    return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour,        tm.tm_min,     tm.tm_sec > 59 ? 59 : tm.tm_sec};
}

void PosixMachine::idle() {
    impl_->enter();
    impl_->idle(true);
    impl_->enter();
}

void PosixMachine::idle_line() {
    impl_->enter();
    impl_->idle(false);
    impl_->enter();
}

void PosixMachine::console_write(const char* bytes, size_t count) {
    impl_->enter();
    write_all(impl_->console_fd, bytes, count);
}

void PosixMachine::error_write(const char* bytes, size_t count) {
    impl_->enter();
    write_all(impl_->error_fd, bytes, count);
}

bool PosixMachine::line_closed() const {
    if (impl_->current < 0) return false;
    return !impl_->lines[impl_->current].readable() &&
           !impl_->board.usart(impl_->current).rx_ready();
}

bool PosixMachine::has_keyboard() const {
    return impl_->keyboard_ready();
}
