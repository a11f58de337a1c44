/*
 * Reads KOVWAIT and KOVWINDOW by scanning the whole environment for each name and parsing what
 * follows the '='. Each starts from the value already in the settings, so an absent variable
 * changes nothing, and a bad one ends with a complaint and PARSE_EXIT_1.
 */
#include "shell/first_byte_wait.h"

#include <cstring>

#include "platform/messages.h"
#include "shell/shell_context.h"

namespace {

constexpr int32_t WAIT_MAX_S = 32767;

// Decimal digits, nothing else; -1 when it is not that or above max.
int32_t number_of(const char* text, int32_t max) {
    if (*text == '\0') return -1;
    int32_t n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + (*p - '0');
        // Tested after every digit, so n is at most max before the next multiplication and a long
        // run of digits cannot overflow: with max 32767 the largest step gives 327679.
        if (n > max) return -1;
    }
    return n;
}

// The last entry of `variable` ("NAME="): its number, or -1 with the complaint said; absent,
// `value` stays.
bool take_number(ShellContext& sh, char** envp, const char* variable, int32_t max,
                 const char* complaint, int32_t& value) {
    const size_t length = std::strlen(variable);
    for (char** entry = envp; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, variable, length) != 0) continue;
        const int32_t n = number_of(*entry + length, max);
        if (n < 0) {
            sh.output.out_warning_local(*entry);
            sh.output.out_warning(complaint);
            return false;
        }
        // The scan goes on, so a later entry of the same name replaces this one.
        value = n;
    }
    return true;
}

}  // namespace

int16_t take_first_byte_wait(ShellContext& sh, char** envp) {
    if (envp == nullptr) return 0;
    RunSettings& s = sh.settings;
    int32_t wait_s = s.first_byte_wait_s;
    if (!take_number(sh, envp, "KOVWAIT=", WAIT_MAX_S,
                     _(" は解釈できません（秒数を指定してください）\n"), wait_s)) {
        return PARSE_EXIT_1;
    }
    s.first_byte_wait_s = static_cast<int16_t>(wait_s);
    int32_t window = s.window_offer;
    if (!take_number(sh, envp, "KOVWINDOW=", WINDOW_OFFER_MAX,
                     _(" は解釈できません（0 から 8 の数を指定してください）\n"), window)) {
        return PARSE_EXIT_1;
    }
    s.window_offer = static_cast<uint8_t>(window);
    return 0;
}
