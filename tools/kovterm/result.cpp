/*
 * Puts a wait status into words: death by a signal is told apart first, then a normal exit has its
 * code looked up, where codes above 128 lead back to the signal names.
 */
#include "result.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>

namespace {

std::string signal_in_words(int sig) {
    switch (sig) {
        case SIGINT:
            return "Ctrl-C (SIGINT)";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "a hang-up (SIGHUP)";
        default: {
            const char* name = sigabbrev_np(sig);
            // sigabbrev_np gives null for a number it has no name for; the number itself is shown
            // then.
            return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(sig);
        }
    }
}

std::string code_in_words(int code) {
    switch (code) {
        case 0:
            return "finished";
        case 1:
            return "help, or an unknown option";
        case 2:
            return "no memory";
        case 3:
            return "the line cannot be opened";
        case 4:
            return "no byte from the host in time";
        case KOV_NOT_STARTED:
            return "kov could not be started";
        case 252:
        case 253:
            return "the packet layer gave up";
        case 254:
            return "abandoned (the abort key, a dead line, or too slow)";
        case 255:
            return "the transfer or the parameter exchange failed";
        default:
            // 128 plus a signal number from 1 to 64: 143 gives 15, so "ended by SIGTERM". The
            // codes from 252 up lie outside this range.
            if (code > 128 && code < 128 + 65) return "ended by " + signal_in_words(code - 128);
            return "failed";
    }
}

}  // namespace

std::string exit_in_words(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return "killed by " + signal_in_words(WTERMSIG(wait_status));
    }
    // WEXITSTATUS has a meaning only after a normal exit, hence the signal test before it.
    const int code = WEXITSTATUS(wait_status);
    return code_in_words(code) + " (exit code " + std::to_string(code) + ")";
}

std::string result_line(std::string_view file, int wait_status) {
    std::string line = "kov ended: ";
    if (!file.empty()) {
        line.append(file);
        line += ": ";
    }
    return line + exit_in_words(wait_status);
}
