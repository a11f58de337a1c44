#include "shell/output.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "shell/options.h"

Output::Output(Machine& machine, const Options& options) : machine_(machine), options_(options) {
    machine_.set_console_sink(this);
}

Output::~Output() {
    if (machine_.console_sink() == this) machine_.set_console_sink(nullptr);
}

int16_t Output::message_level() const {
    return static_cast<int16_t>(options_.message_bits & 3);
}

// The log takes texts: a NUL from the host ends what it gets of them, as it ended the original's.
void Output::show_and_log(const char* bytes, size_t count) {
    if (count == 0) return;
    machine_.console_write(bytes, count);
    log_write(bytes);
}

void Output::out_text(const char* text) {
    const std::string shown = machine_.text_edge().to_console(text);
    show_and_log(shown.c_str(), shown.size());
}

// A single byte is not converted: ASCII is the same in every console charset, and a byte above
// 0x7F here is a key echoed back to the terminal it came from, already in its charset.
void Output::out_char(uint8_t c) {
    const char s[2] = {static_cast<char>(c), '\0'};
    machine_.console_write(s, 1);
    log_write(s);
}

void Output::out_plain(const char* text) {
    out_plain_local(machine_.text_edge().to_console(text).c_str());
}

void Output::out_warning(const char* text) {
    out_warning_local(machine_.text_edge().to_console(text).c_str());
}

void Output::tell_person(const char* text) {
    const std::string shown = machine_.text_edge().to_console(text);
    machine_.tell_person(shown.data(), shown.size());
}

void Output::err_char(uint8_t c) {
    const char s[2] = {static_cast<char>(c), '\0'};
    machine_.error_write(s, 1);
    log_write(s);
}

void Output::log_enable(bool on) {
    log_enabled = on;
    if (on == 0 || log_started || options_.log_file == nullptr) return;
    log_started = true;
    const std::string early = std::move(early_text);
    early_text.clear();
    log_write(early.c_str());
}

void Output::log_write(const char* text) {
    std::FILE* log = options_.log_file;
    if (log == nullptr && !log_started && early_text.size() < EARLY_TEXT_LIMIT) {
        early_text += text;  // no log yet (kept out of one, a prompt's text is not held)
    }
    if (!log_enabled || log == nullptr) return;
    std::string_view rest(text);
    // Line by line: each gets its stamp at its start, however many pieces it came in.
    for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        log_line(rest.substr(0, end + 1));
        rest.remove_prefix(end + 1);
    }
    if (rest.empty()) return;
    char* pending = pending_line.data();
    const size_t held = std::strlen(pending);
    if (held + rest.size() < PENDING_LINE_SIZE) {
        std::memcpy(pending + held, rest.data(), rest.size());
        pending[held + rest.size()] = '\0';
        return;
    }
    // Too long to hold: written now, ended with a line feed the console never saw.
    log_line(rest, true);
}

void Output::log_line(std::string_view line, bool add_line_feed) {
    std::FILE* log = options_.log_file;
    char* pending = pending_line.data();
    const size_t held = std::strlen(pending);
    // A line feed alone, after nothing, only ended a line on the console (the progress line's).
    if (held == 0 && line == "\n") return;
    log_stamp();
    std::fwrite(pending, 1, held, log);
    std::fwrite(line.data(), 1, line.size(), log);
    if (add_line_feed) std::fputc('\n', log);
    // One write per line, so a run that is killed keeps its log up to the last line.
    std::fflush(log);
    pending[0] = '\0';
}

void Output::log_stamp() {
    const LocalDateTime t = machine_.local_time();
    std::fprintf(options_.log_file, "%d-%02d-%02d %02d:%02d:%02d> ", t.year, t.month, t.day,
                 t.hours, t.minutes, t.seconds);
}

void Output::out_host_char(uint8_t c) {
    const char s = static_cast<char>(c);
    const std::string shown = machine_.text_edge().host_to_console(std::string_view(&s, 1));
    show_and_log(shown.c_str(), shown.size());
}

void Output::out_host_text(const char* text) {
    const std::string shown = machine_.text_edge().host_to_console(text);
    show_and_log(shown.c_str(), shown.size());
}

void Output::out_local_text(const char* text) {
    machine_.console_write(text, std::strlen(text));
    log_write(text);
}

void Output::out_plain_local(const char* text) {
    machine_.console_write(text, std::strlen(text));
}

void Output::out_warning_local(const char* text) {
    machine_.error_write(text, std::strlen(text));
    log_write("warning: ");
    log_write(text);
}
