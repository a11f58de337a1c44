#include "term_line.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/net_line.h"
#include "platform/messages.h"

bool serial_termios(termios& t, const SerialSettings& s, std::string& why) {
    // glibc's cfsetspeed takes the speed in bits per second as well as a B constant.
    if (s.baud && cfsetspeed(&t, static_cast<speed_t>(*s.baud)) != 0) {
        why = _("速度 ") + std::to_string(*s.baud) + _(" は使えません");
        return false;
    }
    if (s.data_bits) {
        const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | sizes[*s.data_bits - 5];
    }
    if (s.parity) {
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
        if (*s.parity != Parity::none) t.c_cflag |= PARENB;
        if (*s.parity == Parity::odd) t.c_cflag |= PARODD;
    }
    if (s.stop_bits) {
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        if (*s.stop_bits == 2) t.c_cflag |= CSTOPB;
    }
    if (s.flow) {
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
        if (*s.flow == Flow::hardware) t.c_cflag |= CRTSCTS;
        if (*s.flow == Flow::xon_xoff) t.c_iflag |= IXON | IXOFF;
    }
    return true;
}

std::string open_term_line(TermLine& t, const std::string& name, bool relay) {
    t.name = name;
    t.relay = relay || parse_net_line(name.c_str()).kind != NetKind::none;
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

std::string set_serial(TermLine& t, const SerialSettings& s) {
    if (!s.any()) return {};
    const int fd = t.line().in_fd();
    termios found{};
    if (parse_net_line(t.name.c_str()).kind != NetKind::none || isatty(fd) == 0 ||
        tcgetattr(fd, &found) != 0) {
        return _("回線 ") + t.name + _(" はシリアルデバイスではないので速度などは設定できません");
    }
    termios wanted = found;
    std::string why;
    if (!serial_termios(wanted, s, why)) return why;
    if (retry_eintr([&] { return tcsetattr(fd, TCSANOW, &wanted); }) != 0) {
        return _("回線 ") + t.name + _(" に設定できません: ") + std::strerror(errno);
    }
    // tcsetattr succeeds when any of it was taken: what the device kept is asked.
    termios now{};
    if (tcgetattr(fd, &now) != 0 || cfgetospeed(&now) != cfgetospeed(&wanted) ||
        (now.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB)) !=
            (wanted.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB))) {
        return _("回線 ") + t.name + _(" は設定の一部を受け付けません");
    }
    return {};
}

bool send_break(TermLine& t) {
    const int fd = t.line().in_fd();
    return isatty(fd) != 0 && tcsendbreak(fd, 0) == 0;
}
