// kovhost serve's command line.
#include "options.h"
#include "platform/messages.h"
#include "serve.h"

namespace kovhost {

// Walks the words once, storing options in o as they come, so a repeated option keeps its last
// value and a failure leaves the earlier ones set. Checks that need the whole command line, the
// directory and the choice of line, wait until after the loop.
int parse_serve_options(int argc, char** argv, ServeOptions& o, std::string& error) {
    std::vector<std::string> words;
    bool options_end = false;
    // Starts at 2 because argv[0] is the program and argv[1] is "serve".
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string v;
        // Moves i on to the next word, so the loop does not see that word as an option. It is
        // taken as it stands, even with a leading dash: "--log -v" logs to a file named "-v".
        auto value = [&]() {
            if (i + 1 >= argc) {
                error = with_value(_("オプション %s には値が要ります"), arg);
                return false;
            }
            v = argv[++i];
            return true;
        };
        // A number in its range, or the complaint.
        auto count = [&](int64_t min, int64_t max, const char* complaint, int64_t& out) {
            // v keeps the text as typed, so a caller that refuses a number after this range check
            // can still quote it in its complaint.
            if (!value()) return false;
            if (!parse_count(v, min, max, out)) {
                error = with_value(complaint, v);
                return false;
            }
            return true;
        };
        int64_t n = 0;
        // A lone "-" and an empty argument count as words, not options; testing arg.empty() first
        // keeps arg[0] from being read on an empty string. After "--" everything is a word, so a
        // directory whose name begins with a dash can be given.
        if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
            words.push_back(arg);
        } else if (arg == "--") {
            options_end = true;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "-v") {
            o.verbose = true;
        } else if (arg == "--telnet") {
            o.telnet = true;
        } else if (arg == "--publish-uploads") {
            o.publish_uploads = true;
        } else if (arg == "--banner") {
            if (!value()) return -1;
            o.banner_path = v;
        } else if (arg == "--uploads") {
            if (!value()) return -1;
            o.uploads = v;
        } else if (arg == "--line") {
            if (!value()) return -1;
            o.line = v;
        } else if (arg == "--listen") {
            if (!value()) return -1;
            o.listen = v;
        } else if (arg == "--log") {
            if (!value()) return -1;
            o.log_path = v;
        } else if (arg == "--charset") {
            if (!value()) return -1;
            if (!parse_caller_charset(v, o.charset)) {
                error = with_value(
                    _("--charset には ascii、cp437、cp932、utf-8 のどれかを指定してください: %s"),
                    v);
                return -1;
            }
        } else if (arg == "--columns") {
            if (!count(40, 80, _("--columns には 40 か 80 を指定してください: %s"), n)) return -1;
            // The range alone would let 41 to 79 through, so the two widths are tested by value:
            // 39 fails in count, 64 fails here.
            if (n != 40 && n != 80) {
                error = with_value(_("--columns には 40 か 80 を指定してください: %s"), v);
                return -1;
            }
            o.columns = static_cast<unsigned>(n);
        } else if (arg == "--lines") {
            if (!count(0, 200,
                       _("--lines には 0（区切らない）か 2 から 200 の行数を指定してください: %s"),
                       n))
                return -1;
            // 1 lies inside the range given to count but is not a permitted page length, so it is
            // refused separately; 0 and 2 to 200 pass.
            if (n == 1) {
                error = with_value(
                    _("--lines には 0（区切らない）か 2 から 200 の行数を指定してください: %s"), v);
                return -1;
            }
            o.lines = static_cast<unsigned>(n);
        } else if (arg == "--idle-s") {
            if (!count(1, 86400, _("--idle-s には 1 から 86400 の秒数を指定してください: %s"), n))
                return -1;
            o.idle_s = static_cast<long>(n);
        } else if (arg == "--session-s") {
            if (!count(1, 604800, _("--session-s には 1 から 604800 の秒数を指定してください: %s"),
                       n))
                return -1;
            o.session_s = static_cast<long>(n);
        } else if (arg == "--wait-s") {
            if (!count(1, 3600, _("--wait-s には 1 から 3600 の秒数を指定してください: %s"), n))
                return -1;
            o.wait_s = static_cast<long>(n);
        } else if (arg == "--max-upload") {
            // The lower bound is 1, so the default of 0 can be kept only by leaving the option
            // out. The field is int64_t like n, so no cast is needed.
            if (!count(1, INT64_MAX, _("--max-upload には 1 以上のバイト数を指定してください: %s"),
                       n))
                return -1;
            o.max_upload = n;
        } else if (arg == "--min-free") {
            if (!count(0, INT64_MAX, _("--min-free にはバイト数を指定してください: %s"), n))
                return -1;
            o.min_free = n;
        } else if (arg == "--keep-partial") {
            if (!count(0, 36500, _("--keep-partial には 0 から 36500 の日数を指定してください: %s"),
                       n))
                return -1;
            o.keep_partial_days = static_cast<long>(n);
        } else if (arg == "--max-callers") {
            if (!count(1, 10000, _("--max-callers には 1 から 10000 の数を指定してください: %s"),
                       n))
                return -1;
            o.max_callers = static_cast<unsigned>(n);
        } else if (arg == "--socket") {
            // 0 is a valid descriptor, which is why the unset value is -1 and the tests for it are
            // ">= 0".
            if (!count(0, 65535, _("--socket にはソケットの番号を指定してください: %s"), n))
                return -1;
            o.socket_fd = static_cast<int>(n);
        } else {
            error = with_value(_("オプション %s は解釈できません"), arg);
            return -1;
        }
    }
    // Returns before the checks below, so "serve --help" works without a directory. A bad option
    // anywhere on the command line has already failed by now, even alongside --help.
    if (o.help) return 0;
    // Exactly one word must remain; the second test refuses an empty argument, which the loop lets
    // in as a word.
    if (words.size() != 1 || words[0].empty()) {
        error = _("serve には公開するディレクトリを一つ指定してください");
        return -1;
    }
    o.dir = words[0];
    // Counts the ways of reaching callers that were named. None is fine, since run_serve then uses
    // standard input and output; two or more are refused, so its order of tests never has to
    // settle a conflict.
    const int lines =
        (o.line.empty() ? 0 : 1) + (o.socket_fd >= 0 ? 1 : 0) + (o.listen.empty() ? 0 : 1);
    if (lines > 1) {
        error = _("--line、--socket、--listen は同時に使えません");
        return -1;
    }
    return 0;
}

}  // namespace kovhost
