#include "platform/charset.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <vector>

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

enum class Source { utf8, cp932, other };

// How many bytes to skip over a character iconv refused (unconvertible or malformed), so that
// one '?' stands for one character and nothing after it is lost.
size_t refused_length(Source source, const uint8_t* p, size_t left) {
    if (source == Source::cp932) {
        return left >= 2 && cp932_lead_byte(p[0]) && is_trail_byte(p[1]) ? 2 : 1;
    }
    if (source == Source::utf8) {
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

// The code point of a whole UTF-8 sequence of `n` bytes.
uint32_t utf8_code_point(const uint8_t* p, size_t n) {
    uint32_t c = n == 2 ? p[0] & 0x1Fu : n == 3 ? p[0] & 0x0Fu : p[0] & 0x07u;
    for (size_t i = 1; i < n; ++i) c = c << 6 | (p[i] & 0x3Fu);
    return c;
}

std::string utf8_of(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | c >> 6));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xE0 | c >> 12));
        s.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return s;
}

// What a charset that lacks a character may have instead, closest first: Japanese charsets
// disagree on which of a pair of look-alikes they carry (CP932's full-width minus is EUC-JP's
// minus sign), and the full-width forms of ASCII have ASCII itself.
std::vector<uint32_t> stand_ins(uint32_t c) {
    struct Pair {
        uint32_t a;
        uint32_t b;
    };
    static const Pair look_alikes[] = {{0xFF0D, 0x2212}, {0xFF5E, 0x301C}, {0x2225, 0x2016},
                                       {0xFFE0, 0x00A2}, {0xFFE1, 0x00A3}, {0xFFE2, 0x00AC}};
    std::vector<uint32_t> out;
    for (const Pair& p : look_alikes) {
        if (c == p.a) out.push_back(p.b);
        if (c == p.b) out.push_back(p.a);
    }
    if (c >= 0xFF01 && c <= 0xFF5E) out.push_back(c - 0xFEE0);
    if (c == 0x2212) out.push_back('-');
    if (c == 0x301C) out.push_back('~');
    if (c == 0x2016) out.push_back('|');
    if (c == 0x3000) out.push_back(' ');
    if (c == 0x3001) out.push_back(',');
    if (c == 0x3002) out.push_back('.');
    return out;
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
        // A refused host character is looked up by its code point.
        if (source == Source::cp932) {
            from_host_ = iconv_open("UTF-8", from);
            stand_in_cd_ = iconv_open(to, "UTF-8");
        }
        return cd_ != reinterpret_cast<iconv_t>(-1);
    }
    void reset() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
        if (from_host_ != reinterpret_cast<iconv_t>(-1)) iconv_close(from_host_);
        if (stand_in_cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(stand_in_cd_);
        cd_ = reinterpret_cast<iconv_t>(-1);
        from_host_ = reinterpret_cast<iconv_t>(-1);
        stand_in_cd_ = reinterpret_cast<iconv_t>(-1);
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
            const std::string_view refused(src, skip);
            src += skip;
            src_left -= skip;
            if (errno == EILSEQ && stand_in(refused, dst, dst_left, grow)) continue;
            // A stateful charset (ISO-2022-JP) may be in a two-byte mode here: the '?' is
            // written in the initial state, or it would pair with the next byte.
            to_initial_state(dst, dst_left, grow);
            if (dst_left < 1) grow();
            *dst++ = '?';
            --dst_left;
        }
        // Back to the initial shift state, so that each piece stands on its own.
        to_initial_state(dst, dst_left, grow);
        out.resize(out.size() - dst_left);
        return out;
    }

private:
    // The closest character the target has for one it refused, written in its place; false
    // when it has none of them.
    template <typename Grow>
    bool stand_in(std::string_view refused, char*& dst, size_t& dst_left, Grow& grow) {
        std::string utf8;
        if (source_ == Source::utf8) {
            utf8 = std::string(refused);
        } else if (source_ == Source::cp932 && from_host_ != reinterpret_cast<iconv_t>(-1)) {
            char out[8] = {};
            char* in = const_cast<char*>(refused.data());
            size_t in_left = refused.size();
            char* o = out;
            size_t o_left = sizeof out;
            if (iconv(from_host_, &in, &in_left, &o, &o_left) == static_cast<size_t>(-1)) {
                (void)iconv(from_host_, nullptr, nullptr, nullptr, nullptr);
                return false;
            }
            utf8.assign(out, sizeof out - o_left);
        }
        if (utf8.size() < 2 || utf8.size() > 3) return false;
        const uint32_t c =
            utf8_code_point(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
        // The host side's stand-ins go through a UTF-8 descriptor of their own, each piece
        // from and back to the initial shift state.
        const bool own = source_ == Source::utf8;
        iconv_t cd = own ? cd_ : stand_in_cd_;
        if (cd == reinterpret_cast<iconv_t>(-1)) return false;
        for (const uint32_t other : stand_ins(c)) {
            std::string text = utf8_of(other);
            if (!own) to_initial_state(dst, dst_left, grow);
            while (dst_left < 16) grow();
            char* in = text.data();
            size_t in_left = text.size();
            if (iconv(cd, &in, &in_left, &dst, &dst_left) == static_cast<size_t>(-1)) continue;
            if (!own) (void)iconv(cd, nullptr, nullptr, &dst, &dst_left);
            return true;
        }
        return false;
    }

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
    iconv_t from_host_ = reinterpret_cast<iconv_t>(-1);
    iconv_t stand_in_cd_ = reinterpret_cast<iconv_t>(-1);
    Source source_ = Source::other;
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
    std::string refused;
};

TextEdge::TextEdge() : impl_(std::make_unique<Impl>()) {
    set_console_charset("UTF-8");
}
TextEdge::~TextEdge() = default;

void TextEdge::configure_from_environment() {
    const char* forced = getenv("KOVCHARSET");
    impl_->refused.clear();
    if (forced != nullptr && forced[0] != '\0') {
        if (!set_console_charset(forced)) impl_->refused = forced;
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

bool TextEdge::set_console_charset(const char* charset) {
    Impl& s = *impl_;
    s.charset = charset != nullptr ? charset : "UTF-8";
    s.utf8 = names_utf8(s.charset);
    const char* target = s.utf8 ? "UTF-8" : s.charset.c_str();
    bool ok = s.utf8 || s.utf8_to_console.open(target, "UTF-8", Source::utf8);
    ok = ok && s.host_to_console.open(target, HOST_CHARSET, Source::cp932) &&
         s.host_to_local.open(target, HOST_CHARSET, Source::cp932) &&
         s.local_to_host.open(HOST_CHARSET, target, s.utf8 ? Source::utf8 : Source::other);
    ok = ok && (s.utf8 || keeps_ascii(s.utf8_to_console)) && keeps_ascii(s.host_to_console);
    if (!ok) {
        // A charset iconv does not know, or one that cannot be a console's: UTF-8, the safest
        // guess for a Linux console.
        s.charset = "UTF-8";
        s.utf8 = true;
        s.utf8_to_console.reset();
        (void)s.host_to_console.open("UTF-8", HOST_CHARSET, Source::cp932);
        (void)s.host_to_local.open("UTF-8", HOST_CHARSET, Source::cp932);
        (void)s.local_to_host.open(HOST_CHARSET, "UTF-8", Source::utf8);
    }
    s.held.clear();
    return ok;
}

bool TextEdge::console_is_utf8() const {
    return impl_->utf8;
}

const std::string& TextEdge::refused_charset() const {
    return impl_->refused;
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
