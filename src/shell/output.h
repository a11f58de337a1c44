// Console and log output, and the console sink of every layer below. Every text goes to the
// console (through the machine, in the console's charset) and, while logging is enabled, into the
// log, which is assembled line by line so that each line starts with a time stamp. The gated
// forms (ConsoleSink::say and the rest) show their text only at a message level. Our own texts
// are UTF-8 in the source; the host's text (code page 932) goes through the out_host_* forms,
// which convert it at the edge, holding a lead byte until its second byte. Local paths are
// already in the console's charset and go through the *_local forms unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console_sink.h"
#include "platform/machine.h"

struct Options;

constexpr int PENDING_LINE_SIZE = 80;

class Output final : public ConsoleSink {
public:
    // The machine's own messages come here too for as long as the output lives.
    Output(Machine& machine, const Options& options);
    ~Output() override;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    [[nodiscard]] int16_t message_level() const override;
    void out_text(const char* text) override;
    void out_char(uint8_t c) override;
    void out_plain(const char* text) override;
    void out_warning(const char* text) override;
    void out_host_text(const char* text) override;
    void out_host_char(uint8_t c) override;
    void out_local_text(const char* text) override;
    void out_plain_local(const char* text) override;
    void out_warning_local(const char* text) override;
    void log_enable(bool on) override;

    // A text for the person at kov's own terminal, when the console could not reach them
    // (Machine::tell_person); converted to the console's charset.
    void tell_person(const char* text);
    // A character on the error console, copied into the log.
    void err_char(uint8_t c);
    void log_write(const char* text);
    void log_stamp();

    bool log_enabled = false;
    std::array<char, PENDING_LINE_SIZE> pending_line{};  // at most 79 characters and a NUL
    // What was shown before the log was opened (up to EARLY_TEXT_LIMIT bytes): a run that ends
    // before then (an option it cannot read, a line it cannot open) still leaves its reason in
    // the log it was asked for. The first log_enable(true) with a log open writes it.
    static constexpr size_t EARLY_TEXT_LIMIT = 16384;
    std::string early_text;
    bool log_started = false;

private:
    // The held text and a line of the log after one time stamp.
    void log_line(std::string_view line, bool add_line_feed = false);
    // Bytes already in the console's charset, shown and copied into the log.
    void show_and_log(const char* bytes, size_t count);

    Machine& machine_;
    const Options& options_;
};
