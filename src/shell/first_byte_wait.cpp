/*
 * Scans the environment for one variable and stores its checked number of seconds in the settings,
 * or complains and stops the run.
 */
#include "shell/first_byte_wait.h"

#include <cstring>

#include "platform/messages.h"
#include "shell/shell_context.h"

namespace {

constexpr const char* VARIABLE = "KOVWAIT=";
constexpr int32_t WAIT_MAX_S = 32767;

// Decimal seconds, nothing else; -1 when it is not that or too large.
int32_t seconds_of(const char* text) {
    // An empty value is refused here; otherwise it would come out as 0, which is a valid setting.
    if (*text == '\0') return -1;
    int32_t n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + (*p - '0');
        // Checked after each digit, so n never passes 327679 and cannot overflow 32 bits.
        if (n > WAIT_MAX_S) return -1;
    }
    return n;
}

}  // namespace

int16_t take_first_byte_wait(ShellContext& sh, char** envp) {
    if (envp == nullptr) return 0;
    const size_t length = std::strlen(VARIABLE);
    for (char** entry = envp; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, VARIABLE, length) != 0) continue;
        const int32_t s = seconds_of(*entry + length);
        if (s < 0) {
            sh.output.out_warning_local(*entry);
            sh.output.out_warning(_(" は解釈できません（秒数を指定してください）\n"));
            return PARSE_EXIT_1;
        }
        // The loop goes on, so the last of several entries wins.
        sh.settings.first_byte_wait_s = static_cast<int16_t>(s);
    }
    return 0;
}
