// kovterm's command line: kovterm [options] LINE [-- KOV-OPTIONS]. Everything after "--" is
// kov's, passed on as it stands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keys.h"

struct TermOptions {
    std::string line;                   // a device path, tcp:HOST:PORT or telnet:HOST:PORT
    std::vector<std::string> kov_args;  // after "--"
    uint8_t escape_key = DEFAULT_ESCAPE_KEY;
    bool auto_start = true;  // -n turns it off
    bool relay = false;      // -r: kov gets a pty that kovterm relays
    std::string log_path = "kovterm.log";
    bool help = false;
};

// Empty when the arguments make sense, else what is wrong with them.
[[nodiscard]] std::string parse_term_options(int argc, char** argv, TermOptions& o);
[[nodiscard]] const char* term_usage();
