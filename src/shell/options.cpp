/*
 * Turns the KOV variable and the command line into Options and RunSettings. parse_env() and
 * parse_args() both feed parse_options(), which walks the text with a cursor that the take_
 * helpers move past the values they read. A negative result stops the parsing at once and travels
 * up to the entry, which makes the exit code of it. parse_env() has to run before parse_args():
 * later options override earlier ones, and parse_args() ends by filling in the default block size.
 */
#include "shell/options.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/messages.h"
#include "shell/shell_context.h"

namespace {

// Rows "digit kind number": block units, S a line speed or P a packet size, the number itself.
constexpr const char* number_table[] = {
    "1S50",    "1S75",   "1S110",  "1S134",  "1S150",  "1S200",  "1S300",
    "2S600",   "4S1200", "6S1800", "8S2400", "8S4800", "8S9600", "8S19200",
    "8S38400", "1P128",  "2P256",  "4P512",  "8P1024",
};

constexpr const char* NO_MEMORY = N_("メモリが足りません\n");

#if defined(__clang__)
// Clang defines __GNUC__ as well, so it has to be tested for first.
#define KOV_COMPILER "Clang " __clang_version__
#elif defined(__GNUC__)
#define KOV_COMPILER "GCC " __VERSION__
#else
#define KOV_COMPILER __VERSION__
#endif

constexpr const char* BUILD_NOTE[] = {
    N_("コンパイラ: "),
    KOV_COMPILER "\n",  // the compiler's own words, as they are
    N_("ビルド: CMake, C++20\n"),
};

// A line of the source for each line of the help.
// clang-format off
constexpr const char* HELP[] = {
    N_("使い方: kov [-オプション...] [ファイル名...]  (環境変数 KOV のオプションが先に効きます)\n"),
    N_("  -a         追加モード: 受信は既存のファイルに追加し、送信は複数のファイルを一続きに送る\n"),
    N_("  -b         送信するファイルのデータ形式をバイナリ (B) とする\n"),
    N_("  -c         転送が終わっても終了せず、次の転送を待つ\n"),
    N_("  -d 名前    ファイルを置くディレクトリ (-u も同じ)\n"),
    N_("  -e         始めに ENQ への応答を送らない (-e= は CR を、-e=^j は LF を先に送る)\n"),
    N_("  -f         同じ名前のファイルを確かめずに置き換える\n"),
    N_("  -h         この説明を表示する (--help も同じ、終了コードは 0)\n"),
    N_("  -i数字     転送速度と残り時間を表示する間隔 (0-9)\n"),
    N_("  -j         受信したファイルにホストの日付と時刻をつけない\n"),
    N_("  -k16進数   引用する制御コードのマスク Q1-Q8 (16 桁まで)\n"),
    N_("  -l         テキストファイルの受信内容を表示する\n"),
    N_("  -log[=名前] ログファイルに記録する (既定の名前は kovlog.log)\n"),
    N_("  -n         (何もしない)\n"),
    N_("  -p[数字]   使うシリアルポート (-p は 1、-p2 は 2、指定しなければ 0)\n"),
    N_("  -q         終了時に XON を送る\n"),
    N_("  -r         中断した転送の再開を許す\n"),
    N_("  -s         終了時にベルを鳴らさない\n"),
    N_("  -t         メッセージを表示せず、ベルも鳴らさない\n"),
    N_("  -v         詳しいメッセージを表示する\n"),
    N_("  -w数字     ブロックの大きさ (128 バイト単位、1-255)\n"),
    N_("  -x数字     最低の転送速度 (10 バイト/秒単位)、これより遅いと転送を中止する\n"),
    N_("  -y         ビルドの情報とこの説明を表示する (--version は版とビルドの情報)\n"),
    N_("  -5, -7     (何もしない)\n"),
    N_("  -速度      回線速度 50-38400 に合うブロックの大きさを選ぶ (回線の設定は変えない)\n"),
    N_("  -128, -256, -512, -1024  パケットの大きさ (バイト)\n"),
};
// clang-format on

void show_build_note(ShellContext& sh) {
    // The tables hold the texts untranslated; _() is applied here, when a line is shown.
    for (const char* line : BUILD_NOTE) sh.output.out_warning(_(line));
}

void show_help(ShellContext& sh) {
    for (const char* line : HELP) sh.output.out_warning(_(line));
}

// The long forms a Unix user tries first, as whole words on the command line only; they go where
// the help of -h goes, never onto the line.
int16_t long_option(ShellContext& sh, const char* arg) {
    if (std::strcmp(arg, "--help") == 0) {
        show_help(sh);
        return PARSE_EXIT_0;
    }
    if (std::strcmp(arg, "--version") == 0) {
        sh.output.out_warning("kov " KOV_VERSION "\n");
        show_build_note(sh);
        return PARSE_EXIT_0;
    }
    // Other words with two dashes go on to parse_options(), which skips every '-', so "--v" acts
    // like "-v".
    return 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char* end_of_word(const char* p) {
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    return p;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The decimal digits at p, all of them, wrapping at 16 bits like the original's arithmetic.
uint16_t take_number(const char*& p) {
    uint16_t n = 0;
    while (is_digit(*p)) {
        n = static_cast<uint16_t>(n * 10 + (*p - '0'));
        ++p;
    }
    return n;
}

// Two hex digits make one byte, the high one first: "14D4" sets byte 0 to 0x14 and byte 1 to 0xD4.
// A digit without a partner is read but stores nothing, and bytes that are not reached keep their
// earlier value.
void take_quote_mask(ShellContext& sh, const char*& p) {
    int high = 0;
    for (int i = 0; i < 16; ++i) {
        const int v = hex_value(*p);
        if (v < 0) break;
        ++p;
        if (i % 2 == 0) {
            high = v;
        } else {
            sh.options.quote_mask[i / 2] = static_cast<uint8_t>(high << 4 | v);
        }
    }
}

void take_directory(ShellContext& sh, const char*& p) {
    auto& area = sh.settings.directory_area;
    int n = 0;
    while (*p != '\0' && *p != ' ' && n < DIRECTORY_AREA_SIZE - 1) area[n++] = *p++;
    area[n] = '\0';
    sh.options.directory = area.data();
    if (*p == ' ') ++p;
}

// e: no ENQ reply at the start; "=" sends CR first, "=^j" LF.
void take_enq_option(ShellContext& sh, const char*& p) {
    sh.options.flags &= static_cast<uint16_t>(~FLAG_ENQ_REPLY);
    if (*p != '=') return;
    ++p;
    if (p[0] == '^' && p[1] == 'j') {
        p += 2;
        sh.settings.first_byte = 10;
    } else {
        sh.settings.first_byte = 13;
    }
}

// l: "log", "log=name" (the log), or the echo of text files. 0, or the parse's negative result.
int16_t take_l_option(ShellContext& sh, const char*& p) {
    // Both letters have to follow. Otherwise only the l is used up and what follows is read as
    // further options: "lv" turns on the echo and then the detailed messages.
    if (!((p[0] == 'o' || p[0] == 'O') && (p[1] == 'g' || p[1] == 'G'))) {
        sh.options.message_bits |= MESSAGE_ECHO;
        return 0;
    }
    p += 2;
    sh.options.flags |= FLAG_LOG;
    if (*p == '=') {
        const int16_t used = take_log_name(sh, p);
        if (used < 0) return used;
        // The cursor skips the '=' and the whole name, so letters and dashes inside a log name are
        // not taken for options.
        p = end_of_word(p + 1);
    }
    return 0;
}

// `next`, when not NUL, is the value that makes the option unusable (p3: there is no port 3).
int16_t unrecognised(ShellContext& sh, char c, char next = '\0') {
    sh.output.out_warning(_("オプション "));
    sh.output.err_char(static_cast<uint8_t>(c));
    if (next != '\0') sh.output.err_char(static_cast<uint8_t>(next));
    sh.output.out_warning(_(" は解釈できません\n"));
    show_build_note(sh);
    show_help(sh);
    return PARSE_EXIT_1;
}

}  // namespace

// The move assignment takes `next` out of the front node before that node is deleted, so each
// deletion finds no chain behind it.
FileNameList::~FileNameList() {
    while (first) first = std::move(first->next);
}

int16_t parse_env(ShellContext& sh, char** envp) {
    if (envp == nullptr) return 0;
    for (char** entry = envp; *entry != nullptr; ++entry) {
        // The '=' is part of the comparison, so KOVWAIT and KOVWINDOW do not match. If there are
        // several KOV entries, they are applied in turn.
        if (std::strncmp(*entry, "KOV=", 4) != 0) continue;
        // A trailing d or u without a directory does nothing here.
        const int16_t r = parse_options(sh, *entry + 4);
        if (r < 0) return r;
    }
    return 0;
}

int16_t parse_args(ShellContext& sh, int argc, char** argv) {
    bool directory_next = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (directory_next) {
            directory_next = false;
            // Taken whole, even when it begins with '-' or contains spaces. Only the pointer is
            // stored, so argv must outlive the options.
            sh.options.directory = arg;
        } else if (arg[0] == '-') {
            if (long_option(sh, arg) < 0) return PARSE_EXIT_0;
            const int16_t r = parse_options(sh, arg);
            if (r < 0) return r;
            // 1 means the text ended right after d or u, so the name is the next argument.
            directory_next = r == 1;
        } else {
            const int16_t r = add_file_name(sh, arg);
            if (r < 0) return r;
        }
    }
    // The default has to wait until all options are read, since match_number() takes 0 as "not yet
    // set". 16 units of 128 bytes are 2048 bytes.
    if (sh.options.block_units == 0) sh.options.block_units = 16;
    return 0;
}

int16_t parse_options(ShellContext& sh, const char* text) {
    Options& o = sh.options;
    RunSettings& s = sh.settings;
    int16_t directory_next = 0;
    const char* p = text;
    while (*p != '\0') {
        // Spaces and dashes only separate, so "-b -r" in KOV means the same as "br".
        if (*p == ' ' || *p == '-') {
            ++p;
            continue;
        }
        // Numbers from the table are tried before single characters. "9600" matches as a whole
        // word and all its digits are skipped; a lone 5 or 7 is not in the table and reaches its
        // case in the switch.
        if (is_digit(*p) && match_number(sh, p) != 0) {
            while (is_digit(*p)) ++p;
            continue;
        }
        // The cursor is already past the letter here, so the cases and helpers find the option's
        // value at p.
        const char c = lower(*p++);
        switch (c) {
            case 'a':
                o.append = true;
                break;
            case 'b':
                o.flags |= FLAG_BINARY;
                break;
            case 'c':
                o.flags &= static_cast<uint16_t>(~FLAG_ONE_TRANSFER);
                break;
            case 'd':
            case 'u':
                // One space may stand between the letter and the name, as in KOV="d /tmp". If
                // nothing follows, the result 1 asks parse_args() for the next argument.
                if (*p == ' ') ++p;
                if (*p == '\0') {
                    directory_next = 1;
                } else {
                    take_directory(sh, p);
                }
                break;
            case 'e':
                take_enq_option(sh, p);
                break;
            case 'f':
                o.flags |= FLAG_OVERWRITE;
                break;
            case 'h':
                show_help(sh);
                // The entry makes exit code 1 of this, whereas --help ends with 0.
                return PARSE_EXIT_1;
            case 'i':
                if (is_digit(*p)) o.progress_interval = static_cast<int16_t>(*p++ - '0');
                break;
            case 'j':
                o.flags &= static_cast<uint16_t>(~FLAG_SET_TIME);
                break;
            case 'k':
                take_quote_mask(sh, p);
                break;
            case 'l': {
                const int16_t r = take_l_option(sh, p);
                if (r < 0) return r;
                break;
            }
            case 'n':
            case '5':
            case '7':
                break;
            case 'p':
                // Ports 0 to 2 only: a larger digit is no port, not port 0.
                if (is_digit(*p) && *p > '2') return unrecognised(sh, c, *p);
                s.port_select = is_digit(*p) ? static_cast<uint8_t>(*p++ - '0') : 1;
                break;
            case 'q':
                s.xon_at_end = true;
                break;
            case 'r':
                o.flags |= FLAG_RESUME;
                break;
            case 's':
                s.silent = true;
                break;
            case 't':
                // Order counts: a v or l after t sets its own bit again, while one before t is
                // cleared here.
                o.message_bits = 0;
                s.silent = true;
                break;
            case 'v':
                o.message_bits |= 2;
                break;
            case 'w': {
                // 0 changes nothing; a multiple of 256 puts block_units back to not set.
                const uint16_t n = take_number(p);
                // Only the low byte is kept: w300 gives 300 - 256 = 44.
                if (n != 0) o.block_units = static_cast<uint8_t>(n & 0xFF);
                break;
            }
            case 'x': {
                const uint16_t n = take_number(p);
                if (n != 0) o.min_speed = static_cast<int16_t>(n);
                break;
            }
            case 'y':
                show_build_note(sh);
                show_help(sh);
                return PARSE_EXIT_1;
            default:
                return unrecognised(sh, c);
        }
    }
    return directory_next;
}

// A row is a units digit, a kind letter and the number from its third character on. "9600" finds
// "8S9600" and gives 8 units if no block size is set yet; "256" finds "2P256" and gives 2 units
// even after an earlier w. 1 means the number was known, whether or not it changed anything.
uint16_t match_number(ShellContext& sh, const char* text) {
    for (const char* row : number_table) {
        if (word_compare(text, row + 2) != 0) continue;
        // A line speed only chooses a default: any earlier block size wins over it.
        if (row[1] == 'S' && sh.options.block_units != 0) return 1;
        sh.options.block_units = static_cast<uint8_t>(row[0] - '0');
        return 1;
    }
    return 0;
}

// Space, tab and NUL all count as the end of a word, so "1200 b" equals "1200", while "12" sorts
// before it. The loop stops at the first difference or common end and so reads past neither text.
int16_t word_compare(const char* a, const char* b) {
    auto at = [](const char* p) {
        return (*p == ' ' || *p == '\t') ? 0 : static_cast<unsigned char>(*p);
    };
    for (;; ++a, ++b) {
        const int ca = at(a);
        const int cb = at(b);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

int16_t take_log_name(ShellContext& sh, const char* at_equals) {
    const char* name = at_equals + 1;
    size_t length = 0;
    while (name[length] != '\0' && name[length] != ' ' && name[length] != '\t') ++length;
    // "log=" without a name keeps the current log name, the default or an earlier one; the 1
    // counts the '='.
    if (length == 0) return 1;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
    if (!copy) {
        sh.output.out_warning(_(NO_MEMORY));
        return PARSE_EXIT_2;
    }
    std::memcpy(copy.get(), name, length);
    copy[length] = '\0';
    sh.settings.log_name_copy = std::move(copy);
    // Has to follow the move above, which frees an earlier copy that log_name may still point to.
    sh.options.log_name = sh.settings.log_name_copy.get();
    // The count saturates for a name beyond 16 bits; parse_options skips the name by itself.
    return static_cast<int16_t>(length + 1 > INT16_MAX ? INT16_MAX : length + 1);
}

int16_t add_file_name(ShellContext& sh, const char* text) {
    const size_t length = std::strlen(text);
    std::unique_ptr<FileNameNode> node(new (std::nothrow) FileNameNode);
    // The nothrow forms give null instead of an exception, so a lack of memory becomes a message
    // and PARSE_EXIT_2. A node whose name could not be allocated is released on return, and the
    // list stays as it was.
    if (node) node->name.reset(new (std::nothrow) char[length + 1]);
    if (!node || !node->name) {
        sh.output.out_warning(_(NO_MEMORY));
        return PARSE_EXIT_2;
    }
    std::memcpy(node->name.get(), text, length + 1);
    FileNameList& list = sh.options.file_names;
    // Taken before the move, which leaves `node` empty; `last` needs the address afterwards.
    FileNameNode* added = node.get();
    if (list.last == nullptr) {
        list.first = std::move(node);
    } else {
        list.last->next = std::move(node);
    }
    list.last = added;
    return 0;
}
