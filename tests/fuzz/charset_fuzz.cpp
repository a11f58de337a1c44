// The console conversion: KOVCHARSET with any name, and the host's text and names through it.
// Whatever the charset, what the edge accepts keeps ASCII as it is (single bytes such as a line
// feed or a key's echo go to the console unconverted); the host's text comes out the same
// whether it arrives in one piece or in many (a lead byte at the end of a piece waits for its
// second byte), and as text the console's charset can read; a path from a host's name stays in
// the directory as the file functions read it; a TI name is the file alone in the DOS form and
// never ends inside a character.
//
// Input: two settings bytes, then records.
//   0: the console charset: bit 7 clear, an entry of CHARSETS (the index modulo its size);
//      bit 7 set, a name from the input: the next byte its length n (up to 63), then n bytes
//   1: bit 0 through the environment as the entry reads it (KOVCHARSET, or the locale's
//      charset when bit 1 makes KOVCHARSET empty and bits 2-3 choose LC_ALL), else set
//      directly; bits 4-5 the directory of option d (none, "dl", "a/b/", "/tmp/kov"); bits 6-7
//      the echo's block (128, 16, 2048, 24)
//   records: a tag byte, bits 3-7 a count n and n bytes after it; bits 0-2 what they are:
//      0 host text shown byte by byte, as the terminal state shows it
//      1 host text shown as one piece (up to its first NUL)
//      2 a downloaded text file's bytes, through the echo
//      3 our own text (any bytes, read as UTF-8): out_text, out_plain and out_warning
//      4 a host's file name: its local path, then that path as the name of an upload's TI
//      5 a user's file name: the same
//      6 a host TI's name, shown with the file information
//      7 another charset: the n bytes are its name, taken as byte 1 says
#include <iconv.h>
#include <stdio.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_paths.h"
#include "fuzz_support.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

// What a console might be set to: the usual ones, Japanese ones, stateful and wide encodings,
// EBCDIC, suffixes, and names iconv does not know.
const char* const CHARSETS[] = {
    "UTF-8",
    "utf8",
    "C",
    "POSIX",
    "CP932",
    "SHIFT_JIS",
    "SJIS",
    "EUC-JP",
    "EUC-JP-MS",
    "EUC-JISX0213",
    "SHIFT_JISX0213",
    "ISO-2022-JP",
    "ISO-2022-JP-3",
    "ISO-8859-1",
    "ASCII",
    "ANSI_X3.4-1968",
    "CP1252",
    "KOI8-R",
    "GB18030",
    "BIG5-HKSCS",
    "UTF-16",
    "UTF-16LE",
    "UCS-2",
    "UTF-32",
    "UTF-7",
    "UTF-7-IMAP",
    "ISO-2022-KR",
    "ISO-2022-CN-EXT",
    "IBM930",
    "IBM037",
    "TSCII",
    "CP1255",
    "UTF-8//TRANSLIT",
    "CP932//IGNORE",
    "ASCII//TRANSLIT",
    "EUC-JP//TRANSLIT//IGNORE",
    "",
    "nonexistent",
    "//",
    "UTF-8 ",
};
constexpr size_t CHARSET_COUNT = sizeof CHARSETS / sizeof CHARSETS[0];
const char* const LOCALES[4] = {"C.UTF-8", "C", "ja_JP.SJIS", "POSIX"};
const char* const DIRECTORIES[4] = {nullptr, "dl", "a/b/", "/tmp/kov"};
constexpr uint16_t ECHO_BLOCKS[4] = {128, 16, 2048, 24};

// Printable ASCII but '\' and '~', which JIS X 0201 gives other meanings, and the controls
// the console sees.
const std::string ASCII_PROBE =
    "\r\n\t !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
    "abcdefghijklmnopqrstuvwxyz{|}";

struct Settings {
    bool through_environment = false;
    bool locale = false;
    const char* lc_all = nullptr;
};

void apply_charset(Agent& a, const Settings& s, const std::string& name) {
    if (!s.through_environment) {
        a.shell.machine.text_edge().set_console_charset(name.c_str());
        return;
    }
    setenv("KOVCHARSET", s.locale ? "" : name.c_str(), 1);
    if (s.locale) setenv("LC_ALL", s.lc_all, 1);
    a.shell.machine.text_edge().configure_from_environment();
    unsetenv("KOVCHARSET");
    unsetenv("LC_ALL");
}

// The console bytes read back as UTF-8; false when they are no text in that charset.
bool decode(const std::string& charset, const std::string& bytes, std::string& out) {
    out.clear();
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        out = bytes;
        return true;
    }
    bool valid = true;
    std::string buffer(bytes.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char* o = buffer.data();
    size_t o_left = buffer.size();
    while (in_left > 0) {
        if (iconv(cd, &in, &in_left, &o, &o_left) != static_cast<size_t>(-1)) break;
        valid = false;
        if (errno == E2BIG || in_left == 0) break;  // four bytes out per byte in is room
        ++in;
        --in_left;
    }
    iconv_close(cd);
    out.assign(buffer.data(), buffer.size() - o_left);
    return valid;
}

// Bytes for a message: controls and bytes above 0x7E as \xNN.
std::string shown(const std::string& bytes) {
    std::string out;
    char hex[8];
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// UTF-8 text cut into its characters.
std::vector<std::string> characters(const std::string& utf8) {
    std::vector<std::string> out;
    for (size_t i = 0; i < utf8.size();) {
        size_t n = 1;
        while (i + n < utf8.size() && (static_cast<uint8_t>(utf8[i + n]) & 0xC0) == 0x80) ++n;
        out.push_back(utf8.substr(i, n));
        i += n;
    }
    return out;
}

// The charset the agent's edge settled on, as a probe edge set up the same way tells it: the
// name itself, or UTF-8 when the edge fell back to it.
std::string settled_charset(const TextEdge& probe, const std::string& name) {
    return probe.console_is_utf8() ? std::string("UTF-8") : name;
}

// Every charset the edge accepts keeps ASCII as it is.
void check_ascii(const Settings& s, const std::string& name) {
    TextEdge probe;
    if (s.through_environment && s.locale) {
        setenv("LC_ALL", s.lc_all, 1);
        probe.configure_from_environment();
        unsetenv("LC_ALL");
    } else {
        probe.set_console_charset(name.c_str());
    }
    const std::string ours = probe.to_console(ASCII_PROBE);
    const std::string hosts = probe.host_to_console(ASCII_PROBE);
    if (ours != ASCII_PROBE || hosts != ASCII_PROBE)
        std::fprintf(stderr, "charset \"%s\" does not keep ASCII\n", name.c_str());
    FUZZ_CHECK(ours == ASCII_PROBE);
    FUZZ_CHECK(hosts == ASCII_PROBE);
}

// The host's text in pieces against the same text in one piece.
class StreamCheck {
public:
    void start(const Settings& s, const std::string& name) {
        finish();
        name_ = s.through_environment && s.locale ? std::string() : name;
        pieces_.set_console_charset(name_.c_str());
        whole_text_.clear();
        shown_.clear();
        charset_ = settled_charset(pieces_, name_);
    }
    void piece(std::string_view text) {
        whole_text_ += text;
        shown_ += pieces_.host_to_console(text);
    }
    // The host's controls reach the console as they are: its ESC, SO and SI are a stateful
    // charset's shifts, and its text then reads as that charset's, not as code page 932's.
    // A suffix (//IGNORE) makes iconv skip one byte of a refused pair where the edge pairs
    // two: the pieces may then pair differently. glibc's ISO-2022-CN-EXT encoder writes
    // wrong text (no SO after a character of its SS3 set, one SS3 for two characters), and
    // its ISO-2022-CN decoders refuse the DEL their encoders write: only run, not compared.
    void finish() {
        if (whole_text_.empty()) return;
        if (strncasecmp(charset_.c_str(), "ISO-2022-CN", 11) == 0) {
            whole_text_.clear();
            shown_.clear();
            return;
        }
        TextEdge whole;
        whole.set_console_charset(name_.c_str());
        const std::string at_once = whole.host_to_console(whole_text_);
        std::string shown_text;
        std::string at_once_text;
        const bool shifts = whole_text_.find_first_of("\x0E\x0F\x1B") != std::string::npos;
        const bool suffix = name_.find('/') != std::string::npos;
        const bool valid = decode(charset_, shown_, shown_text) || shifts;
        (void)decode(charset_, at_once, at_once_text);
        const bool same = shown_text == at_once_text || suffix;
        if (!valid || !same)
            std::fprintf(stderr, "charset \"%s\": pieces give \"%s\", one piece \"%s\"\n",
                         charset_.c_str(), shown(shown_).c_str(), shown(at_once).c_str());
        FUZZ_CHECK(valid);
        FUZZ_CHECK(same);
        if (!shifts && !suffix) check_against_utf8(at_once_text);
        whole_text_.clear();
        shown_.clear();
    }

private:
    // The same text on a UTF-8 console, character for character: as many characters, ASCII
    // as itself, a character the charset cannot show as a '?'.
    void check_against_utf8(const std::string& decoded) const {
        if (charset_ == "UTF-8") return;
        TextEdge utf8;
        const std::vector<std::string> want = characters(utf8.host_to_console(whole_text_));
        const std::vector<std::string> got = characters(decoded);
        bool same = want.size() == got.size();
        for (size_t i = 0; same && i < want.size(); ++i) {
            const auto w = static_cast<uint8_t>(want[i][0]);
            // '\' and '~' are the yen sign and the overline in JIS X 0201's Roman half.
            const bool ascii = w < 0x80 && w != '\\' && w != '~';
            same = got[i] == want[i] || got[i] == "?" || !ascii;
        }
        if (!same)
            std::fprintf(stderr, "charset \"%s\" shows \"%s\" for \"%s\"\n", charset_.c_str(),
                         shown(decoded).c_str(), shown(utf8.host_to_console(whole_text_)).c_str());
        FUZZ_CHECK(same);
    }

    std::string name_;
    std::string charset_;
    TextEdge pieces_;
    std::string whole_text_;
    std::string shown_;
};

// A TI name is the file's own name in the DOS form: no directory (no '/' at all), no lower-case
// ASCII letter, at most 255 bytes, and it ends on a whole character.
void check_ti_name(Agent& a, const char* path) {
    FileInfo info;
    if (file_info_set_name(a.shell.machine.text_edge(), info, path) < 0) return;
    const uint8_t* name = info.name.get();
    FUZZ_CHECK(name != nullptr);
    const size_t n = name[0];
    FUZZ_CHECK(name[1 + n] == 0);
    size_t i = 0;
    while (i < n) {
        const uint8_t c = name[1 + i];
        FUZZ_CHECK(c != '/' && c != '\\' && !(c >= 'a' && c <= 'z'));
        i += dos_lead_byte(c) ? 2 : 1;
    }
    FUZZ_CHECK(i == n);
}

void name_record(Agent& a, const std::string& bytes, NameOrigin origin, const char* directory) {
    const std::string name = bytes.substr(0, bytes.find('\0'));
    if (build_local_path(a.transfer, name.c_str(), origin) < 0) return;
    const char* path = a.transfer.names.local_path.path.get();
    FUZZ_CHECK(path != nullptr);
    if (origin == NameOrigin::host) fuzz::check_host_path(path, fuzz::prefix_of(directory));
    check_ti_name(a, path);
}

void echo_start(Agent& a, uint16_t block) {
    a.transfer.echo.bytes.reset(new char[block]);
    a.transfer.echo.write_pos = 0;
    a.transfer.echo.held = 0;
    a.transfer.echo.limit = static_cast<uint16_t>(block > 4 ? block - 4 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t choice = in.take();
    const uint8_t settings = in.take();
    std::string charset;
    if ((choice & 0x80) == 0) {
        charset = CHARSETS[choice % CHARSET_COUNT];
    } else {
        for (size_t n = in.take() & 0x3F; n > 0 && in.rest_size() > 0; --n)
            charset += static_cast<char>(in.take());
    }
    Settings s;
    s.through_environment = (settings & 0x01) != 0;
    s.locale = (settings & 0x02) != 0;
    s.lc_all = LOCALES[settings >> 2 & 3];
    const char* directory = DIRECTORIES[settings >> 4 & 3];

    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    m.set_keyboard(false);
    Agent& a = rig.a;
    a.shell.options.message_bits = 2;
    a.transfer.settings.directory = directory;
    char* log_bytes = nullptr;
    size_t log_size = 0;
    a.shell.options.log_file = open_memstream(&log_bytes, &log_size);
    FUZZ_CHECK(a.shell.options.log_file != nullptr);
    a.shell.output.log_enable(1);
    echo_start(a, ECHO_BLOCKS[settings >> 6]);

    StreamCheck stream;
    apply_charset(a, s, charset);
    check_ascii(s, charset);
    stream.start(s, charset);

    while (in.rest_size() > 0) {
        const uint8_t tag = in.take();
        std::string bytes;
        for (size_t n = tag >> 3; n > 0 && in.rest_size() > 0; --n)
            bytes += static_cast<char>(in.take());
        switch (tag & 7) {
            case 0:
                for (char c : bytes) {
                    a.shell.output.out_host_char(static_cast<uint8_t>(c));
                    stream.piece(std::string_view(&c, 1));
                }
                break;
            case 1:
                a.shell.output.out_host_text(bytes.c_str());
                stream.piece(bytes.c_str());
                break;
            case 2:
                echo_block(a.transfer, static_cast<uint16_t>(bytes.size()),
                           reinterpret_cast<const uint8_t*>(bytes.data()));
                break;
            case 3:
                a.shell.output.out_text(bytes.c_str());
                a.shell.output.out_plain(bytes.c_str());
                a.shell.output.out_warning(bytes.c_str());
                break;
            case 4:
                name_record(a, bytes, NameOrigin::host, directory);
                break;
            case 5:
                name_record(a, bytes, NameOrigin::user, directory);
                break;
            case 6: {
                FileInfo& info = a.transfer.file_info;
                info.name.reset(new uint8_t[bytes.size() + 2]);
                info.name[0] = static_cast<uint8_t>(bytes.size());
                std::memcpy(info.name.get() + 1, bytes.data(), bytes.size());
                info.name[1 + bytes.size()] = 0;
                show_file_info(a.transfer);
                break;
            }
            case 7:
                charset = bytes;
                apply_charset(a, s, charset);
                check_ascii(s, charset);
                stream.start(s, charset);
                break;
        }
    }
    stream.finish();
    std::fclose(a.shell.options.log_file);
    a.shell.options.log_file = nullptr;
    std::free(log_bytes);
    return 0;
}
