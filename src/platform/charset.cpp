#include "platform/charset.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>

namespace {

constexpr const char* HOST_CHARSET = "CP932";  // code page 932 as DOS has it, not plain SHIFT_JIS

bool is_trail_byte(uint8_t b) {
    return b >= 0x40 && b <= 0xFC && b != 0x7F;
}

// What counts as UTF-8: its names, and the C locale's ASCII, of which UTF-8 is a superset.
bool names_utf8(const std::string& name) {
    static const char* const names[] = {"UTF-8", "UTF8", "C", "POSIX", "ANSI_X3.4-1968", ""};
    for (const char* n : names) {
        if (strcasecmp(name.c_str(), n) == 0) return true;
    }
    return false;
}

enum class Source { Utf8, Cp932, Other };

// How many bytes to skip over a character iconv refused (unconvertible or malformed), so that
// one '?' stands for one character and nothing after it is lost.
size_t refused_length(Source source, const uint8_t* p, size_t left) {
    if (source == Source::Cp932) {
        return left >= 2 && cp932_lead_byte(p[0]) && is_trail_byte(p[1]) ? 2 : 1;
    }
    if (source == Source::Utf8) {
        const uint8_t b = p[0];
        size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
        if (b < 0xC2 || n > left) return 1;
        for (size_t i = 1; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return 1;
        }
        return n;
    }
    return 1;
}

// One iconv descriptor, closed with its owner.
class Converter {
public:
    Converter() = default;
    ~Converter() { reset(); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool open(const char* to, const char* from, Source source) {
        reset();
        cd_ = iconv_open(to, from);
        source_ = source;
        return cd_ != reinterpret_cast<iconv_t>(-1);
    }
    void reset() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
        cd_ = reinterpret_cast<iconv_t>(-1);
    }

    // Converts all of `in`; a refused character becomes '?'. An incomplete character at the end
    // becomes '?' too (the streaming caller holds it back before it gets here).
    std::string convert(std::string_view in) {
        std::string out;
        if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::string(in);
        out.resize(in.size() * 2 + 16);
        char* src = const_cast<char*>(in.data());
        size_t src_left = in.size();
        char* dst = out.data();
        size_t dst_left = out.size();
        auto grow = [&] {
            const size_t used = out.size() - dst_left;
            out.resize(out.size() * 2);
            dst = out.data() + used;
            dst_left = out.size() - used;
        };
        while (src_left > 0) {
            if (iconv(cd_, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1)) break;
            if (errno == E2BIG) {
                grow();
                continue;
            }
            // A charset named with //IGNORE has skipped what it refused and tells so at the end.
            if (src_left == 0) break;
            // EILSEQ (malformed or unconvertible) and EINVAL (cut short at the end).
            const size_t skip =
                errno == EINVAL
                    ? src_left
                    : refused_length(source_, reinterpret_cast<uint8_t*>(src), src_left);
            // A stateful charset (ISO-2022-JP) may be in a two-byte mode here: the '?' is
            // written in the initial state, or it would pair with the next byte.
            to_initial_state(dst, dst_left, grow);
            if (dst_left < 1) grow();
            *dst++ = '?';
            --dst_left;
            src += skip;
            src_left -= skip;
        }
        // Back to the initial shift state, so that each piece stands on its own.
        to_initial_state(dst, dst_left, grow);
        out.resize(out.size() - dst_left);
        return out;
    }

private:
    template <typename Grow>
    void to_initial_state(char*& dst, size_t& dst_left, Grow& grow) {
        while (iconv(cd_, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) {
            if (errno == E2BIG) {
                grow();
                continue;
            }
            // A letter the source held back for its combining marks (CP1255, TCVN) that the
            // target has no form for: a '?', and the held letter dropped, or it would refuse
            // every later piece.
            (void)iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            if (dst_left < 1) grow();
            *dst++ = '?';
            --dst_left;
            return;
        }
    }

    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
    Source source_ = Source::Other;
};

// ASCII as every console charset must write it, but '\' and '~', which JIS X 0201 (plain
// Shift-JIS) gives other meanings.
constexpr std::string_view ASCII_TEXT =
    "\r\n\t !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
    "abcdefghijklmnopqrstuvwxyz{|}";

// Single bytes (a line feed, a key's echo) reach the console unconverted, and the log takes
// texts up to a NUL: a charset that writes ASCII otherwise (UTF-16, UTF-7, EBCDIC, one that
// announces itself first) cannot be the console's.
bool keeps_ascii(Converter& c) {
    return c.convert(ASCII_TEXT) == ASCII_TEXT;
}

}  // namespace

struct TextEdge::Impl {
    std::string charset = "UTF-8";
    bool utf8 = true;
    Converter utf8_to_console;
    Converter host_to_console;
    Converter host_to_local;
    Converter local_to_host;
    std::string held;  // a code page 932 lead byte waiting for its second byte
};

TextEdge::TextEdge() : impl_(std::make_unique<Impl>()) {
    set_console_charset("UTF-8");
}
TextEdge::~TextEdge() = default;

void TextEdge::configure_from_environment() {
    const char* forced = getenv("KOVCHARSET");
    if (forced != nullptr && forced[0] != '\0') {
        set_console_charset(forced);
        return;
    }
    // Ask the locale without keeping it: other code's ctype calls must stay in the C locale.
    const char* current = setlocale(LC_CTYPE, nullptr);
    const std::string saved = current != nullptr ? current : "C";
    std::string codeset = "UTF-8";
    if (setlocale(LC_CTYPE, "") != nullptr) {
        const char* cs = nl_langinfo(CODESET);
        if (cs != nullptr) codeset = cs;
    }
    (void)setlocale(LC_CTYPE, saved.c_str());
    set_console_charset(codeset.c_str());
}

void TextEdge::set_console_charset(const char* charset) {
    Impl& s = *impl_;
    s.charset = charset != nullptr ? charset : "UTF-8";
    s.utf8 = names_utf8(s.charset);
    const char* target = s.utf8 ? "UTF-8" : s.charset.c_str();
    bool ok = s.utf8 || s.utf8_to_console.open(target, "UTF-8", Source::Utf8);
    ok = ok && s.host_to_console.open(target, HOST_CHARSET, Source::Cp932) &&
         s.host_to_local.open(target, HOST_CHARSET, Source::Cp932) &&
         s.local_to_host.open(HOST_CHARSET, target, s.utf8 ? Source::Utf8 : Source::Other);
    ok = ok && (s.utf8 || keeps_ascii(s.utf8_to_console)) && keeps_ascii(s.host_to_console);
    if (!ok) {
        // A charset iconv does not know, or one that cannot be a console's: UTF-8, the safest
        // guess for a Linux console.
        s.charset = "UTF-8";
        s.utf8 = true;
        s.utf8_to_console.reset();
        (void)s.host_to_console.open("UTF-8", HOST_CHARSET, Source::Cp932);
        (void)s.host_to_local.open("UTF-8", HOST_CHARSET, Source::Cp932);
        (void)s.local_to_host.open(HOST_CHARSET, "UTF-8", Source::Utf8);
    }
    s.held.clear();
}

bool TextEdge::console_is_utf8() const {
    return impl_->utf8;
}

std::string TextEdge::to_console(std::string_view utf8) {
    if (impl_->utf8) return std::string(utf8);
    return impl_->utf8_to_console.convert(utf8);
}

std::string TextEdge::host_to_console(std::string_view cp932) {
    Impl& s = *impl_;
    std::string piece = s.held + std::string(cp932);
    s.held.clear();
    // Walk the characters: a lead byte as the very last byte waits for the next piece.
    size_t i = 0;
    while (i < piece.size()) {
        if (cp932_lead_byte(static_cast<uint8_t>(piece[i]))) {
            if (i + 1 == piece.size()) {
                s.held = piece.substr(i);
                piece.resize(i);
                break;
            }
            i += 2;
        } else {
            i += 1;
        }
    }
    return s.host_to_console.convert(piece);
}

std::string TextEdge::host_to_local(std::string_view cp932) {
    return impl_->host_to_local.convert(cp932);
}

std::string TextEdge::local_to_host(std::string_view local) {
    return impl_->local_to_host.convert(local);
}
