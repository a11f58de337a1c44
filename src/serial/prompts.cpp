#include "serial/prompts.h"

#include "platform/messages.h"
#include "serial/link_io.h"
#include "serial/serial_context.h"

namespace {

constexpr int16_t KEY_BACKSPACE = 0x08;
constexpr int16_t KEY_CR = 0x0D;
constexpr int16_t KEEP_ALIVE_AFTER_S = 7;  // sent once the seconds field has moved by 8

}  // namespace

int16_t key_wait(SerialContext& s, int16_t start) {
    if (start != 0) {
        s.prompt.prompt_second = dos_seconds(s);
        return 0;
    }
    for (;;) {
        // The run is ending: the question is answered as without a keyboard, and the operator
        // has given up (the transfer ends as by the abort key).
        if (s.machine.caught_signal() != 0) {
            s.io.operator_abort = true;
            return -1;
        }
        const int16_t key = dos_key(s);
        if (key > 0) return key;
        // No keyboard (or it went away): no key can come, and waiting would hang the run.
        if (!s.machine.has_keyboard()) return -1;
        const int16_t now = dos_seconds(s);
        int16_t d = static_cast<int16_t>(now - s.prompt.prompt_second);
        if (d < 0) d = static_cast<int16_t>(d + 60);
        if (d > KEEP_ALIVE_AFTER_S) {
            link_put_text(s, KEEP_ALIVE);
            s.prompt.prompt_second = now;
        }
        s.machine.idle();
    }
}

int16_t ask_line(SerialContext& s, char* buffer, int16_t size) {
    if (buffer == nullptr || size < 1) return 0;
    s.console.log_enable(false);
    int16_t n = 0;
    if (s.machine.has_keyboard()) {
        (void)key_wait(s, 1);
        while (n < size - 1) {
            const int16_t key = key_wait(s, 0);
            if (key < 0 || key == KEY_CR) break;
            if (key == KEY_BACKSPACE) {
                if (n > 0) {
                    --n;
                    s.console.out_char(KEY_BACKSPACE);
                }
                continue;
            }
            s.console.out_char(static_cast<uint8_t>(key));
            buffer[n++] = static_cast<char>(key);
        }
        // The typed line is ended on the screen, so that what follows starts a line of its own.
        s.console.out_char('\n');
    }
    if (s.machine.caught_signal() != 0) say_operator_cancel(s);
    buffer[n] = '\0';
    s.console.log_enable(true);
    return 0;
}

int16_t ask_yes_no(SerialContext& s, const char* question) {
    s.console.log_enable(false);
    s.console.out_text(question);
    s.console.out_text(" (y/n) ");
    int16_t result = 0;
    if (s.machine.has_keyboard()) {
        (void)key_wait(s, 1);
        for (;;) {
            const int16_t key = key_wait(s, 0);
            if (key == 'Y' || key == 'y') {
                result = 1;
                break;
            }
            if (key < 0 || key == 'N' || key == 'n') break;
        }
    }
    s.console.out_text(result == 1 ? _(" Yes\n") : _(" No\n"));
    s.console.log_enable(true);
    if (s.machine.caught_signal() != 0) say_operator_cancel(s);
    return result;
}

void cut_line_end(char* text) {
    if (text == nullptr) return;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == '\n' || *p == '\r') {
            *p = '\0';
            return;
        }
    }
}
