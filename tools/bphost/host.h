// The host's state machine: it opens the exchange (ENQ, SUB 'I', text, the '+' offer), then runs
// the scripted transfers from its side: it sends its packets through its own send window, answers
// NAKs with an enquiry and a resend, answers the agent's ENQs with its last acknowledgement, takes
// the agent's packets in sequence, re-acknowledges duplicates, and keeps a summary of all of it.
// A noisy line is played here too, seeded: damaged data packets both ways, bytes from the agent
// that the line alters, and a host that stops acknowledging.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

#include "codec/check.h"
#include "codec/frame_codec.h"
#include "codec/quote.h"
#include "line.h"
#include "options.h"

namespace bphost {

// Longest packet the host keeps (type letter and data); the agent's block is at most 2048.
constexpr size_t MAX_PACKET_BYTES = 8192;

// What the host's packets go with, and what raw bytes it refuses in the agent's.
struct LinkSetting {
    CheckMethod method = 0;
    QuoteTable quote;
};

// A packet from the agent whose check held.
struct Packet {
    int seq = -1;
    std::string data;  // type letter first
};

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// One upload as the host receives it.
struct UploadRun {
    std::FILE* sink = nullptr;
    int64_t resume_at = 0;  // the size that Tu asked to resume at
    int64_t prefix = 0;     // bytes of the partial file put in front of the received ones
    int64_t received = 0;
    long packets = 0;
    bool resumed = false;
};

class Host {
public:
    Host(const HostOptions& options, Line& line);
    // The whole run; the exit code.
    int run();

private:
    enum class Goal { room, all_acked, packet };
    // How an action ended.
    enum class Outcome { done, agent_failed, lost };

    bool open_exchange(bool& gave_up);
    bool run_actions(bool& gave_up);
    void report_counts();
    int start();
    int identify();
    int offer_params(const std::vector<uint8_t>& offer);
    Outcome exchange_again(const Action& a);
    Outcome run_action(const Action& a);
    Outcome download(const Action& a);
    Outcome answer_resume_request(const Action& a, int64_t size, int64_t& offset);
    [[nodiscard]] std::string file_info(const std::string& name, int64_t size, time_t mtime) const;
    Outcome send_file_data(const Action& a, std::FILE* in, int64_t offset);
    Outcome send_failure();
    void signal_if_due(long packets);
    Outcome unexpected_in_download();
    Outcome upload(const Action& a);
    [[nodiscard]] File open_upload_sink();
    // A download's source and an upload's sink are read and written in large pieces, so that
    // the host's own file adds little to what a transfer costs. One such stream at a time.
    void buffer_largely(std::FILE* f) {
        std::setvbuf(f, stream_buffer_.get(), _IOFBF, STREAM_BUFFER_SIZE);
    }
    bool resume_command(const Action& a, UploadRun& run, std::string& cmd);
    Outcome receive_upload(const Action& a, UploadRun& run);
    void send_packet_mid_upload(int seq);
    void report_file_info(const Action& a, const std::string& d);
    void compare_upload(const Action& a, UploadRun& run);
    Outcome send_simple(const std::string& payload);
    void send_endless_subnegotiation(uint32_t text_bytes);
    void send_telnet_requests(uint32_t count);
    void serve_until_exit();
    void report_line_faults();

    // Link.
    int next_event(int64_t deadline_ms, FrameEvent& ev);
    int wait_for(Goal goal);
    void handle(FrameEvent ev, bool& progress);
    void on_ack(int digit, bool& progress);
    void on_packet(const Packet& p, bool& progress);
    int send_packet(const std::string& payload, bool data);
    void transmit(int seq, bool first, bool data);
    void resend();
    void send_ack(int seq, bool primary);
    void send_raw(const std::string& bytes);
    void answer_enq();
    [[nodiscard]] int outstanding() const { return (seq_ - last_acked_ + 10) % 10; }
    Packet take_packet();
    // The next byte from the agent as the line delivers it (--alter), or LINE_TIMEOUT/CLOSED.
    // Every byte received passes here: inline.
    int get_byte(int64_t deadline_ms) {
        for (;;) {
            const int c = line_.get(deadline_ms);
            if (c < 0) return c;
            const int16_t delivered = o_.alter[static_cast<size_t>(c)];
            if (delivered == c) return c;
            if (delivered >= 0) {
                ++bytes_altered_;
                return delivered;
            }
            ++bytes_eaten_;
        }
    }

    // Noise.
    [[nodiscard]] bool noise_hits(uint64_t& state);
    [[nodiscard]] FrameDamage choose_damage(const std::string& payload);
    void refuse(int seq, const char* why);
    [[nodiscard]] bool acks_stopped() const {
        return o_.stop_acks_after >= 0 && acks_sent_ >= o_.stop_acks_after;
    }

    void report(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void detail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void set_fault(int code);
    int64_t timeout_deadline() const;

    const HostOptions& o_;
    Line& line_;
    LinkSetting link_;
    std::array<uint8_t, MAX_PACKET_BYTES> rx_bytes_{};
    FrameDecoder reader_;
    const bool line_unaltered_;  // no --alter: bytes from the line are the agent's
    static constexpr size_t STREAM_BUFFER_SIZE = 65536;
    std::unique_ptr<char[]> stream_buffer_ = std::make_unique<char[]>(STREAM_BUFFER_SIZE);
    int seq_ = 0;
    int last_acked_ = 0;
    int window_ = 0;
    size_t block_ = 512;
    std::array<std::string, 10> slots_{};
    std::deque<Packet> packets_;
    bool recovering_ = false;
    bool gap_ = false;
    bool silent_ = false;
    bool signalled_ = false;  // --signal-after has been done
    bool key_typed_ = false;  // --key-after has been done
    bool skip_next_ack_ = false;
    bool expired_ = false;
    int64_t run_deadline_ms_ = 0;
    int fault_ = 0;
    uint64_t random_ = 0;
    int upload_count_ = 0;
    // One generator per direction, so that each direction's damage depends only on its own
    // count of packets, not on how the two directions interleave.
    uint64_t tx_noise_ = 0;
    uint64_t rx_noise_ = 0;
    uint64_t damage_threshold_ = 0;  // a 32-bit draw below it damages the packet
    int last_ack_digit_ = 0;
    uint8_t last_byte_ = 0;  // the byte of the last event

    long data_sent_ = 0;
    long acks_sent_ = 0;
    long naks_sent_ = 0;
    long naks_received_ = 0;
    long enqs_sent_ = 0;
    long enqs_answered_ = 0;
    long resends_ = 0;
    long packets_received_ = 0;
    long damaged_sent_ = 0;
    long damaged_received_ = 0;
    long bytes_altered_ = 0;
    long bytes_eaten_ = 0;
    long acks_withheld_ = 0;
    long packets_ignored_ = 0;
    long telnet_requests_ = 0;
};

}  // namespace bphost
