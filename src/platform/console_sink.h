// The console as every layer below the shell writes to it: our own texts (UTF-8), the host's
// (code page 932, converted at the edge) and local paths (already in the console's charset), for
// the console and the log, the error console, the switch that keeps prompts and the progress
// line out of the log, and the message level that the gated forms read. The shell's output
// implements it; the serial and link layers, the transfers and the posix machine write every
// message through it, so that the message level and the log see them all. Messages only: the
// bytes of the line never pass here.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// A field the host sent, for the screen: each control byte (below 0x20, and DEL) in caret form,
// ^[ for ESC, ^? for DEL, so that no name or text from the host can move the cursor or set the
// terminal's colours. No second byte of a code page 932 character is a control byte.
inline std::string visible_controls(std::string_view host_bytes) {
    std::string out;
    out.reserve(host_bytes.size());
    for (const char c : host_bytes) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x20 || b == 0x7F) {
            out.push_back('^');
            out.push_back(static_cast<char>(b == 0x7F ? '?' : b + 0x40));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

class ConsoleSink {
public:
    virtual ~ConsoleSink() = default;

    // message_bits AND 3: 0 quiet, 1 normal, 2 or 3 detailed.
    [[nodiscard]] virtual int16_t message_level() const = 0;
    // The console, and the log while it is enabled.
    virtual void out_text(const char* text) = 0;
    virtual void out_char(uint8_t c) = 0;
    // The console only.
    virtual void out_plain(const char* text) = 0;
    // The error console; the log marks it "warning: ".
    virtual void out_warning(const char* text) = 0;
    // The host's text: converted at the edge, a trailing lead byte held for the next piece.
    virtual void out_host_text(const char* text) = 0;
    virtual void out_host_char(uint8_t c) = 0;
    // A field the host sent (a name, a failure text, a TI field), unlike the terminal state's
    // text: its control bytes are shown, not obeyed (visible_controls).
    void out_host_field(const char* text) { out_host_text(visible_controls(text).c_str()); }
    // Text already in the console's charset (local paths), as their counterparts.
    virtual void out_local_text(const char* text) = 0;
    virtual void out_plain_local(const char* text) = 0;
    virtual void out_warning_local(const char* text) = 0;
    // 0 keeps what follows out of the log, 1 lets it in again.
    virtual void log_enable(bool on) = 0;

    // The gated forms: at a message level other than 0, or above 1.
    void say(const char* text) {
        if (message_level() != 0) out_text(text);
    }
    void say_plain(const char* text) {
        if (message_level() != 0) out_plain(text);
    }
    void say_more(const char* text) {
        if (message_level() > 1) out_text(text);
    }
    void say_local(const char* text) {
        if (message_level() != 0) out_local_text(text);
    }
    // Numbers in decimal through out_text.
    void out_int(int16_t n) {
        char s[8] = {};
        std::snprintf(s, sizeof s, "%d", static_cast<int>(n));
        out_text(s);
    }
    void out_long(int32_t n) {
        char s[16] = {};
        std::snprintf(s, sizeof s, "%" PRId32, n);
        out_text(s);
    }
};
