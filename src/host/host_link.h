// The host's link: its packets framed through the frame codec and kept in a send window of ten
// slots until the agent acknowledges them, the agent's bytes read into events, and the answers
// the link gives on its own: acknowledgements, duplicates acknowledged again, NAK for a bad
// packet, the answer to the agent's ENQ, and the recovery of the host's own losses.
//
// A loss costs one resend round, not one per NAK. A NAK tells the host that its packets from
// some point on went astray, not which, and the answers to what it sent since are still on their
// way: the packets that followed a damaged one are refused too, and the agent refuses a packet
// it already has unless it is its latest. So the host asks first where the agent stands, as the
// agent asks the host: it sends ENQ twice and lets nothing new go out; every NAK that comes
// meanwhile answers something sent before the ENQs; the agent answers each ENQ with its latest
// packet, so two answers alike in a row say where it stands, and from the packet after it the
// rest goes once. Every wait is bounded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/check.h"
#include "codec/frame_codec.h"
#include "codec/quote.h"
#include "host/host_hooks.h"
#include "host/host_line.h"

// The longest packet kept from the agent, type letter and data (an agent's block is at most
// 2048 bytes).
constexpr size_t HOST_PACKET_MAX = 8192;
// The largest block of data the host sends: what an agent's receiver takes whatever BS says.
constexpr size_t HOST_BLOCK_MAX = 2048;
// Packets ahead of their acknowledgements: the sequence runs modulo 10, so at most nine are
// outstanding, the newest and eight before it.
constexpr int HOST_WINDOW_MAX = 8;

// Results of a wait.
constexpr int WAIT_DONE = 0;      // the goal is reached
constexpr int WAIT_PACKET = 1;    // a packet of the agent's waits to be taken
constexpr int WAIT_LOST = -1;     // the host gave up: time-outs or rounds without progress
constexpr int WAIT_CLOSED = -2;   // the line closed, or the run's time is up
constexpr int WAIT_RESTART = -3;  // the agent answered with its start reply: the exchange is lost

enum class HostGoal { room, all_acked, packet };
enum class HostFailure : uint8_t { none, sent, received };

// One packet of the host's, from its first transmission until the agent acknowledges it.
struct HostSlot {
    std::vector<uint8_t> bytes;  // type letter first; grown when needed, never shrunk
    size_t length = 0;
    bool data = false;  // a data packet of a download
};

struct HostLinkSettings {
    int64_t timeout_ms = 10000;       // silence before the host asks (ENQ) or refuses (NAK)
    long retries = 8;                 // time-outs in a row without progress, then the host gives up
    long max_rounds = 0;              // resend rounds or refusals in a row without progress; 0: any
    int64_t keep_alive_limit_ms = 0;  // how long keep-alives alone hold a wait; 0: for ever
    int64_t deadline_ms = 0;          // the end of the whole run; 0: none
};

struct HostCounts {
    long data_sent = 0;
    long packets_received = 0;
    long acks_sent = 0;  // acknowledgements of packets taken (not the repeated ones)
    long naks_sent = 0;
    long naks_received = 0;
    long enqs_sent = 0;
    long enqs_answered = 0;
    long resends = 0;
    long rounds = 0;
    long late_naks = 0;
    long verifications = 0;  // ENQs asked because an acknowledgement passed several packets
    long acks_withheld = 0;
    long packets_ignored = 0;
    long refused = 0;  // packets of the agent's refused (bad or out of sequence)
};

// A packet of the agent's, taken: a view into the reader's buffer, valid until the next read.
struct AgentPacket {
    int seq = -1;
    std::string_view data;  // type letter first
    [[nodiscard]] char type() const { return data.empty() ? '\0' : data[0]; }
};

struct HostLink {
    HostLink(HostLine& line_in, HostHooks& hooks_in);
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    HostLine& line;
    HostHooks& hooks;
    HostLinkSettings settings;

    // In force: the check method and quoting of every packet, the host's send-ahead and block.
    CheckMethod method = CheckMethod::checksum;
    QuoteTable quote;
    int window = 0;
    size_t block_bytes = 512;
    // The data blocks sent now: the agreed size on a clean line, halved while losses come often
    // (a damaged packet costs its bytes and those of the packets that followed it, and the
    // agent's patience), and back up once the line has been clean for a while.
    size_t block_now = 512;
    int trouble = 0;
    long clean_run = 0;

    // The shared sequence: the latest packet sent or taken, and the latest acknowledged.
    int seq = 0;
    int last_acked = 0;
    std::array<HostSlot, 10> slots{};

    // Losses: the host's two ENQs await two answers alike, and the first of them.
    bool recovering = false;
    int enq_digit = -1;
    // An altered acknowledgement took the host past packets that newer ones have since displaced
    // from their slots: they cannot go again, and the link gives up rather than send others.
    bool history_lost = false;
    // The ENQs ask whether an acknowledgement that passed several packets was true.
    bool verifying = false;
    long rounds_without_progress = 0;

    // The agent's packets.
    std::array<uint8_t, HOST_PACKET_MAX> rx_bytes{};
    FrameDecoder reader;
    bool pending = false;  // a packet taken and not yet handed over
    int pending_seq = -1;
    size_t pending_length = 0;
    bool gap = false;  // a packet refused: one NAK until the next one in sequence

    // The start: answers to the opening ENQs may still come until the agent has taken the
    // exchange's first packet; the digit after such an answer is no acknowledgement.
    bool start_phase = false;
    bool skip_next_ack = false;

    HostFailure failure = HostFailure::none;
    bool silent = false;   // the host says nothing more
    bool expired = false;  // the run's time is up
    int last_ack_digit = 0;
    uint8_t last_byte = 0;
    HostCounts counts;
};

[[nodiscard]] inline int next_seq(int seq) {
    return (seq + 1) % 10;
}
[[nodiscard]] inline int outstanding(const HostLink& l) {
    return (l.seq - l.last_acked + 10) % 10;
}

// A fresh exchange: sequence 0, the B checksum, quoting preset 1, 512-byte blocks, no send-ahead.
void link_reset(HostLink& l);
// The block agreed: data blocks of that size from now on.
void link_set_block(HostLink& l, size_t block_bytes);

// The slot the next packet goes in, for a caller that fills it in place (a data block read
// straight from the file); link_send_slot sends it.
[[nodiscard]] HostSlot& link_next_slot(HostLink& l, size_t room);
// Waits for room in the window, then sends the slot filled for the next number. WAIT_DONE, or
// what the wait gave instead (WAIT_PACKET: the agent's packet came first; nothing was sent).
[[nodiscard]] int link_send_slot(HostLink& l, size_t length, bool data);
[[nodiscard]] int link_send_packet(HostLink& l, std::string_view payload, bool data = false);
// Waits for a goal; every byte meanwhile is answered as the link answers it.
[[nodiscard]] int link_wait(HostLink& l, HostGoal goal);
// The packet a wait ended with (WAIT_PACKET).
[[nodiscard]] AgentPacket link_take_packet(HostLink& l);
// The acknowledgement of a packet of the agent's that the host has taken.
void link_send_ack(HostLink& l, int seq, bool primary = true);
// Bytes as they are, unless the host has gone silent.
void link_send_raw(HostLink& l, std::string_view bytes);
// A packet and its acknowledgement: WAIT_DONE, WAIT_PACKET (the agent's packet instead; taken
// with link_take_packet), or a failure of the wait.
[[nodiscard]] int link_send_and_wait(HostLink& l, std::string_view payload);
// The host's failure packet (code letter first), sent once; waits for its acknowledgement.
[[nodiscard]] int link_send_failure(HostLink& l, std::string_view code_and_text);
// The same at once, past the window and without a wait: a host that is stopping (a signal) tells
// the agent before it goes. The agent takes a failure packet whatever its number.
void link_send_failure_now(HostLink& l, std::string_view code_and_text);

// The next event of the agent's bytes; 0, LINE_TIMEOUT or LINE_CLOSED.
[[nodiscard]] int link_next_event(HostLink& l, int64_t deadline_ms, FrameEvent& ev);
// The link's answer to an event; WAIT_RESTART when the agent's start reply says the exchange is
// lost. progress is set when the exchange moved.
[[nodiscard]] int link_handle(HostLink& l, FrameEvent ev, bool& progress);
// The agent's ENQ: where the host stands.
void link_answer_enq(HostLink& l);
[[nodiscard]] int64_t link_timeout_deadline(const HostLink& l);
