#include "shell/output.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "shell/agent.h"

namespace {

// Shows bytes already in the console's charset and copies them into the log. The log takes
// texts: a NUL from the host ends what it gets of them, as it ended the original's.
void show_and_log(Agent& a, const std::string& bytes) {
    if (bytes.empty()) return;
    a.machine.console_write(bytes.data(), bytes.size());
    log_write(a, bytes.c_str());
}

}  // namespace

void out_text(Agent& a, const char* text) {
    show_and_log(a, a.text_edge.to_console(text));
}

// A single byte is not converted: ASCII is the same in every console charset, and a byte above
// 0x7F here is a key echoed back to the terminal it came from, already in its charset.
void out_char(Agent& a, uint8_t c) {
    const char s[2] = {static_cast<char>(c), '\0'};
    a.machine.console_write(s, 1);
    log_write(a, s);
}

void out_plain(Agent& a, const char* text) {
    out_plain_local(a, a.text_edge.to_console(text).c_str());
}

void out_warning(Agent& a, const char* text) {
    out_warning_local(a, a.text_edge.to_console(text).c_str());
}

void err_char(Agent& a, uint8_t c) {
    const char s[2] = {static_cast<char>(c), '\0'};
    a.machine.error_write(s, 1);
    log_write(a, s);
}

void out_int(Agent& a, int16_t n) {
    char s[8] = {};
    std::snprintf(s, sizeof s, "%d", static_cast<int>(n));
    out_text(a, s);
}

void out_long(Agent& a, int32_t n) {
    char s[16] = {};
    std::snprintf(s, sizeof s, "%" PRId32, n);
    out_text(a, s);
}

void say(Agent& a, const char* text) {
    if (message_level(a) != 0) out_text(a, text);
}

void say_plain(Agent& a, const char* text) {
    if (message_level(a) != 0) out_plain(a, text);
}

void say_more(Agent& a, const char* text) {
    if (message_level(a) > 1) out_text(a, text);
}

void log_enable(Agent& a, int16_t on) {
    a.output.log_enabled = on;
}

void log_write(Agent& a, const char* text) {
    std::FILE* log = a.options.log_file;
    if (a.output.log_enabled == 0 || log == nullptr) return;
    char* pending = a.output.pending_line.data();
    const size_t held = std::strlen(pending);
    const size_t length = std::strlen(text);
    bool end_line = false;
    if (std::memchr(text, '\n', length) == nullptr) {
        if (held + length < PENDING_LINE_SIZE) {
            std::memcpy(pending + held, text, length + 1);
            return;
        }
        // Too long to hold: written now, ended with a line feed the console never saw.
        end_line = true;
    }
    log_stamp(a);
    std::fwrite(pending, 1, held, log);
    std::fwrite(text, 1, length, log);
    if (end_line) std::fputc('\n', log);
    // One write per line, so a run that is killed keeps its log up to the last line.
    std::fflush(log);
    pending[0] = '\0';
}

void log_stamp(Agent& a) {
    const LocalDateTime t = a.machine.local_time();
    std::fprintf(a.options.log_file, "%d-%02d-%02d %02d:%02d:%02d> ", t.year, t.month, t.day,
                 t.hours, t.minutes, t.seconds);
}

void out_host_char(Agent& a, uint8_t c) {
    const char s = static_cast<char>(c);
    show_and_log(a, a.text_edge.host_to_console(std::string_view(&s, 1)));
}

void out_host_text(Agent& a, const char* text) {
    show_and_log(a, a.text_edge.host_to_console(text));
}

void out_local_text(Agent& a, const char* text) {
    a.machine.console_write(text, std::strlen(text));
    log_write(a, text);
}

void out_plain_local(Agent& a, const char* text) {
    a.machine.console_write(text, std::strlen(text));
}

void out_warning_local(Agent& a, const char* text) {
    a.machine.error_write(text, std::strlen(text));
    log_write(a, "warning: ");
    log_write(a, text);
}

void say_local(Agent& a, const char* text) {
    if (message_level(a) != 0) out_local_text(a, text);
}
