// kovterm's command line: kovterm [options] LINE [-- KOV-OPTIONS]. Everything after "--" is
// kov's, passed on as it stands. The serial settings take picocom's forms (-b, -d, -y, -p, -f and
// their long names); none given leaves the device as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keys.h"

enum class Parity { none, odd, even };
enum class Flow { none, xon_xoff, hardware };

// What kovterm sets on a serial device; each unset field stays as the device has it.
struct SerialSettings {
    std::optional<uint32_t> baud;
    std::optional<uint8_t> data_bits;  // 5 to 8
    std::optional<Parity> parity;
    std::optional<uint8_t> stop_bits;  // 1 or 2
    std::optional<Flow> flow;
    [[nodiscard]] bool any() const { return baud || data_bits || parity || stop_bits || flow; }
};

struct TermOptions {
    std::string line;                   // a device path, tcp:HOST:PORT or telnet:HOST:PORT
    std::vector<std::string> kov_args;  // after "--"
    uint8_t escape_key = DEFAULT_ESCAPE_KEY;
    bool auto_start = true;  // -n turns it off
    bool relay = false;      // -r: kov gets a pty that kovterm relays
    std::string log_path = "kovterm.log";
    SerialSettings serial;
    bool help = false;
    bool version = false;
};

// Empty when the arguments make sense, else what is wrong with them (in the user's language).
[[nodiscard]] std::string parse_term_options(int argc, char** argv, TermOptions& o);
[[nodiscard]] std::string term_usage();
