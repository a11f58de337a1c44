/*
 * Turns the argument words into a TermOptions in one pass from left to right, storing each setting
 * as it is met and returning at the first word that makes no sense. A "--" ends the pass, and the
 * words behind it are copied unread. What depends on the whole command line, such as a missing
 * LINE, is checked last; a help request returns before that, so it needs no LINE.
 */
#include "options.h"

#include <cstring>

namespace {

// A value in the same word (-e^]) or the next argument.
bool take_value(int argc, char** argv, int& i, size_t at, std::string& out) {
    // `at` is where a value would begin in the word: 2 for -e^], which gives "^]", but the
    // terminating zero for a bare -e or --log, which sends the search to the next argument.
    if (argv[i][at] != '\0') {
        out = argv[i] + at;
        return true;
    }
    if (i + 1 >= argc) return false;
    // i moves on in the caller's loop too, so the value is not read again as an option or a LINE.
    out = argv[++i];
    return true;
}

}  // namespace

std::string parse_term_options(int argc, char** argv, TermOptions& o) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            return {};
        }
        // A lone "-" is short enough to land here as the LINE, and is turned down after the loop.
        if (arg.size() < 2 || arg[0] != '-') {
            if (!o.line.empty()) return "one LINE only; kov's options come after --";
            o.line = arg;
            continue;
        }
        std::string value;
        if (arg == "-n" || arg == "--no-auto") {
            o.auto_start = false;
        } else if (arg == "-r" || arg == "--relay") {
            o.relay = true;
        } else if (arg.starts_with("-e") || arg == "--escape") {
            if (!take_value(argc, argv, i, arg == "--escape" ? arg.size() : 2, value)) {
                return arg + " needs a key (^] or one character)";
            }
            const auto key = parse_escape_key(value);
            if (!key) return "the escape key '" + value + "' is not ^X or one character";
            o.escape_key = *key;
        } else if (arg.starts_with("-l") || arg == "--log") {
            if (!take_value(argc, argv, i, arg == "--log" ? arg.size() : 2, value) ||
                value.empty()) {
                return arg + " needs a file name";
            }
            o.log_path = value;
        } else {
            return "unknown option " + arg;
        }
    }
    for (; i < argc; ++i) o.kov_args.emplace_back(argv[i]);
    if (o.line.empty()) return "no LINE given";
    if (o.line == "-")
        return "the LINE must be a device or an address: standard input is the keyboard";
    return {};
}

const char* term_usage() {
    return "usage: kovterm [options] LINE [-- KOV-OPTIONS]\n"
           "A terminal on LINE (a device, tcp:HOST:PORT or telnet:HOST:PORT) that starts kov\n"
           "when the host's ENQ opens a B Plus transfer.\n"
           "  -e KEY, --escape KEY  the escape key that opens the menu (default ^])\n"
           "  -n, --no-auto         do not start kov on the host's ENQ (the menu still does)\n"
           "  -r, --relay           give kov the line through a pseudo-terminal that kovterm\n"
           "                        relays (always so for tcp: and telnet:)\n"
           "  -l FILE, --log FILE   the session log that the menu turns on (kovterm.log)\n"
           "  -h, --help            this help\n"
           "The menu (after the escape key): q quit, b send a break, k start kov, l session\n"
           "log on/off, the escape key again sends it to the host; any other key goes back.\n"
           "kov (found next to kovterm, else on PATH) runs with KOV-OPTIONS and KOV.\n"
           "Exit: 0, or 1 usage, 3 the line cannot be opened, 128+N a signal.\n";
}
