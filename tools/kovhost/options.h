// kovhost's command line: the mode (send FILE... or receive DIR NAME...), the line (standard
// input and output, a socket handed over, a device or a network connection, telnet under any),
// and the settings of the mode. parse_options fills KovhostOptions or says what is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovhost {

enum class Mode { none, send, receive };

struct KovhostOptions {
    Mode mode = Mode::none;
    std::vector<std::string> files;  // send: the files in turn (a @LISTFILE read already)
    std::string dir;                 // receive: where the uploads go
    std::vector<std::string> names;  // receive: what the caller is asked to upload

    // The line.
    std::string line;     // a device, tcp:HOST:PORT or telnet:HOST:PORT; empty: stdio
    int socket_fd = -1;   // a connected socket handed over
    bool telnet = false;  // telnet runs under the connection

    bool long_names = false;  // send: names as they are, not as DOS 8.3 names
    bool rename = false;      // receive: a name that exists gets a number instead of a refusal
    int64_t max_bytes = 0;    // receive: the largest upload taken; 0: no bound
    long wait_s = 60;         // how long the caller may take to answer the first ENQ
    // The '+' offer (WS WR BS CM DQ TL Q1..Q8 DR UR FI), when not the host's own.
    std::vector<uint8_t> offer;
    bool offer_given = false;
    std::string log_path;  // messages go there (appended) instead of standard error
    bool verbose = false;
    bool help = false;
    bool version = false;
};

// 0, or -1 with the complaint (already in the user's language) in error.
[[nodiscard]] int parse_options(int argc, char** argv, KovhostOptions& options, std::string& error);
// A decimal number from min to max, digits only.
[[nodiscard]] bool parse_count(const std::string& text, int64_t min, int64_t max, int64_t& out);
// A catalog's text with its %s replaced by value.
[[nodiscard]] std::string with_value(const char* text, const std::string& value);
// The help text, in the user's language.
[[nodiscard]] std::string usage_text();

}  // namespace kovhost
