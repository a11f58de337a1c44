/*
 * Sends the host's text, kov's output and kovterm's own lines through show(), so that the log and
 * the line-start flag keep step with the screen.
 */
#include "screen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

Screen::Screen(const std::array<PosixLine, PosixConsole::LINE_COUNT>& lines) {
    edge_.configure_from_environment();
    console_.choose(lines);
}

void Screen::show_host(std::string_view cp932) {
    show(edge_.host_to_console(cp932));
}

void Screen::show_console(std::string_view bytes) {
    show(bytes);
}

void Screen::say(std::string_view utf8) {
    // at_line_start_ begins false, so a first message also gets the leading CR LF; two messages in
    // a row have no blank line between them.
    show((at_line_start_ ? "" : "\r\n") + edge_.to_console(utf8) + "\r\n");
}

void Screen::show(std::string_view bytes) {
    if (bytes.empty()) return;
    at_line_start_ = bytes.back() == '\n';
    console_.write_console(bytes.data(), bytes.size());
    console_.flush();  // a terminal shows what comes as it comes
    if (log_fd_ >= 0) write_all(log_fd_, bytes.data(), bytes.size());
}

bool Screen::log_on(const std::string& path, std::string& why) {
    if (log_fd_ >= 0) return true;
    log_fd_ = retry_eintr(
        [&] { return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); });
    if (log_fd_ < 0) why = std::strerror(errno);
    return log_fd_ >= 0;
}

void Screen::log_off() {
    if (log_fd_ >= 0) close(log_fd_);
    // logging() reads -1 as off, and it keeps the destructor from closing the same number again.
    log_fd_ = -1;
}
