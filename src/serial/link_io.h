// The byte layer above rsraw: reads with a time limit in whole seconds of the DOS clock, the
// operator's abort key, the host's four-DLE abort, and unquoted output. It also holds the DOS
// clock and key services. The quoted half (DLE pairs by the quoting table) is the link layer's
// (link/quoted_bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/machine.h"

struct SerialContext;

constexpr int16_t ABORT_KEY = 0x20;
constexpr int16_t LINK_TIMEOUT = -257;
constexpr int16_t LINK_HOST_ABORT = -258;
constexpr int16_t LINK_STD_TIMEOUT_S = 16;

// A read's result for the operator's abort key: the key's code minus 256.
constexpr int16_t LINK_ABORT_KEY = ABORT_KEY - 256;
constexpr bool is_abort_key(int16_t r) {
    return r >= -256 && r <= -1;
}

struct LinkIo {
    int16_t dle_run = 0;
    bool closed_reported = false;  // the console has been told that the line closed
    bool closed_toggle = false;    // a closed line's waits alternate abort key and time-out
    bool host_heard = false;       // a byte has come from the host
    // The host has begun the protocol (an ENQ, a DLE, SUB 'I'): text alone does not count, as
    // on kov's own terminal it may be a person typing.
    bool host_started = false;
    bool operator_abort = false;  // the abort key was given (or a signal stood for it)
    bool signal_waited = false;   // after a signal: the wait before the next time-out is done
    bool cancel_said = false;     // the console has been told that the operator cancelled
};

[[nodiscard]] int16_t dos_seconds(SerialContext& s);
void dos_time(SerialContext& s, uint8_t hms[3]);
// The whole of 21h/2Ch, the hundredths of a second included.
[[nodiscard]] DosTime dos_clock(SerialContext& s);
[[nodiscard]] int16_t dos_key(SerialContext& s);
[[nodiscard]] int16_t link_get(SerialContext& s, int16_t limit_s);
[[nodiscard]] int16_t link_get_std(SerialContext& s);
// The bytes the ring holds in a row, up to room, as long as none is DLE or marked in stop
// (256 entries, nonzero: stop): what link_get would give for each, with no wait and no call
// per byte. Returns how many went to out; the byte that stops it stays in the ring.
[[nodiscard]] size_t link_take_run(SerialContext& s, uint8_t* out, size_t room,
                                   const uint8_t* stop);
void link_put_text(SerialContext& s, const char* text);

// "The operator cancelled", and how: the abort key, or the signal that stood for it (SIGINT,
// also Ctrl-C typed at kov's own terminal before the host began; SIGTERM; SIGHUP).
[[nodiscard]] std::string operator_cancel_text(SerialContext& s);
// The same on the console, once in a run (the caller has ended any line it stands in); where a
// time-out would be said after the operator gave up, this is said instead.
void say_operator_cancel(SerialContext& s);
