#include "console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>

#include "platform/console_sink.h"

namespace kovhost {

namespace {

bool same_file(int a, int b) {
    struct stat x {};
    struct stat y {};
    if (a < 0 || b < 0 || fstat(a, &x) != 0 || fstat(b, &y) != 0) return false;
    if (S_ISCHR(x.st_mode) && S_ISCHR(y.st_mode)) return x.st_rdev == y.st_rdev;
    return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

Console::~Console() {
    if (own_ && out_ != nullptr) std::fclose(out_);
}

bool Console::open(const std::string& log_path, int line_in_fd, int line_out_fd) {
    edge_.configure_from_environment();
    if (!log_path.empty()) {
        out_ = std::fopen(log_path.c_str(), "a");
        if (out_ != nullptr) {
            own_ = true;
            stamp_ = true;
            return true;
        }
    }
    // Standard error on the line would put our words among the protocol's bytes.
    const bool on_line = same_file(2, line_in_fd) || same_file(2, line_out_fd);
    out_ = on_line ? nullptr : stderr;
    return log_path.empty();
}

void Console::say(const std::string& text) {
    if (out_ == nullptr) return;
    if (stamp_) {
        const time_t now = time(nullptr);
        tm lt{};
        localtime_r(&now, &lt);
        std::fprintf(out_, "%d-%02d-%02d %02d:%02d:%02d> ", lt.tm_year + 1900, lt.tm_mon + 1,
                     lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    }
    const std::string shown = edge_.to_console("kovhost: " + text + "\n");
    std::fwrite(shown.data(), 1, shown.size(), out_);
    std::fflush(out_);
}

void Console::detail(const std::string& text) {
    if (verbose_) say(text);
}

std::string Console::host_name(const std::string& cp932) {
    // The console's charset from the host's code page, as a UTF-8 text of ours would reach it;
    // a control byte the caller sent is shown, never obeyed.
    return edge_.host_to_local(visible_controls(cp932));
}

}  // namespace kovhost
