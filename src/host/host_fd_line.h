// The host's line on POSIX descriptors, for a host that serves real callers: standard input and
// output as a BBS hands them to an external protocol, a connected socket handed over by number,
// a serial device (put raw, its speed and format left as found, everything restored at the end),
// or a TCP or telnet connection it makes. The telnet protocol may run under any of them. Reads
// and writes never block: every wait is one poll() on the line until a deadline, and what is
// queued goes out while the host waits. Nothing but the protocol's bytes goes on the line.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "host/host_line.h"
#include "net/telnet.h"
#include "platform/termios_guard.h"

class FdLine : public HostLine {
public:
    FdLine() = default;
    ~FdLine() override { close(); }

    // The line named: a device path, tcp:HOST:PORT or telnet:HOST:PORT. Empty, or why not.
    [[nodiscard]] std::string open_named(const std::string& name);
    // Standard input and output. Empty, or why not.
    [[nodiscard]] std::string open_stdio();
    // A connected socket handed over. Empty, or why not.
    [[nodiscard]] std::string open_socket(int fd);
    // The telnet protocol under the bytes, as the side that answers a caller: its requests go
    // out now. echo: the host echoes what the caller types (a caller at a terminal).
    void use_telnet(bool echo = false);
    // A signal was caught: every wait ends as if the line had closed (flush still writes).
    void stop_on(const volatile std::sig_atomic_t* flag) { stop_flag_ = flag; }
    // What is queued goes out (until the deadline) and drains; the line is put back and closed.
    void close();

    using HostLine::send;
    void send(std::string&& bytes) override;
    bool flush(int64_t deadline_ms) override;
    [[nodiscard]] bool closed() const override { return input_ended_ && in_.count == 0; }

    // The line's speed in bits per second, 0 when it has none (a socket, a pipe).
    [[nodiscard]] long bits_per_second() const { return bps_; }
    // The descriptors, for a caller that keeps its messages off the line.
    [[nodiscard]] int in_fd() const { return in_fd_; }
    [[nodiscard]] int out_fd() const { return out_fd_; }
    [[nodiscard]] uint64_t bytes_sent() const { return bytes_sent_; }
    // Nothing more is read while this much waits to go out: a telnet caller that asks and asks
    // but does not read its answers holds them in its own buffers, not in ours.
    static constexpr size_t OUTPUT_BACKLOG_MAX = 65536;
    // Bytes queued for the line and not yet written.
    [[nodiscard]] size_t queued() const { return out_.size() - out_pos_; }
    // True once, after the caller's telnet sent a subnegotiation past the limit (what followed
    // was read as data).
    [[nodiscard]] bool take_overlong_subnegotiation() {
        return telnet_ && codec_.take_overlong_subnegotiation();
    }

protected:
    int refill(int64_t deadline_ms) override;

private:
    [[nodiscard]] std::string take_terminal(int fd);
    void opened(int in_fd, int out_fd);
    void make_nonblocking(int fd, int& saved_flags);
    [[nodiscard]] bool stopped() const { return stop_flag_ != nullptr && *stop_flag_ != 0; }
    [[nodiscard]] bool backed_up() const { return queued() >= OUTPUT_BACKLOG_MAX; }
    // One poll() until the deadline: reads what came, writes what may go. False at the deadline.
    bool pump(int64_t deadline_ms, bool want_input);
    void read_ready();
    void write_ready();

    int in_fd_ = -1;
    int out_fd_ = -1;
    bool owned_ = false;        // opened here: closed here
    bool in_reopened_ = false;  // a descriptor of our own for standard input or output
    bool out_reopened_ = false;
    // The flags of a caller's descriptor made non-blocking here, put back at the close.
    int in_flags_ = -1;
    int out_flags_ = -1;
    bool socket_ = false;  // send() and recv() that never block, whatever the flags
    bool telnet_ = false;
    TelnetCodec codec_;
    TermiosGuard guard_;
    long bps_ = 0;
    bool input_ended_ = false;
    bool output_ended_ = false;
    // What was read and not yet handed to the reader, and what get() reads: two buffers that
    // change places, so that a byte is read into its place once and never copied.
    struct Buffer {
        std::unique_ptr<uint8_t[]> bytes;
        size_t count = 0;
        size_t capacity = 0;
    };
    void make_room(size_t more);
    Buffer in_;
    Buffer chunk_;
    std::string out_;  // queued for the line
    size_t out_pos_ = 0;
    uint64_t bytes_sent_ = 0;
    const volatile std::sig_atomic_t* stop_flag_ = nullptr;
};
