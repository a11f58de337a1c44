// The host's end of the line: the master of a pty pair whose slave is the agent's line (the agent
// runs as a child), a serial device, or a TCP connection (made, or accepted once), with the
// telnet protocol under it when asked. Output is queued and written in bursts, paced to N bytes/s
// and held back by a delay when asked; input is held back by the same delay. Every byte that
// crosses is logged by direction. All waits sleep in poll() on the line and the child's exit.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "host/host_line.h"
#include "net/telnet.h"

namespace bphost {

struct LineConfig {
    bool refuse_binary = false;  // telnet: keep to the NVT
    long pace_bps = 0;
    long delay_ms = 0;
    std::string wire_log;
    // What the line makes of each byte from the agent: the byte itself, another, or -1 (eaten).
    std::array<int16_t, 256> alter{};
    bool alters = false;
    // Each byte either way has one bit flipped with this chance, from the seed.
    double flip_rate = 0;
    uint64_t seed = 1;
    // The agent gets a keyboard: a pty of its own as its controlling terminal (--key-after).
    bool agent_keyboard = false;
    // A connection accepted with a small receive buffer (--stop-reading): when the host stops
    // reading, what the agent sends backs up to it within a few kilobytes.
    bool small_receive_buffer = false;
};

class Line : public HostLine {
public:
    explicit Line(const LineConfig& config);
    ~Line() override;

    // Opens a pty pair and starts the agent on it. Returns 0, or -1 with error set.
    int spawn(const std::vector<std::string>& command, bool kovline, bool keep_tty,
              const std::string& agent_output, std::string& error);
    // Opens a serial device, raw, restored at the end. Returns 0, or -1 with error set.
    int open_device(const std::string& path, std::string& error);
    // Connects to tcp:HOST:PORT or telnet:HOST:PORT. Returns 0, or -1 with error set.
    int connect(const std::string& name, std::string& error);
    // Listens on tcp:[HOST:]PORT or telnet:[HOST:]PORT (HOST 127.0.0.1 when not given; port 0
    // takes a free one), tells where on standard error, and accepts one connection by the
    // deadline. Returns 0, or -1 with error set.
    int listen(const std::string& name, int64_t deadline_ms, std::string& error);
    // A connection ends: what the host sent goes out, and the agent's end is awaited (until the
    // deadline), so that closing loses none of the host's last bytes.
    void finish(int64_t deadline_ms);

    using HostLine::send;
    void send(std::string&& bytes) override;
    // On a telnet line, bytes as they are (IAC not doubled): telnet commands of the host's own,
    // kept out of the wire log, which shows the data. On any other line the same as send().
    void send_command(const std::string& bytes);
    // Writes what is queued, reading meanwhile; false when the line closed first.
    bool flush(int64_t deadline_ms) override;
    // Reads (without taking bytes) until the deadline: a host that says nothing.
    void hold(int64_t deadline_ms);
    // Writes what is queued but reads nothing until the deadline: a peer that stops reading.
    void stop_reading(int64_t deadline_ms);
    // On a telnet line: the refusals of TERMINAL-TYPE (IAC WONT 24) the agent sent, each counted
    // only when it came whole.
    [[nodiscard]] long terminal_type_refusals() const { return refusals_.count; }
    // Closes the host's end: the agent sees the line hang up.
    void hang_up();

    // After the agent is gone: its wait status. Kills it when asked.
    [[nodiscard]] bool agent_running() const { return pid_ > 0 && !exited_; }
    [[nodiscard]] bool agent_exited() const { return exited_; }
    [[nodiscard]] int agent_status() const { return status_; }
    // Waits for the agent to exit until the deadline; true when it has.
    bool wait_agent(int64_t deadline_ms);
    void kill_agent();
    void signal_agent(int sig);
    // A key typed on the agent's keyboard (LineConfig::agent_keyboard).
    void type_key(char key);
    // With a child on the pty: whether the pty's settings are those the host gave it (the
    // agent must put back what it changed). -1 when there is no pty to ask.
    [[nodiscard]] int line_settings_kept() const;

    [[nodiscard]] bool closed() const override { return closed_; }
    // Bytes from the agent that the line altered or ate (LineConfig::alter).
    [[nodiscard]] long bytes_altered() const { return bytes_altered_; }
    [[nodiscard]] long bytes_eaten() const { return bytes_eaten_; }
    // Bytes given to the line to send, and taken from it; bits flipped (LineConfig::flip_rate).
    [[nodiscard]] uint64_t bytes_sent() const { return bytes_sent_; }
    [[nodiscard]] uint64_t bytes_received() const { return bytes_received_; }
    [[nodiscard]] long bits_flipped() const { return bits_flipped_; }

protected:
    // The next chunk that is due, once the one being read is used up; or what get() tells.
    int refill(int64_t deadline_ms) override;

private:
    struct Chunk {
        int64_t due_ms = 0;
        std::string bytes;
        size_t pos = 0;
        bool logged = false;  // the wire log has it already (in its form before telnet's)
    };

    // One poll() until the deadline, then reads, writes and reaps what is ready.
    void pump(int64_t deadline_ms, bool want_input);
    void read_ready();
    // Writes what is due; true when it wrote something.
    bool write_ready(int64_t now);
    [[nodiscard]] int64_t next_write_ms(int64_t now) const;
    void reap();
    void log(char tag, const char* bytes, size_t count);
    void start_network(int fd, bool telnet);
    // The bytes as the line delivers them: altered, and the eaten ones taken out.
    size_t alter(char* bytes, size_t count);
    void flip(char* bytes, size_t count);

    LineConfig config_;
    int fd_ = -1;
    int slave_fd_ = -1;
    int keyboard_fd_ = -1;  // the master of the agent's keyboard
    int sig_fd_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    bool closed_ = false;
    bool hung_up_ = false;
    std::deque<Chunk> in_;
    // The front chunk of in_ is the one get() reads; pushing more chunks leaves it where it is.
    bool reading_front_ = false;
    long bytes_altered_ = 0;
    long bytes_eaten_ = 0;
    uint64_t bytes_sent_ = 0;
    uint64_t bytes_received_ = 0;
    uint64_t flip_threshold_ = 0;  // a 64-bit draw below it flips the byte
    uint64_t flip_random_ = 0;
    long bits_flipped_ = 0;
    std::deque<Chunk> out_;
    double tokens_ = 0;
    int64_t tokens_at_ms_ = 0;
    std::FILE* wire_ = nullptr;
    bool socket_ = false;
    bool telnet_ = false;
    TelnetCodec codec_;
    bool reading_stopped_ = false;
    // IAC WONT 24 in what the agent sends, before the codec takes the commands away.
    struct RefusalCount {
        enum class At : uint8_t { data, iac, wont } at = At::data;
        long count = 0;
        void feed(const char* bytes, size_t n);
    };
    RefusalCount refusals_;
    bool device_raw_ = false;
    termios device_saved_{};
    bool given_known_ = false;
    termios given_{};  // the pty's settings as the host made them
};

}  // namespace bphost
