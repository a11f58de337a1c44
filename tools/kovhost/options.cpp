/*
 * Turns the command line into a KovhostOptions in two passes. The loop over argv stores the
 * options and collects everything else as words; then the first word picks the mode and the others
 * become its files, or its directory and names. Options may therefore stand before, between or
 * after the words. The first error ends the parse with -1 and a message in error, leaving the
 * options partly filled, so they are to be used only after a return of 0.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/messages.h"

namespace kovhost {

namespace {

// The names a @LISTFILE gives, one a line; blank lines are skipped, a CR before the LF dropped.
bool read_list(const std::string& path, std::vector<std::string>& files) {
    // Names are appended to files, so several lists and plain names keep their command-line order.
    // An empty list still returns true; the caller checks that some name came out in the end.
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // The CR goes before the test for a blank line, so a line holding only CR LF is skipped
        // too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) files.push_back(line);
    }
    return true;
}

// Up to 17 numbers from 0 to 255, separated by commas.
bool parse_offer(const std::string& text, std::vector<uint8_t>& offer) {
    offer.clear();
    size_t start = 0;
    // The bound is <= so that an empty last item is still looked at: "8," and "" are refused by
    // parse_count. For "8,0x10" the items end at 1 and 6, giving 8 and 16, and start becomes 7,
    // which ends the loop.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        int64_t v = 0;
        std::string part = text.substr(start, comma - start);
        if (part.rfind("0x", 0) == 0 || part.rfind("0X", 0) == 0) {
            errno = 0;
            char* end = nullptr;
            v = std::strtoll(part.c_str() + 2, &end, 16);
            // The two tests of end refuse "0x" with no digits and "0x1g" with something after
            // them.
            if (errno != 0 || end == part.c_str() + 2 || *end != '\0' || v > 255) return false;
        } else if (!parse_count(part, 0, 255, v)) {
            return false;
        }
        // The cast keeps the low byte only, which is why the range is tested before it. Without a
        // prefix the number is decimal even with a leading zero: "010" is 10.
        offer.push_back(static_cast<uint8_t>(v));
        start = comma + 1;
    }
    // The length is tested only here, so offer may hold values even when false is returned.
    return !offer.empty() && offer.size() <= 17;
}

}  // namespace

// Digits only: a sign, a space or an empty text is refused before strtoll could accept it. out is
// left alone on failure.
bool parse_count(const std::string& text, int64_t min, int64_t max, int64_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    // On overflow strtoll returns the largest value and sets errno. With max at INT64_MAX, as for
    // --max-bytes, 9223372036854775808 would pass the range test, so errno is cleared first and
    // tested here.
    if (errno != 0 || v < min || v > max) return false;
    out = v;
    return true;
}

// Puts the value in as plain text at the first %s; a % inside the value is not taken as a
// conversion, and a text without %s comes back unchanged.
std::string with_value(const char* text, const std::string& value) {
    std::string out = text;
    const size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

// The help, a line a text so that each is translated whole.
constexpr const char* USAGE[] = {
    N_("使い方: kovhost send [オプション] ファイル... | @リストファイル"),
    N_("        kovhost receive [オプション] ディレクトリ 名前..."),
    N_("        kovhost serve [オプション] ディレクトリ"),
    N_("B Plus のホスト側: send は各ファイルを順に相手にダウンロードさせ、"),
    N_("receive は各名前のファイルを相手からディレクトリにアップロードさせます。"),
    N_("serve はディレクトリを発信者に公開します（一覧、ダウンロード、アップロード）。"),
    N_("回線:"),
    N_("  (なし)                 標準入力と標準出力（BBS が外部プロトコルを起動するとき）"),
    N_("  --socket FD            受け渡された接続済みのソケット"),
    N_("  --line DEVICE          シリアル回線（raw にして、終了時に元に戻します）"),
    N_("  --line tcp:HOST:PORT   TCP で接続"),
    N_("  --line telnet:HOST:PORT  telnet で接続"),
    N_("  --telnet               接続の下で telnet を使う（標準入出力・ソケット）"),
    N_("send:"),
    N_("  --long-names           名前を DOS の 8.3 形式にせず、そのまま送る"),
    N_("receive:"),
    N_("  --rename               同名のファイルがあるときは番号付きの名前で受け取る"),
    N_("  --max-bytes N          N バイトを超えるアップロードは受け取らない"),
    N_("serve:"),
    N_("  --banner FILE          最初に見せる文（既定は短い挨拶）"),
    N_("  --columns 40|80        画面の桁数（既定 80）"),
    N_("  --lines N              N 行ごとに -- More -- で止める（0 は止めない、既定 24）"),
    N_("  --charset CHARSET      ascii、cp437、cp932、utf-8（既定 ascii）"),
    N_("  --uploads DIR          アップロードを DIR に受け取る"),
    N_("  --publish-uploads      アップロードをすぐ一覧に出す"),
    N_("  --max-upload N         N バイトを超えるアップロードは受け取らない"),
    N_("  --min-free N           ディスクの空きを N バイト残す"),
    N_("  --keep-partial DAYS    途中のアップロードを続きのために残す日数（既定 7）"),
    N_("  --idle-s N             入力がないまま N 秒でセッションを終える（既定 300）"),
    N_("  --session-s N          セッションの長さの上限（既定 3600 秒）"),
    N_("  --line DEVICE          シリアル回線で発信者を一人ずつ迎える"),
    N_("  --listen ADDRESS       tcp:[HOST:]PORT か telnet:[HOST:]PORT で待ち受ける"),
    N_("  --max-callers N        同時に受ける発信者の数（既定 16）"),
    N_("共通:"),
    N_("  --wait-s N             最初の ENQ に相手が答えるまで待つ秒数（既定 60）"),
    N_("  --params LIST          '+' で申し出る値（WS,WR,BS,CM,DQ,TL,Q1..Q8,DR,UR,FI）"),
    N_("  --log FILE             メッセージを標準エラーでなく FILE に追記する"),
    N_("  -v                     詳しいメッセージ"),
    N_("  --help, --version"),
    N_("終了コード: 0 すべてのファイルが完全に転送された、1 使い方の誤り、"),
    N_("2 ローカルのファイルの問題、"),
    N_("3 回線を開けない、4 相手が応答しない、5 同名のファイルがある、6 相手が転送を中止した、"),
    N_("7 書き込めない（ディスクが一杯、--max-bytes）、8 回線が切れた・相手が応答しなくなった、"),
    N_("9 プロトコルの誤り、128+N シグナル N。"),
    N_("環境変数 DSZLOG がファイルを指すとき、ファイルごとに結果の行を追記します。"),
};

// The table holds the untranslated strings, marked by N_; the lookup happens here, at each call.
std::string usage_text() {
    std::string out;
    for (const char* line : USAGE) out += std::string(_(line)) + "\n";
    return out;
}

int parse_options(int argc, char** argv, KovhostOptions& o, std::string& error) {
    std::vector<std::string> words;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value, whatever it looks like: "--log --telnet"
        // logs to a file named --telnet. i is captured by reference, so the loop does not see the
        // value again.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = with_value(_("オプション %s には値が要ります"), arg);
                return false;
            }
            out = argv[++i];
            return true;
        };
        // A lone "-" and an empty argument are words. After "--" everything is, so "send --
        // -X.ZIP" can name a file that begins with a dash.
        if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
            words.push_back(arg);
            continue;
        }
        std::string v;
        int64_t n = 0;
        if (arg == "--") {
            options_end = true;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "-v") {
            o.verbose = true;
        } else if (arg == "--telnet") {
            o.telnet = true;
        } else if (arg == "--long-names") {
            o.long_names = true;
        } else if (arg == "--rename") {
            o.rename = true;
        } else if (arg == "--line") {
            if (!value(o.line)) return -1;
        } else if (arg == "--log") {
            if (!value(o.log_path)) return -1;
        } else if (arg == "--socket") {
            if (!value(v)) return -1;
            if (!parse_count(v, 0, 65535, n)) {
                error = with_value(_("--socket にはソケットの番号を指定してください: %s"), v);
                return -1;
            }
            o.socket_fd = static_cast<int>(n);
        } else if (arg == "--max-bytes") {
            if (!value(v)) return -1;
            if (!parse_count(v, 1, INT64_MAX, n)) {
                error = with_value(_("--max-bytes には 1 以上のバイト数を指定してください: %s"), v);
                return -1;
            }
            o.max_bytes = n;
        } else if (arg == "--params") {
            if (!value(v)) return -1;
            // parse_offer clears the list first, so a repeated --params replaces the earlier one
            // instead of adding to it.
            if (!parse_offer(v, o.offer)) {
                error =
                    with_value(_("--params の値（0-255 を 17 個まで）が正しくありません: %s"), v);
                return -1;
            }
            o.offer_given = true;
        } else if (arg == "--wait-s") {
            if (!value(v)) return -1;
            if (!parse_count(v, 1, 3600, n)) {
                error = with_value(_("--wait-s には 1 から 3600 の秒数を指定してください: %s"), v);
                return -1;
            }
            o.wait_s = static_cast<long>(n);
        } else {
            error = with_value(_("オプション %s は解釈できません"), arg);
            return -1;
        }
    }
    // Help and version need no mode, so the checks below are skipped. The loop has run to its end
    // by now, so a bad option beside --help is still an error.
    if (o.help || o.version) return 0;
    if (words.empty()) {
        error = _("send か receive を指定してください");
        return -1;
    }
    // The mode is copied before erase() shifts the others down; from here words holds only what
    // follows it.
    const std::string mode = words[0];
    words.erase(words.begin());
    if (mode == "send") {
        o.mode = Mode::send;
        for (const auto& w : words) {
            // The list's names go in at this place among the others, and one that begins with @ is
            // not opened as a list in turn. A lone "@" is a file name, and "./@NAME" reaches a
            // file whose own name begins with @. This holds after "--" as well.
            if (w.size() > 1 && w[0] == '@') {
                if (!read_list(w.substr(1), o.files)) {
                    error = with_value(_("リストファイル %s を読めません"), w.substr(1));
                    return -1;
                }
            } else {
                o.files.push_back(w);
            }
        }
        // Also reached when the lists named held only blank lines.
        if (o.files.empty()) {
            error = _("送るファイルを指定してください");
            return -1;
        }
    } else if (mode == "receive") {
        o.mode = Mode::receive;
        // One directory and at least one name: "receive up A.ZIP B.ZIP" gives dir "up" and two
        // names.
        if (words.size() < 2) {
            error = _("受け取るディレクトリと名前を指定してください");
            return -1;
        }
        o.dir = words[0];
        o.names.assign(words.begin() + 1, words.end());
    } else {
        error = with_value(_("%s は send でも receive でもありません"), mode);
        return -1;
    }
    // Descriptor 0 counts as a socket given, hence >= 0. Neither option is no error.
    const int lines = (o.line.empty() ? 0 : 1) + (o.socket_fd >= 0 ? 1 : 0);
    if (lines > 1) {
        error = _("--line と --socket は同時に使えません");
        return -1;
    }
    return 0;
}

}  // namespace kovhost
