// One USART's line on a POSIX descriptor: opened at the first use of its registers (KOVLINE,
// KOVLINE1, KOVLINE2, or standard input and output for port 0), put raw and restored at close,
// read into the USART when the foreground has waited, and written from a transmit buffer in
// bursts. A host that stops reading is waited out in poll() up to a bound, then the rest is
// dropped. The two directions end separately. A line may also be a TCP connection (net_line.h),
// with or without the telnet protocol under it. Also the identity of a device, by which the
// console and the keyboard keep off the line.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/control_codes.h"
#include "net/telnet.h"
#include "platform/termios_guard.h"
#include "platform/usart8251.h"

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

[[nodiscard]] DeviceId device_of(int fd);
[[nodiscard]] DeviceId device_of_path(const char* path);
// /dev/tty is a device of its own (its st_rdev names no terminal): whether a descriptor is our
// controlling terminal is asked of the terminal itself.
[[nodiscard]] bool is_controlling_terminal(int fd);
// CLOCK_MONOTONIC in nanoseconds.
[[nodiscard]] int64_t monotonic_ns();
// Writes all of it, retrying on EINTR; a failed write ends it silently.
void write_all(int fd, const char* bytes, size_t count);

// The environment variable that names the line of a channel (0, 1, 2), and whether it is set to
// a device (not unset, empty or "-").
[[nodiscard]] const char* line_variable(int channel);
[[nodiscard]] const char* named_line(int channel);

// Refused: the line could not be opened, or is no line; it is never tried again.
enum class LineState { unopened, open, closed, refused };

// Why the file of `mode` cannot be a line (a regular file, a directory, a block device would
// take protocol bytes into data), or null for a device, a socket or a FIFO.
[[nodiscard]] const char* not_a_line(mode_t mode);

class PosixLine {
public:
    static constexpr size_t TX_BUFFER_SIZE = 8192;  // a 2048-byte block fully quoted, twice over
    static constexpr size_t RX_BUFFER_SIZE = 4096;  // what a pty's line discipline holds
    static constexpr int WRITE_STALL_LIMIT_MS = 30000;

    PosixLine() = default;
    ~PosixLine() { (void)close(); }
    PosixLine(const PosixLine&) = delete;
    PosixLine& operator=(const PosixLine&) = delete;

    // Opens the line of `channel` and learns what it is. The result is the text that tells why
    // there is no line, or empty when it opened; take_raw() then makes it raw.
    [[nodiscard]] std::string open(int channel);
    // Opens the line a name gives: a device path, tcp:HOST:PORT or telnet:HOST:PORT. variable
    // names where the name came from, for the message (nullptr: nowhere). The result as open's.
    [[nodiscard]] std::string open_line(const char* name, const char* variable);
    // Raw mode (the settings found are kept for the close), and the modem lines; rts is the
    // USART's RTS as the line finds it.
    void take_raw(bool rts);
    // What is pending goes out and drains, never discarded. False when the flush stalled.
    [[nodiscard]] bool close();

    // The USART holds no byte and wants more: what the line has now, when it is armed for a read.
    void fill(Usart8251& usart);
    // What the line has now, at most count bytes, telnet taken away: the count, 0 when nothing
    // is waiting, -1 once the input has ended. For a reader that is not a USART. full, when
    // given, tells whether the read took all it could (more may wait).
    [[nodiscard]] ssize_t read_some(uint8_t* bytes, size_t count, bool* full = nullptr);
    // A byte for the transmit buffer. False when the buffer is full now: flush() it.
    [[nodiscard]] bool store(uint8_t byte) {
        if (!writable()) return true;  // a line that takes no output swallows it
        if (telnet_) return store_telnet(byte);
        tx_[sink_.count++] = byte;
        return sink_.count < tx_.size();
    }
    // A byte for the transmit buffer, flushed when full. False when that flush stalled.
    [[nodiscard]] bool transmit(uint8_t byte) { return store(byte) || flush(); }
    // One write() for the buffer; a full kernel buffer is waited out in poll(), up to a bound
    // without progress, after which the rest is dropped. False when it stalled so.
    [[nodiscard]] bool flush();
    [[nodiscard]] bool pending_output() const { return writable() && sink_.count > 0; }
    // The transmit buffer as the board may store in it: room for all but the byte that fills
    // it, on a plain line that takes output (telnet's bytes take the codec).
    [[nodiscard]] TxSink& tx_sink() { return sink_; }
    void rts_changed(bool on);
    [[nodiscard]] bool cts_asserted();

    // A wait found the line readable: the next interrupt point reads it.
    void arm() {
        read_armed_ = true;
        seen_readable_ = true;
    }
    // A wait may take the last read for a sign that more is there: the last read filled what
    // it asked for, or some of it is still held, so the wait arms the line without a poll().
    [[nodiscard]] bool read_was_full() const { return last_read_full_ || holds_input(); }
    void arm_after_full_read() { read_armed_ = readable(); }
    [[nodiscard]] bool armed() const { return read_armed_; }
    // Bytes of the last read that the USART has not taken yet.
    [[nodiscard]] bool holds_input() const { return held_.pos < held_.count; }
    // A loop that never waits: the line is armed again when the last read is long enough ago.
    // The machine calls this now and then, not at every interrupt point.
    void check_reread();

    [[nodiscard]] LineState state() const { return state_; }
    [[nodiscard]] bool readable() const { return state_ == LineState::open && !input_ended_; }
    [[nodiscard]] bool writable() const { return state_ == LineState::open && !output_ended_; }
    [[nodiscard]] int in_fd() const { return in_fd_; }
    [[nodiscard]] const DeviceId& in_id() const { return in_id_; }
    [[nodiscard]] const DeviceId& out_id() const { return out_id_; }
    [[nodiscard]] bool controlling_terminal() const { return controlling_terminal_; }
    // For a terminal on a telnet line, before the first read: the server may echo.
    void accept_remote_echo() { codec_.accept_remote_echo(); }
    // True once, when the telnet peer has refused BINARY: the NVT rules for CR are undone.
    [[nodiscard]] bool take_binary_refused() { return telnet_ && codec_.take_binary_refused(); }
    // True once after telnet's own commands could not all go out (the peer stopped reading for
    // longer than the bound): the rest of them was dropped, as stalled data is.
    [[nodiscard]] bool take_stalled() {
        const bool stalled = stalled_;
        stalled_ = false;
        return stalled;
    }
    // True once, when the telnet peer's first subnegotiation ran past the codec's limit.
    [[nodiscard]] bool take_overlong_subnegotiation() {
        return telnet_ && codec_.take_overlong_subnegotiation();
    }
    [[nodiscard]] bool is(const DeviceId& id) const {
        return state_ == LineState::open && (in_id_ == id || out_id_ == id);
    }

private:
    [[gnu::noinline]] void read_into(Usart8251& usart);
    [[nodiscard]] std::string open_device(const char* path, const char* variable);
    [[nodiscard]] std::string open_net(const char* name, const char* variable);
    void opened();
    [[gnu::noinline]] bool store_telnet(uint8_t byte);
    void send_commands(const std::string& commands);
    [[nodiscard]] int nonblocking_read_fd() const;
    void note_read(bool full);
    void refresh_cts();
    void refresh_sink() { sink_.room = writable() && !telnet_ ? tx_.size() - 1 : 0; }
    size_t take_interrupt_keys(uint8_t* bytes, size_t count);

    LineState state_ = LineState::unopened;
    int in_fd_ = -1;
    int out_fd_ = -1;
    bool owned_ = false;         // we opened it (non-blocking); else standard input and output
    bool out_reopened_ = false;  // standard output opened again, non-blocking, as out_fd
    bool controlling_terminal_ = false;  // the line is /dev/tty
    // On our controlling terminal, until the host has begun the protocol, the terminal's
    // interrupt key still ends the run: there is no keyboard, raw mode has turned its signals
    // off, and what comes before is a person typing.
    bool watch_interrupt_key_ = false;
    uint8_t interrupt_key_ = 0x03;
    ProtocolStart protocol_;
    bool socket_ = false;  // a TCP connection
    bool telnet_ = false;  // ... with the telnet protocol under the bytes
    TelnetCodec codec_;
    bool stalled_ = false;  // telnet's commands met a stalled flush
    // The two directions end separately: after the end of the input the agent's last bytes
    // (a failure packet, an acknowledgement) may still reach a host that only closed its side.
    bool input_ended_ = false;
    bool output_ended_ = false;
    bool modem_lines_ = false;
    bool cts_ = true;
    bool read_armed_ = false;     // the next interrupt point reads; true only while readable
    bool seen_readable_ = false;  // armed by a wait's poll(): the read cannot block
    bool last_read_full_ = false;
    int read_fd_ = -1;  // what the reads take: in_fd, or a non-blocking descriptor of the same tty
    int64_t last_read_ns_ = 0;
    DeviceId in_id_, out_id_;
    TermiosGuard in_guard_, out_guard_;
    // What the last read brought and the USART has not taken yet.
    struct Held {
        std::array<uint8_t, RX_BUFFER_SIZE> bytes{};
        size_t pos = 0;
        size_t count = 0;
    };
    Held held_;
    std::array<uint8_t, TX_BUFFER_SIZE> tx_{};
    TxSink sink_{tx_.data(), 0, 0};
};
