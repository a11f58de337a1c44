/*
 * Both prompts run the same cycle: log off, one key_wait call with a nonzero start to note the
 * current second, then key_wait with 0 for each key, and log on at the end. key_wait polls instead
 * of blocking, which leaves it room to send the keep-alive between polls. The second it measures
 * from is kept in a.prompt across calls.
 */
#include "shell/prompts.h"

#include "shell/agent.h"

namespace {

constexpr int16_t KEY_BACKSPACE = 0x08;
constexpr int16_t KEY_CR = 0x0D;
constexpr int16_t KEEP_ALIVE_AFTER_S = 7;  // sent once the seconds field has moved by 8

}  // namespace

// With start nonzero this only restarts the timing and returns 0; otherwise it returns a key above
// 0, or -1.
int16_t key_wait(Agent& a, int16_t start) {
    if (start != 0) {
        a.prompt.prompt_second = dos_seconds(a);
        return 0;
    }
    for (;;) {
        const int16_t key = dos_key(a);
        if (key > 0) return key;
        // No keyboard (or it went away): no key can come, and waiting would hang the run.
        if (!a.machine.has_keyboard()) return -1;
        const int16_t now = dos_seconds(a);
        int16_t d = static_cast<int16_t>(now - a.prompt.prompt_second);
        // The seconds wrap at 60: from 58 to 6 gives -52, corrected to 8, enough to send.
        if (d < 0) d = static_cast<int16_t>(d + 60);
        if (d > KEEP_ALIVE_AFTER_S) {
            link_put_text(a, KEEP_ALIVE);
            a.prompt.prompt_second = now;
        }
        a.machine.idle();
    }
}

int16_t ask_line(Agent& a, char* buffer, int16_t size) {
    if (buffer == nullptr || size < 1) return 0;
    log_enable(a, 0);
    int16_t n = 0;
    if (a.machine.has_keyboard()) {
        (void)key_wait(a, 1);
        // One byte is kept for the NUL: with size 8, the seventh character ends the line without a
        // CR.
        while (n < size - 1) {
            const int16_t key = key_wait(a, 0);
            // Losing the keyboard ends the line as CR does, keeping what was typed.
            if (key < 0 || key == KEY_CR) break;
            if (key == KEY_BACKSPACE) {
                if (n > 0) {
                    --n;
                    out_char(a, KEY_BACKSPACE);
                }
                continue;
            }
            out_char(a, static_cast<uint8_t>(key));
            buffer[n++] = static_cast<char>(key);
        }
    }
    buffer[n] = '\0';
    log_enable(a, 1);
    return 0;
}

int16_t ask_yes_no(Agent& a, const char* question) {
    log_enable(a, 0);
    out_text(a, question);
    out_text(a, " (y/n) ");
    int16_t result = 0;
    if (a.machine.has_keyboard()) {
        (void)key_wait(a, 1);
        for (;;) {
            const int16_t key = key_wait(a, 0);
            if (key == 'Y' || key == 'y') {
                result = 1;
                break;
            }
            if (key < 0 || key == 'N' || key == 'n') break;
        }
    }
    out_text(a, result == 1 ? " Yes\n" : " No\n");
    log_enable(a, 1);
    return result;
}

// Cuts at whichever of CR or LF comes first, so "ab\r\n" becomes "ab".
void cut_line_end(char* text) {
    if (text == nullptr) return;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == '\n' || *p == '\r') {
            *p = '\0';
            return;
        }
    }
}
