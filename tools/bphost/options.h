// bphost's command line: where the line is (a pty pair with the agent as a child, a serial
// device, or a network connection), what the host offers, the scripted actions in order, and the
// faults to inject. parse_options fills HostOptions or says what is wrong; usage_text is the
// reference.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host_link.h"

namespace bphost {

enum class ActionKind {
    download,            // TD: file, name
    upload,              // TU: name, expected
    upload_resume,       // Tu with a given size and check: name, size, check, expected
    upload_resume_from,  // Tu computed from a local partial file: name, file, expected
    failure,             // a failure packet: bytes (code letter first)
    abort,               // four DLE
    silence,             // stop answering
    raw,                 // bytes as they are
    packet,              // a packet of the given bytes
    hangup,              // close the line
    // On a telnet line: IAC SB 24 1 and `size` bytes of text, never ended by IAC SE.
    endless_subnegotiation,
    // On a telnet line: `size` requests the agent must refuse (IAC DO 24), each refusal counted
    // at the end.
    telnet_requests,
    stop_reading,  // `size` seconds of writing what is queued and reading nothing
    exchange,      // ENQ again: a new exchange, with `bytes` as its '+' offer (none when empty)
};

struct Action {
    ActionKind kind = ActionKind::raw;
    std::string file;
    std::string name;
    std::string expected;
    std::string bytes;
    uint32_t size = 0;
    uint32_t check = 0;
};

// Every byte as itself: the line that alters nothing.
constexpr std::array<int16_t, 256> unaltered_bytes() {
    std::array<int16_t, 256> map{};
    for (int b = 0; b < 256; ++b) map[static_cast<size_t>(b)] = static_cast<int16_t>(b);
    return map;
}

// Exit codes of bphost's own failures; otherwise it exits with the agent's code.
constexpr int EXIT_USAGE = 100;
constexpr int EXIT_SETUP = 101;
constexpr int EXIT_PROTOCOL = 102;
constexpr int EXIT_MISMATCH = 103;
constexpr int EXIT_TIME_LIMIT = 104;
constexpr int EXIT_AGENT_SIGNAL = 105;

struct HostOptions {
    // The line.
    std::vector<std::string> command;  // the agent and its arguments, after "--"
    bool kovline = false;
    bool keep_tty = false;
    std::string line_path;       // a device, tcp:HOST:PORT or telnet:HOST:PORT
    std::string listen;          // tcp:[HOST:]PORT or telnet:[HOST:]PORT: one connection accepted
    bool refuse_binary = false;  // a telnet line stays NVT
    std::string agent_output;

    // The start.
    int enq_count = 1;
    bool identify = false;
    std::vector<std::string> texts;
    bool plus = true;
    // As much ahead as the engine holds; the agent's smaller values win.
    std::vector<uint8_t> offer = {
        HOST_WINDOW_MAX, HOST_WINDOW_MAX, 16, 1, 1, 0, 0x14, 0x00, 0xD4, 0, 0, 0, 0, 0, 2, 2, 1};

    // The file information of downloads.
    char ti_type = 0;  // 0: no TI
    int32_t ti_zone_min = -540;
    bool ti_date_given = false;
    uint32_t ti_date = 0;
    uint32_t ti_seconds = 0;

    std::vector<Action> actions;
    std::string save_path;

    // Faults, counted from 1; 0 is off.
    uint64_t seed = 1;
    long corrupt_packet = 0;
    long corrupt_rx = 0;
    long drop_ack = 0;
    long drop_packet = 0;
    long duplicate = 0;
    long delay_ms = 0;
    long stall_s = 0;
    long stall_at = 1;
    long pace_bps = 0;
    long fail_after = -1;
    std::string fail_text = "AHost abort";
    // The agent gets this signal after that many data packets (sent or received); -1 is off.
    long signal_after = -1;
    int signal_number = 15;  // SIGTERM
    // The agent gets a keyboard, and this key is typed on it after that many data packets.
    long key_after = -1;
    char key = ' ';
    // A noisy line: this share (0-100 %) of the data packets in each direction is damaged,
    // every transmission drawn anew from the seed.
    double damage_percent = 0;
    // A line that flips one bit of a byte with this chance, both ways, seeded: frames, checks,
    // acknowledgements and NAKs alike.
    double flip_rate = 0;
    // What the line makes of each byte from the agent: the byte itself, another, or -1 (eaten).
    std::array<int16_t, 256> alter = unaltered_bytes();
    // After this many acknowledgements the host acknowledges nothing more: -1 is off.
    long stop_acks_after = -1;
    // In an upload, after the agent's packet number mid_upload_after (TI, Tf and data alike,
    // from 1): the host acknowledges the packet after it, which the agent has not sent, and sends
    // mid_upload_packet as its own next packet. 0 is off.
    long mid_upload_after = 0;
    std::string mid_upload_packet;
    // Once the script is over (done, or ended by a failure), these bytes every flood_ms until
    // the agent exits: 0 is off.
    long flood_ms = 0;
    std::string flood_bytes = "flood\r\n";

    // Time limits.
    long timeout_s = 10;
    long retries = 8;
    long max_s = 300;

    std::string wire_log;
    bool verbose = false;
};

// Returns 0, or -1 with the complaint in error.
[[nodiscard]] int parse_options(int argc, char** argv, HostOptions& options, std::string& error);
// Undoes \n, \r, \t, \\ and \xHH; returns -1 on a malformed escape.
[[nodiscard]] int unescape(const std::string& text, std::string& out);
const char* usage_text();

}  // namespace bphost
