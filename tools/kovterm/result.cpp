/*
 * Turns a wait status into the closing message: a status from a signal is named directly, while a
 * normal exit goes through the table of exit codes, which in turn names a signal for codes in the
 * shell's 128+N range.
 */
#include "result.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "platform/messages.h"

namespace {

std::string signal_in_words(int sig) {
    switch (sig) {
        case SIGINT:
            return "Ctrl-C (SIGINT)";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return _("ハングアップ (SIGHUP)");
        default: {
            // Gives the name without its "SIG" prefix, or null for a number that has none; that
            // one is shown as a number.
            const char* name = sigabbrev_np(sig);
            return name != nullptr ? std::string("SIG") + name
                                   : _("シグナル ") + std::to_string(sig);
        }
    }
}

std::string code_in_words(int code) {
    switch (code) {
        case 0:
            return _("完了");
        case 1:
            return _("説明の表示、または解釈できないオプション");
        case 2:
            return _("メモリ不足");
        case 3:
            return _("回線を開けない");
        case 4:
            return _("時間内にホストから何も来ない");
        case KOV_NOT_STARTED:
            return _("kov を起動できない");
        case 252:
        case 253:
            return _("パケット層があきらめた");
        case 254:
            return _("中断 (中断キー、切れた回線、遅すぎる転送)");
        case 255:
            return _("転送かパラメーター交換の失敗");
        default:
            // Covers signals 1 to 64: code 130 gives 2, SIGINT. The codes from 252 up have their
            // own cases above.
            if (code > 128 && code < 128 + 65)
                return _("シグナルで終了: ") + signal_in_words(code - 128);
            return _("失敗");
    }
}

}  // namespace

std::string exit_in_words(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return _("強制終了: ") + signal_in_words(WTERMSIG(wait_status));
    }
    // The exit code has meaning only for a normal exit, so the signal case must be handled first.
    const int code = WEXITSTATUS(wait_status);
    return code_in_words(code) + _(" (終了コード ") + std::to_string(code) + ")";
}

std::string result_line(std::string_view file, int wait_status) {
    std::string line = _("kov 終了: ");
    if (!file.empty()) {
        line.append(file);
        line += ": ";
    }
    return line + exit_in_words(wait_status);
}
