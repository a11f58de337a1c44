#include "term_line.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "net/net_line.h"

std::string open_term_line(TermLine& t, const std::string& name, bool relay) {
    t.name = name;
    t.relay = relay || parse_net_line(name.c_str()).kind != NetKind::None;
    // The one place a LINE becomes an open line, by the platform's own reading of its name.
    std::string why = t.line().open_line(name.c_str(), nullptr);
    if (!why.empty()) return why;
    t.line().take_raw(true);
    return {};
}

size_t read_term_line(TermLine& t, uint8_t* out, size_t room) {
    PosixLine& line = t.line();
    size_t n = 0;
    // One read, then what it brought a FIFO at a time, until the line holds none of it.
    do {
        line.arm();
        line.fill(t.receiver);
        while (n < room && t.receiver.rx_ready()) out[n++] = t.receiver.read_data();
    } while (n < room && line.holds_input());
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
