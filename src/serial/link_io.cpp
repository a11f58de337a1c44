#include "serial/link_io.h"

#include "link/quote.h"
#include "serial/control_codes.h"
#include "serial/rsraw.h"
#include "shell/agent.h"
#include "shell/output.h"

namespace {

constexpr int16_t HOST_ABORT_DLE_RUN = 4;
// A DLE pair that the quoting never makes comes out as a flagged DLE: a raw control byte, so
// the receiver refuses the packet; it must never look like the operator's abort key.
constexpr int16_t MALFORMED_PAIR = 0x100 + DLE;

const char* const LINE_CLOSED_TEXT = "回線が切れました。\n";

// A dead line: the operator's abort and the time-out in turn, so that every state of the
// dialogue reaches its end through its normal path.
int16_t closed_line_result(Agent& a) {
    LinkIo& io = a.io;
    if (!io.closed_reported) {
        io.closed_reported = true;
        say(a, LINE_CLOSED_TEXT);
    }
    io.closed_toggle = !io.closed_toggle;
    return io.closed_toggle ? static_cast<int16_t>(ABORT_KEY - 256) : LINK_TIMEOUT;
}

}  // namespace

int16_t dos_seconds(Agent& a) {
    return a.machine.dos_time().seconds;
}

void dos_time(Agent& a, uint8_t hms[3]) {
    const DosTime t = a.machine.dos_time();
    hms[0] = t.hours;
    hms[1] = t.minutes;
    hms[2] = t.seconds;
}

int16_t dos_key(Agent& a) {
    return a.machine.dos_key();
}

int16_t link_get(Agent& a, int16_t limit_s) {
    bool started = false;
    int16_t start_s = 0;
    for (;;) {
        if (rs_rx_count(a) > 0) {
            const uint8_t c = rs_get(a);
            LinkIo& io = a.io;
            if (io.dle_run < HOST_ABORT_DLE_RUN)
                io.dle_run = c == DLE ? static_cast<int16_t>(io.dle_run + 1) : 0;
            if (io.dle_run == HOST_ABORT_DLE_RUN) return LINK_HOST_ABORT;
            return c;
        }
        if (a.machine.line_closed()) return closed_line_result(a);
        const int16_t key = dos_key(a);
        if (key == ABORT_KEY) return static_cast<int16_t>(key - 256);
        if (!started) {
            start_s = dos_seconds(a);
            started = true;
        }
        int16_t elapsed_s = static_cast<int16_t>(dos_seconds(a) - start_s);
        if (elapsed_s < 0) elapsed_s += 60;
        if (elapsed_s >= limit_s) return LINK_TIMEOUT;
        // Nothing came: sleep until the line, the keyboard or the clock's seconds change.
        a.machine.idle();
    }
}

int16_t link_get_std(Agent& a) {
    return link_get(a, LINK_STD_TIMEOUT_S);
}

int16_t link_get_decoded(Agent& a) {
    const int16_t r = link_get_std(a);
    if (r < 0) return r;
    if (r != DLE) return a.quote.entry[r] != 0 ? static_cast<int16_t>(r + 0x100) : r;
    const int16_t r2 = link_get_std(a);
    if (r2 < 0) return r2;
    if (r2 >= 0x40 && r2 < 0x60) return static_cast<int16_t>(r2 - 0x40);
    if (r2 >= 0x60 && r2 < 0x80) return static_cast<int16_t>(r2 + 0x20);
    return MALFORMED_PAIR;
}

void link_put_text(Agent& a, const char* text) {
    for (const char* p = text; *p != '\0'; ++p) rs_put(a, static_cast<uint8_t>(*p));
}

void link_put_quoted(Agent& a, uint8_t byte) {
    const uint8_t e = a.quote.entry[byte];
    if (e != 0) {
        rs_put(a, DLE);
        rs_put(a, e);
    } else {
        rs_put(a, byte);
    }
}
