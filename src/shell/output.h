// Console and log output. Every text goes to the console (through the machine, in the console's
// charset) and, while logging is enabled, into the log, which is assembled line by line so that
// each line starts with a time stamp. The gated forms show their text only at a message level.
// Our own texts are UTF-8 in the source; the host's text (code page 932) goes through the
// out_host_* forms, which convert it at the edge, holding a lead byte until its second byte.
// Local paths are already in the console's charset and go through the *_local forms unchanged.
#pragma once

#include <array>
#include <cstdint>

struct Agent;

constexpr int PENDING_LINE_SIZE = 80;

struct OutputState {
    int16_t log_enabled = 0;
    std::array<char, PENDING_LINE_SIZE> pending_line{};  // at most 79 characters and a NUL
};

void out_text(Agent& a, const char* text);
void out_char(Agent& a, uint8_t c);
void out_plain(Agent& a, const char* text);
void out_warning(Agent& a, const char* text);
void err_char(Agent& a, uint8_t c);
void out_int(Agent& a, int16_t n);
void out_long(Agent& a, int32_t n);
void say(Agent& a, const char* text);
void say_plain(Agent& a, const char* text);
void say_more(Agent& a, const char* text);
void log_enable(Agent& a, int16_t on);
void log_write(Agent& a, const char* text);
void log_stamp(Agent& a);

// The host's text (code page 932): the terminal state's bytes and the text echo. The text edge
// holds a trailing lead byte until the next piece brings its second byte.
void out_host_char(Agent& a, uint8_t c);
void out_host_text(Agent& a, const char* text);

// Text already in the console's charset (local paths): as their counterparts, not converted.
void out_local_text(Agent& a, const char* text);
void out_plain_local(Agent& a, const char* text);
void out_warning_local(Agent& a, const char* text);
void say_local(Agent& a, const char* text);
