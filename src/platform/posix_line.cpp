#include "platform/posix_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "net/net_line.h"
#include "platform/messages.h"
#include "platform/signal_guard.h"

namespace {

// The line is read when the foreground has waited (idle() found it readable), after RTS comes
// back, and after a burst went out: then the ring has room for what the USART holds, so a host
// faster than the agent fills the kernel's buffer, never the ring. A read every interrupt point
// would also be a syscall per byte sent. One read takes what the line has, up to the held
// buffer; the USART gets it a FIFO at a time, at those same moments. As a fallback for a loop
// that never waits, a line is also read again this long after the last read.
constexpr int64_t REREAD_AFTER_NS = 100000000;

constexpr const char* LINE_VARIABLES[] = {"KOVLINE", "KOVLINE1", "KOVLINE2"};

DeviceId id_of(const struct stat& st) {
    DeviceId id;
    id.valid = true;
    id.chr = S_ISCHR(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.rdev = st.st_rdev;
    return id;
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
        retry_eintr([&] { return ::open(path.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    return again < 0 ? fd : again;
}

// "回線 NAME（VARIABLE）" as the messages begin.
std::string line_named(const char* name, const char* variable) {
    std::string text = std::string(_("回線 ")) + name;
    if (variable != nullptr) text += std::string(_("（")) + variable + _("）");
    return variable != nullptr ? text : text + " ";
}

// Before a socket closes: what the peer sent and nobody read is taken, or the close would reset
// the connection and the peer could lose the last bytes it has not read yet.
void settle_socket(int fd) {
    std::array<uint8_t, 4096> sink{};
    // Bounded: a peer that never stops sending does not hold the close.
    for (int reads = 0; reads < 64; ++reads) {
        if (retry_eintr([&] { return read(fd, sink.data(), sink.size()); }) <= 0) break;
    }
    (void)shutdown(fd, SHUT_WR);
}

}  // namespace

int64_t monotonic_ns() {
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

DeviceId device_of(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return DeviceId{};
    return id_of(st);
}

DeviceId device_of_path(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) return DeviceId{};
    return id_of(st);
}

bool is_controlling_terminal(int fd) {
    if (fd < 0 || isatty(fd) == 0) return false;
    const pid_t sid = tcgetsid(fd);
    return sid != -1 && sid == getsid(0);
}

void write_all(int fd, const char* bytes, size_t count) {
    while (fd >= 0 && count > 0) {
        const ssize_t n = retry_eintr([&] { return write(fd, bytes, count); });
        if (n <= 0) return;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
}

const char* line_variable(int channel) {
    return LINE_VARIABLES[channel];
}

const char* not_a_line(mode_t mode) {
    if (S_ISCHR(mode) || S_ISSOCK(mode) || S_ISFIFO(mode)) return nullptr;
    return _("回線（デバイス・ソケット・FIFO）ではありません");
}

const char* named_line(int channel) {
    const char* path = getenv(LINE_VARIABLES[channel]);
    const bool named = path != nullptr && path[0] != '\0' && std::strcmp(path, "-") != 0;
    return named ? path : nullptr;
}

std::string PosixLine::open(int channel) {
    const char* variable = LINE_VARIABLES[channel];
    const char* path = named_line(channel);
    if (path == nullptr && channel != 0) {
        state_ = LineState::refused;
        return std::string(_("拡張チャネル ")) + std::to_string(channel) +
               _(" の回線がありません（") + variable + _(" が設定されていません）。\n");
    }
    if (path != nullptr) return open_line(path, variable);
    in_fd_ = 0;
    out_fd_ = reopen_output(1);
    out_reopened_ = out_fd_ != 1;
    opened();
    return {};
}

std::string PosixLine::open_line(const char* name, const char* variable) {
    const bool net = parse_net_line(name).kind != NetKind::none;
    const std::string why = net ? open_net(name, variable) : open_device(name, variable);
    if (!why.empty()) {
        state_ = LineState::refused;
        return why;
    }
    owned_ = true;
    opened();
    if (telnet_) {
        std::string requests;
        codec_.start(requests);
        send_commands(requests);
    }
    return {};
}

std::string PosixLine::open_device(const char* path, const char* variable) {
    const std::string refused = line_named(path, variable) + _("を開けません: ");
    // Looked at before the open too: a regular file opens read-write as well as a device.
    struct stat st {};
    const char* why = stat(path, &st) == 0 ? not_a_line(st.st_mode) : nullptr;
    const int fd = why != nullptr ? -1 : retry_eintr([&] {
        return ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    });
    if (fd < 0) return refused + (why != nullptr ? why : std::strerror(errno)) + "\n";
    // What was opened may not be what was looked at.
    why = fstat(fd, &st) == 0 ? not_a_line(st.st_mode) : std::strerror(errno);
    if (why != nullptr) {
        ::close(fd);
        return refused + why + "\n";
    }
    in_fd_ = out_fd_ = fd;
    return {};
}

std::string PosixLine::open_net(const char* name, const char* variable) {
    const NetAddress address = parse_net_line(name);
    std::string error;
    if (address.host.empty()) {
        error = address.kind == NetKind::telnet ? _("telnet:HOST:PORT の形ではありません")
                                                : _("tcp:HOST:PORT の形ではありません");
    }
    const int fd = error.empty() ? connect_net_line(address, NET_CONNECT_TIMEOUT_MS, error) : -1;
    if (fd < 0) return line_named(name, variable) + _("に接続できません: ") + error + "\n";
    in_fd_ = out_fd_ = fd;
    socket_ = true;
    telnet_ = address.kind == NetKind::telnet;
    return {};
}

void PosixLine::opened() {
    in_id_ = device_of(in_fd_);
    out_id_ = device_of(out_fd_);
    controlling_terminal_ = is_controlling_terminal(in_fd_) || is_controlling_terminal(out_fd_);
    state_ = LineState::open;
    refresh_sink();
}

void PosixLine::take_raw(bool rts) {
    termios found{};
    // A key that is a byte of the protocol itself is the host's.
    watch_interrupt_key_ = controlling_terminal_ && tcgetattr(in_fd_, &found) == 0 &&
                           (found.c_lflag & ISIG) != 0 && found.c_cc[VINTR] != _POSIX_VDISABLE &&
                           !ProtocolStart{}.feed(found.c_cc[VINTR]) && found.c_cc[VINTR] != SUB;
    if (watch_interrupt_key_) interrupt_key_ = found.c_cc[VINTR];
    (void)in_guard_.take(in_fd_, make_raw_line);
    if (!(out_id_ == in_id_)) (void)out_guard_.take(out_fd_, make_raw_line);
    int bits = 0;
    modem_lines_ = isatty(in_fd_) != 0 && ioctl(in_fd_, TIOCMGET, &bits) == 0;
    cts_ = !modem_lines_ || (bits & TIOCM_CTS) != 0;
    read_armed_ = true;  // the first read comes at the first interrupt point
    if (!rts) rts_changed(false);
}

bool PosixLine::close() {
    bool stalled = false;
    if (writable()) {
        // After a stalled flush a drain would wait for the same host that stopped reading.
        stalled = !flush();
        if (!stalled && writable() && isatty(out_fd_) != 0) {
            (void)retry_eintr([&] { return tcdrain(out_fd_); });
        }
    }
    if (state_ == LineState::open) state_ = LineState::closed;
    sink_.count = 0;
    held_.pos = held_.count = 0;
    out_guard_.release();
    in_guard_.release();
    if (socket_ && in_fd_ >= 0) settle_socket(in_fd_);
    if (owned_ && in_fd_ >= 0) ::close(in_fd_);
    if (out_reopened_ && out_fd_ >= 0) ::close(out_fd_);
    in_fd_ = out_fd_ = read_fd_ = -1;
    read_armed_ = false;
    owned_ = false;
    out_reopened_ = false;
    socket_ = telnet_ = false;
    refresh_sink();
    return !stalled;
}

void PosixLine::check_reread() {
    if (!readable() || read_armed_) return;
    if (monotonic_ns() - last_read_ns_ >= REREAD_AFTER_NS) read_armed_ = true;
}

void PosixLine::fill(Usart8251& usart) {
    if (!readable() || !read_armed_) return;
    read_into(usart);
}

int PosixLine::nonblocking_read_fd() const {
    if (owned_) return in_fd_;
    // Standard input is shared with our parent: never set O_NONBLOCK on it. When it is the
    // terminal that standard output is too, the non-blocking descriptor opened for the output
    // reads the same input.
    if (out_reopened_ && in_id_.chr && in_id_ == out_id_) return out_fd_;
    return -1;
}

void PosixLine::read_into(Usart8251& usart) {
    if (held_.pos == held_.count) {
        bool full = false;
        const ssize_t n = read_some(held_.bytes.data(), held_.bytes.size(), &full);
        note_read(full);
        if (n <= 0) return;
        held_.count = static_cast<size_t>(n);
        held_.pos = 0;
        if (watch_interrupt_key_)
            held_.count = take_interrupt_keys(held_.bytes.data(), held_.count);
        if (held_.count == 0) return;
    } else {
        read_armed_ = false;  // as after a read: the next part at the next arming
    }
    const size_t rest = held_.count - held_.pos;
    held_.pos += usart.receive(held_.bytes.data() + held_.pos, rest);
}

ssize_t PosixLine::read_some(uint8_t* bytes, size_t count, bool* full) {
    if (!readable()) return -1;
    if (read_fd_ < 0) read_fd_ = nonblocking_read_fd();
    const int fd = read_fd_ >= 0 ? read_fd_ : in_fd_;
    if (read_fd_ < 0 && !seen_readable_) {
        // A blocking descriptor that no wait found readable: look first.
        pollfd p{fd, POLLIN, 0};
        if (retry_eintr([&] { return poll(&p, 1, 0); }) == 0) return 0;
    }
    const ssize_t n = retry_eintr([&] { return read(fd, bytes, count); });
    if (full != nullptr) *full = n > 0 && static_cast<size_t>(n) == count;
    if (n > 0) {
        if (!telnet_) return n;
        std::string answers;
        const size_t kept = codec_.decode(bytes, static_cast<size_t>(n), answers);
        send_commands(answers);
        return static_cast<ssize_t>(kept);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // End of file, a hang-up (EIO on a pty), or another error: the line is gone.
    input_ended_ = true;
    return -1;
}

// The interrupt keys before the host has begun the protocol end the run as SIGINT would (a
// second one at once); they are not the host's, and leave the bytes. The count that stays.
size_t PosixLine::take_interrupt_keys(uint8_t* bytes, size_t count) {
    size_t kept = 0;
    size_t i = 0;
    for (; i < count && !protocol_.started; ++i) {
        const uint8_t c = bytes[i];
        if (c == interrupt_key_) {
            SignalGuard::note(SIGINT);
            continue;
        }
        (void)protocol_.feed(c);
        bytes[kept++] = c;
    }
    if (protocol_.started) watch_interrupt_key_ = false;
    for (; i < count; ++i) bytes[kept++] = bytes[i];
    return kept;
}

void PosixLine::note_read(bool full) {
    read_armed_ = false;
    seen_readable_ = false;
    last_read_full_ = full;
    last_read_ns_ = monotonic_ns();
}

// Telnet: a byte may take two (IAC IAC, CR NUL), so the buffer counts as full one byte early and
// both always fit.
bool PosixLine::store_telnet(uint8_t byte) {
    std::array<uint8_t, 2> form{};
    const size_t n = codec_.encode(byte, form.data());
    for (size_t i = 0; i < n; ++i) tx_[sink_.count++] = form[i];
    return sink_.count + 1 < tx_.size();
}

// Telnet's own commands (each IAC, a verb, an option) go the data's way: into the transmit buffer
// whole, never cut by a full buffer, and out at once as a packet goes, waiting for a peer that
// does not read as the data waits.
void PosixLine::send_commands(const std::string& commands) {
    if (commands.empty() || !writable()) return;
    constexpr size_t COMMAND_BYTES = 3;
    for (size_t at = 0; at < commands.size(); at += COMMAND_BYTES) {
        const size_t n = std::min(COMMAND_BYTES, commands.size() - at);
        if (sink_.count + n + 1 > tx_.size() && !flush()) stalled_ = true;
        std::memcpy(tx_.data() + sink_.count, commands.data() + at, n);
        sink_.count += n;
    }
    if (!flush()) stalled_ = true;
}

void PosixLine::rts_changed(bool on) {
    if (state_ != LineState::open) return;
    if (on) read_armed_ = readable();
    if (!modem_lines_) return;
    int bits = TIOCM_RTS;
    (void)ioctl(in_fd_, on ? TIOCMBIS : TIOCMBIC, &bits);
}

bool PosixLine::cts_asserted() {
    // Asserted CTS is believed until the next burst; a CTS seen off is asked again at each look.
    if (state_ != LineState::open || !modem_lines_) return true;
    if (!cts_) refresh_cts();
    return cts_;
}

void PosixLine::refresh_cts() {
    int bits = 0;
    if (ioctl(in_fd_, TIOCMGET, &bits) == 0) cts_ = (bits & TIOCM_CTS) != 0;
}

bool PosixLine::flush() {
    size_t done = 0;
    int stalled_ms = 0;
    bool stalled = false;
    while (done < sink_.count && writable()) {
        const ssize_t n =
            retry_eintr([&] { return write(out_fd_, tx_.data() + done, sink_.count - done); });
        if (n > 0) {
            done += static_cast<size_t>(n);
            stalled_ms = 0;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stalled_ms >= WRITE_STALL_LIMIT_MS) {
                stalled = true;
                break;
            }
            pollfd p{out_fd_, POLLOUT, 0};
            const int step_ms = 1000;
            (void)retry_eintr([&] { return poll(&p, 1, step_ms); });
            if ((p.revents & POLLOUT) == 0) stalled_ms += step_ms;
            continue;
        }
        output_ended_ = true;  // EPIPE, EIO: the other end is gone
        break;
    }
    sink_.count = 0;
    refresh_sink();
    read_armed_ = readable();
    if (modem_lines_ && state_ == LineState::open) refresh_cts();
    return !stalled;
}
