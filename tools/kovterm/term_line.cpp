#include "term_line.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>

bool is_network_line(std::string_view spec) {
    return spec.starts_with("tcp:") || spec.starts_with("telnet:");
}

std::string open_term_line(TermLine& t, const std::string& spec, bool relay) {
    t.spec = spec;
    t.relay = relay || is_network_line(spec);
    // The one place a LINE becomes an open line: port 0 named by KOVLINE, which is also how a
    // device reaches kov. When the platform's line opens tcp:/telnet: by the LINE string
    // itself, that open function goes here.
    if (setenv(line_variable(0), spec.c_str(), 1) != 0) return "no memory for the line's name\n";
    std::string why = t.line().open(0);
    if (!why.empty()) return why;
    t.line().take_raw(true);
    return {};
}

size_t read_term_line(TermLine& t, uint8_t* out, size_t room) {
    PosixLine& line = t.line();
    line.arm();
    line.fill(t.receiver);
    size_t n = 0;
    while (n < room && t.receiver.rx_ready()) out[n++] = t.receiver.read_data();
    return n;
}

void write_term_line(TermLine& t, const uint8_t* bytes, size_t count) {
    PosixLine& line = t.line();
    for (size_t i = 0; i < count; ++i) (void)line.transmit(bytes[i]);
    (void)line.flush();
}

bool send_break(TermLine& t) {
    const int fd = t.line().in_fd();
    return isatty(fd) != 0 && tcsendbreak(fd, 0) == 0;
}
