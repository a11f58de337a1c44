/*
 * Carries the protocol's bytes over a socket, pipe, terminal or serial device without blocking in
 * a read or write. An open call picks the descriptors and puts them in order for this. Outgoing
 * bytes collect in out_ from out_pos_ on and leave through write_ready(), while read_ready()
 * gathers input in in_, which refill() swaps with chunk_ for the reader. refill() and flush() do
 * their waiting in pump(), which serves both directions, so queued output still moves while input
 * is awaited. close() undoes what the opening changed, and that has to come after the last output.
 */
#include "host/host_fd_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "net/eintr.h"
#include "net/net_line.h"
#include "platform/messages.h"
#include "platform/posix_line.h"

namespace {

constexpr size_t READ_SIZE = 65536;
constexpr int64_t CLOSE_FLUSH_MS = 5000;
// Output of 16383 queued bytes still waits for the reader's next refill; at 16384 send() tries to
// write at once.
constexpr size_t WRITE_BURST = 16384;

long speed_of(speed_t s) {
    struct Row {
        speed_t code;
        long bps;
    };
    static constexpr Row rows[] = {
        {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
        {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    for (const Row& r : rows) {
        if (r.code == s) return r.bps;
    }
    // A rate outside the table, B0 included, reads as 0, the same as a line with no speed.
    return 0;
}

// "回線 NAME " as the line's messages begin.
std::string line_named(const std::string& name) {
    return std::string(_("回線 ")) + name + " ";
}

bool is_socket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A descriptor of our own for fd, non-blocking, on the same terminal or pipe (the caller's keeps
// its flags); -1 where there is none to open.
int reopen(int fd, int mode) {
    // O_NONBLOCK belongs to the open file description, which a dup() shares with other processes.
    // Opening the path again makes a separate description, so the flag does not spread to them.
    // Sockets cannot be opened this way, which is why open_stdio() deals with them first.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return retry_eintr(
        [&] { return ::open(path.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
}

bool is_fifo(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// A pseudo-terminal's master: opened again by its path it would be a new master.
bool is_pty_master(int fd) {
    char name[128];
    // ptsname_r() gives 0 only for a master; for the slave side or an ordinary terminal it fails.
    return isatty(fd) != 0 && ptsname_r(fd, name, sizeof name) == 0;
}

}  // namespace

// A descriptor that is no terminal is accepted unchanged and bps_ stays as it was. The speed is
// read before the guard puts the line raw.
std::string FdLine::take_terminal(int fd) {
    if (isatty(fd) == 0) return {};
    termios t{};
    if (tcgetattr(fd, &t) == 0) bps_ = speed_of(cfgetospeed(&t));
    (void)guard_.take(fd, make_raw_line);
    return {};
}

// saved_flags is written only when the flag was really added here. It otherwise stays -1, which
// tells close() that there is nothing to put back.
void FdLine::make_nonblocking(int fd, int& saved_flags) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) saved_flags = flags;
}

void FdLine::opened(int in_fd, int out_fd) {
    in_fd_ = in_fd;
    out_fd_ = out_fd;
    input_ended_ = false;
    output_ended_ = false;
}

std::string FdLine::open_named(const std::string& name) {
    const NetAddress address = parse_net_line(name.c_str());
    if (address.kind != NetKind::none) {
        std::string error;
        if (address.host.empty()) {
            error = address.kind == NetKind::telnet ? _("telnet:HOST:PORT の形ではありません")
                                                    : _("tcp:HOST:PORT の形ではありません");
        }
        // A malformed address has already filled error, so no connection is tried and the shared
        // failure return below reports it.
        const int fd =
            error.empty() ? connect_net_line(address, NET_CONNECT_TIMEOUT_MS, error) : -1;
        if (fd < 0) return line_named(name) + _("に接続できません: ") + error;
        owned_ = true;
        socket_ = true;
        // The descriptors must be set before use_telnet(), which writes its requests straight
        // away.
        opened(fd, fd);
        if (address.kind == NetKind::telnet) use_telnet();
        return {};
    }
    const std::string refused = line_named(name) + _("を開けません: ");
    struct stat st {};
    // The kind of file is checked before the open, because opening a device can itself have
    // effects. A failed stat() is not reported here: the open below then fails with its own errno.
    const char* why = stat(name.c_str(), &st) == 0 ? not_a_line(st.st_mode) : nullptr;
    if (why != nullptr) return refused + why;
    // With O_NONBLOCK the open of a serial device does not wait for carrier, and O_NOCTTY keeps
    // the device from becoming the controlling terminal.
    const int fd = retry_eintr(
        [&] { return ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) return refused + std::strerror(errno);
    // Checked again on the descriptor, since the name may have come to mean another file between
    // stat() and open().
    why = fstat(fd, &st) == 0 ? not_a_line(st.st_mode) : std::strerror(errno);
    if (why != nullptr) {
        ::close(fd);
        return refused + why;
    }
    owned_ = true;
    socket_ = S_ISSOCK(st.st_mode);
    opened(fd, fd);
    return take_terminal(fd);
}

// The descriptor stays the caller's: owned_ is left false, so close() neither shuts it down nor
// closes it. Its flags need no change, as each send and receive passes MSG_DONTWAIT.
std::string FdLine::open_socket(int fd) {
    if (fcntl(fd, F_GETFD) < 0 || !is_socket(fd))
        return std::string(_("ソケット ")) + std::to_string(fd) + _(" は使えません: ") +
               (fcntl(fd, F_GETFD) < 0 ? std::strerror(EBADF) : _("ソケットではありません"));
    socket_ = true;
    opened(fd, fd);
    return {};
}

std::string FdLine::open_stdio() {
    if (is_socket(0)) {
        socket_ = true;
        // One socket_ flag serves both directions, so the output must be a socket too. When
        // descriptor 1 is something else, such as a log file, the answers go back on descriptor 0.
        opened(0, is_socket(1) ? 1 : 0);
        return {};
    }
    int in = 0;
    int out = 1;
    if (isatty(0) != 0 && !is_pty_master(0)) {
        // One descriptor of our own for the terminal, both ways when the output is it too.
        const int r = reopen(0, O_RDWR);
        if (r >= 0) {
            in = r;
            in_reopened_ = true;
        }
        struct stat a {};
        struct stat b {};
        // st_rdev names the device itself, so two descriptors on the same terminal match even when
        // they were opened separately.
        const bool same =
            fstat(0, &a) == 0 && fstat(1, &b) == 0 && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
        // out_reopened_ stays false here, so the shared descriptor is closed once, as the input.
        if (same && in_reopened_) out = in;
    } else if (is_fifo(0)) {
        const int r = reopen(0, O_RDONLY);
        if (r >= 0) {
            in = r;
            in_reopened_ = true;
        }
    }
    if (out == 1 && (is_fifo(1) || (isatty(1) != 0 && !is_pty_master(1)))) {
        // A FIFO that nobody reads refuses a non-blocking open for writing; descriptor 1 is then
        // kept and made non-blocking below.
        const int w = reopen(1, O_WRONLY);
        if (w >= 0) {
            out = w;
            out_reopened_ = true;
        }
    }
    (void)take_terminal(in);
    // What could not be opened again (a pseudo-terminal's master) is made non-blocking for the
    // run and put back at the end.
    if (!in_reopened_) make_nonblocking(in, in_flags_);
    // If 0 and 1 share one open description, the call for the input has already set the flag for
    // both. This call then finds it set and saves nothing, and restoring in_flags_ puts both back.
    if (!out_reopened_ && out != in) make_nonblocking(out, out_flags_);
    opened(in, out);
    return {};
}

// Needs an open line: without a descriptor the write fails, the requests are dropped and the
// output counts as ended.
void FdLine::use_telnet() {
    telnet_ = true;
    std::string requests;
    codec_.start(requests);
    out_ += requests;
    write_ready();
}

void FdLine::send(std::string&& bytes) {
    if (output_ended_ || out_fd_ < 0 || bytes.empty()) return;
    // Counts the caller's bytes before the telnet encoding, so it can differ from what goes on the
    // wire.
    bytes_sent_ += bytes.size();
    if (telnet_) {
        out_ += codec_.encode(bytes);
    } else if (out_.empty()) {
        out_ = std::move(bytes);
        out_pos_ = 0;
    } else {
        out_ += bytes;
    }
    // Written when the reader has read all it has and waits (refill), or once a burst is this
    // long: what the host answers to a run of the agent's packets goes out in one write.
    if (out_.size() - out_pos_ >= WRITE_BURST) write_ready();
}

// Writes until the queue is empty or the line takes no more. A partial write only moves out_pos_:
// after 1000 of 3000 bytes, the next attempt starts at offset 1000. On EAGAIN the rest stays
// queued for pump() to retry.
void FdLine::write_ready() {
    while (out_pos_ < out_.size() && !output_ended_) {
        const char* p = out_.data() + out_pos_;
        const size_t n = out_.size() - out_pos_;
        const ssize_t w =
            socket_
                ? retry_eintr([&] { return ::send(out_fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL); })
                : retry_eintr([&] { return ::write(out_fd_, p, n); });
        if (w > 0) {
            out_pos_ += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        output_ended_ = true;  // EPIPE, EIO: the other end is gone
    }
    // Reached when all is written or the output has ended; in the second case the unsent rest is
    // dropped. Either way an empty out_ goes with out_pos_ 0, which send() relies on when it
    // appends.
    out_.clear();
    out_pos_ = 0;
}

void FdLine::make_room(size_t more) {
    if (in_.capacity - in_.count >= more) return;
    // Doubling keeps the copies few: with 60000 bytes held in 65536 and 65536 more wanted, the new
    // capacity is 131072, not 125536. The first call, with nothing allocated, gets exactly what
    // was asked.
    const size_t capacity = std::max(in_.count + more, 2 * in_.capacity);
    auto bytes = std::make_unique<uint8_t[]>(capacity);
    if (in_.count > 0) std::memcpy(bytes.get(), in_.bytes.get(), in_.count);
    in_.bytes = std::move(bytes);
    in_.capacity = capacity;
}

void FdLine::read_ready() {
    for (;;) {
        // Tested before each read, because the telnet answers queued below can fill the backlog
        // while this loop runs.
        if (backed_up()) return;
        make_room(READ_SIZE);
        // Taken after make_room(), which may have moved the buffer.
        uint8_t* at = in_.bytes.get() + in_.count;
        const ssize_t got =
            socket_ ? retry_eintr([&] { return ::recv(in_fd_, at, READ_SIZE, MSG_DONTWAIT); })
                    : retry_eintr([&] { return ::read(in_fd_, at, READ_SIZE); });
        if (got > 0) {
            size_t n = static_cast<size_t>(got);
            if (telnet_) {
                std::string answers;
                // Decoded in place; n becomes the count of data bytes left, and only those are
                // added to in_.
                n = codec_.decode(at, n, answers);
                if (!answers.empty()) {
                    out_ += answers;
                    write_ready();
                }
            }
            in_.count += n;
            // The raw count decides, not the decoded one: a full read may have left more behind,
            // while a short one means the line is empty for now.
            if (static_cast<size_t>(got) < READ_SIZE) return;
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        input_ended_ = true;  // end of file, a hang-up (EIO on a pty), an error
        return;
    }
}

bool FdLine::pump(int64_t deadline_ms, bool want_input) {
    const bool want_output = out_pos_ < out_.size() && !output_ended_;
    const bool reading = want_input && !input_ended_ && in_fd_ >= 0 && !backed_up();
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    if (reading) fds[count++] = {in_fd_, POLLIN, 0};
    if (want_output) {
        // One descriptor for both directions gets a single entry with both events.
        if (count == 1 && out_fd_ == in_fd_) {
            fds[0].events |= POLLOUT;
        } else {
            fds[count++] = {out_fd_, POLLOUT, 0};
        }
    }
    const int64_t left = std::max<int64_t>(0, deadline_ms - now_ms());
    // With nothing to watch it returns at once instead of sleeping, so the callers' loops must
    // check for themselves whether to go on.
    if (count == 0) return false;
    // The wait is capped at 1000000 ms to fit poll()'s int. A longer deadline is met by the
    // callers' loops, which compare the clock again.
    const int r = ::poll(fds.data(), count, static_cast<int>(std::min<int64_t>(left, 1000000)));
    // A signal counts as progress, so that refill() goes round and looks at the stop flag.
    if (r < 0) return errno == EINTR;
    if (r == 0) return false;
    for (nfds_t i = 0; i < count; ++i) {
        // A hang-up or error also leads to a read, which takes any last bytes and then finds the
        // end.
        if (fds[i].fd == in_fd_ && reading && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            read_ready();
        if (fds[i].fd == out_fd_ && want_output && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)))
            write_ready();
    }
    return true;
}

// Returns the first byte and leaves the rest as the chunk, or gives LINE_CLOSED or LINE_TIMEOUT.
// The previous chunk must be used up by then, for its buffer becomes the one that is read into
// next.
int FdLine::refill(int64_t deadline_ms) {
    bool read_tried = false;
    for (;;) {
        // Comes before the test for the end, so bytes already read are still delivered after a
        // hang-up or a stop.
        if (in_.count > 0) {
            std::swap(chunk_, in_);
            // The buffer swapped in still carries the old chunk's count.
            in_.count = 0;
            const uint8_t* b = chunk_.bytes.get();
            set_chunk(b + 1, b + chunk_.count);
            return b[0];
        }
        if (input_ended_ || stopped()) return LINE_CLOSED;
        // What waits to go out goes first; then a read that may find bytes already there, and
        // only then a wait in poll().
        write_ready();
        // Tried once per call, even past the deadline, so bytes that have already arrived win over
        // a timeout.
        if (!read_tried) {
            read_tried = true;
            read_ready();
            continue;
        }
        if (!pump(deadline_ms, true) && now_ms() >= deadline_ms) return LINE_TIMEOUT;
    }
}

bool FdLine::flush(int64_t deadline_ms) {
    // Input is still taken during the flush, up to 1 MiB held, since a peer stuck in its own write
    // may not read ours until then.
    while (out_pos_ < out_.size() && !output_ended_ && now_ms() < deadline_ms)
        (void)pump(deadline_ms, in_.count < (1u << 20));
    return out_pos_ >= out_.size() && !output_ended_;
}

void FdLine::close() {
    // Makes a second call do nothing, as when the destructor follows an explicit close.
    if (in_fd_ < 0 && out_fd_ < 0) return;
    (void)flush(now_ms() + CLOSE_FLUSH_MS);
    // What the kernel holds goes out too, never discarded: a bounded wait, for a line that
    // holds CTS off would hold tcdrain for ever.
    if (isatty(out_fd_) != 0 && !output_ended_) {
        // At most 100 waits of 20 ms, about 2 s, on top of the flush.
        for (int i = 0; i < 100; ++i) {
            int queued = 0;
            if (ioctl(out_fd_, TIOCOUTQ, &queued) != 0 || queued == 0) break;
            ::poll(nullptr, 0, 20);
        }
    }
    // The terminal settings go back while the descriptor is still open, and after the drain, so
    // the last bytes leave in raw mode.
    guard_.release();
    if (owned_ && socket_ && in_fd_ >= 0) {
        // What the peer sent and nobody read is taken first, or the close resets the connection.
        std::array<uint8_t, 4096> sink{};
        // Bounded at 64 reads of 4096 bytes, 262144 in all, so a peer that keeps sending cannot
        // hold the close.
        for (int reads = 0; reads < 64; ++reads) {
            if (retry_eintr(
                    [&] { return ::recv(in_fd_, sink.data(), sink.size(), MSG_DONTWAIT); }) <= 0)
                break;
        }
        (void)shutdown(in_fd_, SHUT_WR);
    }
    // The flags go back before the numbers are forgotten; these are the caller's descriptors,
    // which stay open.
    if (in_flags_ >= 0) (void)fcntl(in_fd_, F_SETFL, in_flags_);
    if (out_flags_ >= 0) (void)fcntl(out_fd_, F_SETFL, out_flags_);
    in_flags_ = out_flags_ = -1;
    if (owned_ && in_fd_ >= 0) ::close(in_fd_);
    if (in_reopened_ && in_fd_ >= 0) ::close(in_fd_);
    // When input and output share a descriptor it is already closed above, and a second close
    // could hit an unrelated file given the same number.
    if (out_reopened_ && out_fd_ >= 0 && out_fd_ != in_fd_) ::close(out_fd_);
    in_fd_ = out_fd_ = -1;
    owned_ = in_reopened_ = out_reopened_ = false;
    // A later refill() still hands over what in_ holds and then reports LINE_CLOSED.
    input_ended_ = output_ended_ = true;
}
