#include "serial/link_io.h"

#include <algorithm>
#include <cstring>

#include "codec/control_codes.h"
#include "platform/messages.h"
#include "serial/rsraw.h"
#include "serial/serial_context.h"

namespace {

constexpr int16_t HOST_ABORT_DLE_RUN = 4;

const char* const LINE_CLOSED_TEXT = N_("回線が切れました。\n");

// A dead line: the operator's abort and the time-out in turn, so that every state of the
// dialogue reaches its end through its normal path.
int16_t closed_line_result(SerialContext& s) {
    LinkIo& io = s.io;
    if (!io.closed_reported) {
        io.closed_reported = true;
        s.console.say(_(LINE_CLOSED_TEXT));
    }
    io.closed_toggle = !io.closed_toggle;
    return io.closed_toggle ? LINK_ABORT_KEY : LINK_TIMEOUT;
}

// A signal is the operator's abort key at every wait that finds no byte, taking turns with the
// time-out as on a dead line, so that every state reaches its end. Before each time-out the
// line is waited on once (at most a second): the drain after the failure packet still takes
// what the host sends, but a host that never stops sending cannot hold the run.
int16_t signalled_result(SerialContext& s) {
    LinkIo& io = s.io;
    io.operator_abort = true;
    if (!io.closed_toggle) {
        io.closed_toggle = true;
        return LINK_ABORT_KEY;
    }
    if (!io.signal_waited) {
        io.signal_waited = true;
        s.machine.idle_line();
        return 0;
    }
    io.signal_waited = false;
    io.closed_toggle = false;
    return LINK_TIMEOUT;
}

// The handler runs only at interrupt points, and none comes between these lines: a byte the
// ring holds can be taken without an interrupt-flag round trip. Only an empty ring asks the
// driver, whose count is an interrupt point.
bool byte_waits(SerialContext& s) {
    const RxRing& ring = s.rs.ring;
    return ring.read_pos != ring.write_pos || rs_rx_count(s) > 0;
}

}  // namespace

int16_t dos_seconds(SerialContext& s) {
    return s.machine.dos_time().seconds;
}

void dos_time(SerialContext& s, uint8_t hms[3]) {
    const DosTime t = s.machine.dos_time();
    hms[0] = t.hours;
    hms[1] = t.minutes;
    hms[2] = t.seconds;
}

DosTime dos_clock(SerialContext& s) {
    return s.machine.dos_time();
}

int16_t dos_key(SerialContext& s) {
    return s.machine.dos_key();
}

namespace {

// The byte at the ring's read position, counted towards the host's four-DLE abort.
int16_t take_byte(SerialContext& s) {
    const uint8_t c = ring_take(s.rs.ring);
    LinkIo& io = s.io;
    if (io.dle_run < HOST_ABORT_DLE_RUN)
        io.dle_run = c == DLE ? static_cast<int16_t>(io.dle_run + 1) : 0;
    io.host_heard = true;
    if (io.dle_run == HOST_ABORT_DLE_RUN) return LINK_HOST_ABORT;
    return c;
}

// The ring was empty: ask the driver, then wait for a byte, the abort key or the limit. Out of
// line, so that a byte the ring holds costs no frame for the wait.
[[gnu::noinline]] int16_t link_get_waiting(SerialContext& s, int16_t limit_s) {
    bool started = false;
    int16_t start_s = 0;
    for (;;) {
        if (byte_waits(s)) return take_byte(s);
        if (s.machine.line_closed()) return closed_line_result(s);
        if (s.machine.caught_signal() != 0) {
            const int16_t r = signalled_result(s);
            if (r != 0) return r;
            continue;  // it waited: what came is read first
        }
        const int16_t key = dos_key(s);
        if (key == ABORT_KEY) {
            s.io.operator_abort = true;
            return static_cast<int16_t>(key - 256);
        }
        if (!started) {
            start_s = dos_seconds(s);
            started = true;
        }
        int16_t elapsed_s = static_cast<int16_t>(dos_seconds(s) - start_s);
        if (elapsed_s < 0) elapsed_s += 60;
        if (elapsed_s >= limit_s) return LINK_TIMEOUT;
        // Nothing came: sleep until the line, the keyboard or the clock's seconds change.
        s.machine.idle();
    }
}

}  // namespace

int16_t link_get(SerialContext& s, int16_t limit_s) {
    const RxRing& ring = s.rs.ring;
    if (ring.read_pos != ring.write_pos) return take_byte(s);
    return link_get_waiting(s, limit_s);
}

int16_t link_get_std(SerialContext& s) {
    return link_get(s, LINK_STD_TIMEOUT_S);
}

size_t link_take_run(SerialContext& s, uint8_t* out, size_t room, const uint8_t* stop) {
    // After the host's abort every byte reads as the abort again: those go one at a time.
    if (s.io.dle_run >= HOST_ABORT_DLE_RUN) return 0;
    // No interrupt point comes in here, so the handler cannot move the write position: the
    // bytes up to it, or to the ring's end, are there to be taken.
    RxRing& ring = s.rs.ring;
    uint8_t* const from = ring.read_pos;
    const uint8_t* const last = ring.write_pos >= from ? ring.write_pos : ring.end;
    const size_t most = std::min(room, static_cast<size_t>(last - from));
    size_t n = 0;
    for (; n < most; ++n) {
        const uint8_t c = from[n];
        if (c == DLE || stop[c] != 0) break;
        out[n] = c;
    }
    if (n == 0) return 0;
    ring.read_pos = from + n == ring.end ? ring.start : from + n;
    s.io.dle_run = 0;  // none of them was a DLE
    s.io.host_heard = true;
    return n;
}

std::string operator_cancel_text(SerialContext& s) {
    const int sig = s.machine.caught_signal();
    if (sig == 0) return _("操作者が中断しました（スペースキー）\n");
    const char* name = sigabbrev_np(sig);
    const std::string shown = name != nullptr ? std::string("SIG") + name : std::to_string(sig);
    return _("操作者が中断しました（") + shown + _("）\n");
}

void say_operator_cancel(SerialContext& s) {
    if (s.io.cancel_said) return;
    s.io.cancel_said = true;
    s.console.say(operator_cancel_text(s).c_str());
}

void link_put_text(SerialContext& s, const char* text) {
    for (const char* p = text; *p != '\0'; ++p) rs_put(s, static_cast<uint8_t>(*p));
    rs_flush(s);
}
