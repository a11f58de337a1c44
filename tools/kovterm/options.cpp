/*
 * Walks the arguments once from left to right and fills a TermOptions, stopping with a message at
 * the first one it cannot accept. One index is shared by reference down to the helper that fetches
 * a value, so a value taken from the next argument moves the outer loop past it. The serial
 * options are tried last, by a helper whose result tells a good value, a bad one and an unknown
 * option apart. On failure the fields set so far keep their values.
 */
#include "options.h"

#include <cstring>

#include "platform/messages.h"

namespace {

// A value in the same word (-e^]) or the next argument.
bool take_value(int argc, char** argv, int& i, size_t at, std::string& out) {
    // For -b9600 `at` is 2 and the value is "9600"; for a lone -b or --baud it lands on the
    // terminating null, so the next argument is used.
    if (argv[i][at] != '\0') {
        out = argv[i] + at;
        return true;
    }
    if (i + 1 >= argc) return false;
    // Moves the caller's index as well, so the value is not parsed again as an option. It is taken
    // even when it begins with a dash.
    out = argv[++i];
    return true;
}

// A short option (-b, or -b9600 in one word) or its long name (--baud 9600); `at` is where the
// value would start in the same word.
bool is_option(const std::string& arg, const char* short_name, const char* long_name, size_t& at) {
    // A long name must match whole: --baud=9600 matches neither form and ends up as an unknown
    // option.
    if (arg == long_name) {
        at = arg.size();
        return true;
    }
    if (arg.starts_with(short_name)) {
        at = std::strlen(short_name);
        return true;
    }
    return false;
}

std::optional<uint32_t> decimal(const std::string& text, uint32_t most) {
    // Nine digits make at most 999999999, which fits 32 bits, so the sum below cannot overflow
    // whatever `most` is.
    if (text.empty() || text.size() > 9) return std::nullopt;
    uint32_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    // Zero is refused along with values above `most`; leading zeros pass, so "08" reads as 8.
    if (n == 0 || n > most) return std::nullopt;
    return n;
}

// picocom's letters, and the words they stand for.
std::optional<Parity> parity_of(const std::string& v) {
    if (v == "n" || v == "none") return Parity::none;
    if (v == "o" || v == "odd") return Parity::odd;
    if (v == "e" || v == "even") return Parity::even;
    return std::nullopt;
}

std::optional<Flow> flow_of(const std::string& v) {
    if (v == "n" || v == "none") return Flow::none;
    if (v == "x" || v == "xon-xoff" || v == "xonxoff") return Flow::xon_xoff;
    if (v == "h" || v == "hardware" || v == "rts-cts") return Flow::hardware;
    return std::nullopt;
}

std::string bad_value(const std::string& arg, const std::string& value, const char* wanted) {
    return arg + _(" の値 '") + value + _("' は使えません（") + wanted + _("）");
}

// The serial settings; an empty result when the option is one of them and its value is good,
// "-" when the option is none of them.
std::string serial_option(int argc, char** argv, int& i, SerialSettings& s) {
    const std::string arg = argv[i];
    size_t at = 0;
    std::string v;
    auto value = [&] { return take_value(argc, argv, i, at, v); };
    if (is_option(arg, "-b", "--baud", at)) {
        if (!value()) return arg + _(" には速度が要ります（9600 など）");
        s.baud = decimal(v, 100000000);
        if (!s.baud) return bad_value(arg, v, _("ビット／秒の数"));
    } else if (is_option(arg, "-d", "--databits", at)) {
        if (!value()) return arg + _(" にはビット数が要ります（5-8）");
        const auto n = decimal(v, 8);
        // decimal() has capped the value at 8, and this sets the lower end. serial_termios()
        // indexes a table of four sizes with the bits less 5, so nothing outside 5 to 8 may get
        // through.
        if (!n || *n < 5) return bad_value(arg, v, "5-8");
        s.data_bits = static_cast<uint8_t>(*n);
    } else if (is_option(arg, "-y", "--parity", at)) {
        // The assignment inside the condition stores the parity and tests it at once. With no
        // argument left, v is still empty and the message shows an empty value.
        if (!value() || !(s.parity = parity_of(v))) return bad_value(arg, v, "o, e, n");
    } else if (is_option(arg, "-p", "--stopbits", at)) {
        const auto n = value() ? decimal(v, 2) : std::nullopt;
        if (!n) return bad_value(arg, v, "1, 2");
        s.stop_bits = static_cast<uint8_t>(*n);
    } else if (is_option(arg, "-f", "--flow", at)) {
        if (!value() || !(s.flow = flow_of(v))) return bad_value(arg, v, "x, h, n");
    } else {
        // No value has been fetched on this path, so `i` still points at the unknown option.
        return "-";
    }
    return {};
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
        // Returns before the check for a missing line, so -h works alone. An error in an earlier
        // argument is still reported first, as parsing has stopped there.
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            return {};
        }
        if (arg == "--version") {
            o.version = true;
            return {};
        }
        // A lone "-" is too short to be an option and is stored as the line; the check after the
        // loop refuses it with its own message.
        if (arg.size() < 2 || arg[0] != '-') {
            if (!o.line.empty()) return _("回線は 1 つだけです（kov のオプションは -- の後に）");
            o.line = arg;
            continue;
        }
        std::string value;
        // Flags are compared as whole words, so they cannot be joined: -nr is unknown.
        if (arg == "-n" || arg == "--no-auto") {
            o.auto_start = false;
        } else if (arg == "-r" || arg == "--relay") {
            o.relay = true;
        } else if (arg.starts_with("-e") || arg == "--escape") {
            // The long name has no value in its own word, so `at` is its length; for -e it is 2,
            // which makes -e^] yield "^]".
            if (!take_value(argc, argv, i, arg == "--escape" ? arg.size() : 2, value)) {
                return arg + _(" にはキーが要ります（^] か 1 文字）");
            }
            const auto key = parse_escape_key(value);
            if (!key)
                return _("エスケープキー '") + value + _("' は ^X の形でも 1 文字でもありません");
            o.escape_key = *key;
        } else if (arg.starts_with("-l") || arg == "--log") {
            if (!take_value(argc, argv, i, arg == "--log" ? arg.size() : 2, value) ||
                value.empty()) {
                return arg + _(" にはファイル名が要ります");
            }
            o.log_path = value;
        } else if (std::string why = serial_option(argc, argv, i, o.serial); why != "-") {
            if (!why.empty()) return why;
        } else {
            return _("オプション ") + arg + _(" は解釈できません");
        }
    }
    // After "--" the index is at kov's first option; without it the index equals argc and nothing
    // is copied.
    for (; i < argc; ++i) o.kov_args.emplace_back(argv[i]);
    if (o.line.empty()) return _("回線が指定されていません");
    if (o.line == "-")
        return _("回線にはデバイスかアドレスを指定してください（標準入力はキーボードです）");
    return {};
}

// The help, a line an entry, each looked up in the catalog.
constexpr const char* USAGE[] = {
    N_("使い方: kovterm [オプション] 回線 [-- kov のオプション]\n"),
    N_("回線 (デバイス、tcp:ホスト:ポート、telnet:ホスト:ポート) の端末。ホストの ENQ が\n"),
    N_("B Plus の転送を始めると kov を起動する。\n"),
    N_("  -e キー, --escape キー    メニューを開くエスケープキー (既定 ^])\n"),
    N_("  -n, --no-auto             ホストの ENQ で kov を起動しない (メニューからは起動できる)\n"),
    N_("  -r, --relay               kov に回線を疑似端末で中継して渡す (tcp: と telnet: は常に)\n"),
    N_("  -l ファイル, --log ファイル  メニューで始めるセッションログ (kovterm.log)\n"),
    N_("  -b 速度, --baud 速度      シリアルデバイスの速度 (9600、115200 など)\n"),
    N_("  -d 数, --databits 数      データビット (5-8)\n"),
    N_("  -y o|e|n, --parity o|e|n  パリティ (奇数、偶数、なし)\n"),
    N_("  -p 1|2, --stopbits 1|2    ストップビット\n"),
    N_("  -f x|h|n, --flow x|h|n    フロー制御 (XON/XOFF、RTS/CTS、なし)\n"),
    N_("                            (指定しなければデバイスの設定はそのまま)\n"),
    N_("  -h, --help                この説明\n"),
    N_("  --version                 版\n"),
    N_("メニュー (エスケープキーの後): q 終了、b ブレーク送信、k kov 起動、l セッション\n"),
    N_("ログの開始/停止、エスケープキーをもう一度でそのキーをホストへ。ほかのキーで戻る。\n"),
    N_("kov (kovterm と同じ場所、なければ PATH) を kov のオプションと KOV で起動する。\n"),
    N_("終了コード: 0、1 使い方の誤り、3 回線を開けない、128+N シグナル。\n"),
};

// The table holds untranslated text, and each line is looked up here, at call time, so the catalog
// has to be open by then.
std::string term_usage() {
    std::string text;
    for (const char* line : USAGE) text += _(line);
    return text;
}
