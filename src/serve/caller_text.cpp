/*
 * Converts text between UTF-8 and a caller's charset one character at a time, and measures and
 * breaks it by the columns it fills on the caller's screen. Both directions use iconv descriptors
 * that the constructor opens, though utf8 needs none, and what cannot be converted becomes '?'
 * instead of failing the whole string. Measuring works on the UTF-8 text before to_caller converts
 * it, and counts such a '?' as one column. The descriptors are reset and reused for each piece, so
 * one object must not serve two threads at once.
 */
#include "serve/caller_text.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>

#include "platform/charset.h"

namespace kovhost {

namespace {

const char* iconv_name(CallerCharset c) {
    switch (c) {
        case CallerCharset::ascii:
            return "ASCII";
        case CallerCharset::cp437:
            return "CP437";
        case CallerCharset::cp932:
            return "CP932";
        case CallerCharset::utf8:
            return "UTF-8";
    }
    return "UTF-8";
}

// Checks nothing: one must hold a whole character of 1 to 4 bytes. The masks strip the length and
// continuation marks, so E3 81 82 gives 0x3000 | 0x40 | 0x02 = 0x3042.
uint32_t code_point(std::string_view one) {
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(one[i])); };
    switch (one.size()) {
        case 1:
            return b(0);
        case 2:
            return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
        case 3:
            return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        default:
            return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

// East Asian wide and full-width characters, as terminals draw them.
bool wide(uint32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
           (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// One whole, valid UTF-8 character at the front of text: its length, or 0.
size_t valid_char(std::string_view text) {
    // Text must not be empty here.
    const auto lead = static_cast<uint8_t>(text[0]);
    const size_t n = utf8_length(lead);
    // utf8_length also answers 1 for bytes that cannot start a character, so only those below 0x80
    // pass.
    if (n == 1) return lead < 0x80 ? 1 : 0;
    if (text.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) return 0;
    }
    const uint32_t c = code_point(text.substr(0, n));
    // The least value that needs n bytes; E0 80 80 decodes to 0, below 0x800, and is refused as
    // overlong.
    const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return n;
}

// Converts one piece whole, or fails without output.
bool convert(iconv_t cd, std::string_view in, std::string& out) {
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char buffer[16];
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char* dst = buffer;
    size_t room = sizeof buffer;
    // Back to the initial state, so that a piece that failed earlier cannot affect this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // The result stays in the local buffer until the whole piece has converted, which keeps out
    // untouched on failure.
    if (iconv(cd, &src, &left, &dst, &room) == static_cast<size_t>(-1) || left != 0) return false;
    out.append(buffer, static_cast<size_t>(dst - buffer));
    return true;
}

}  // namespace

// Judges by the lead byte alone. C0 and C1 could only start overlong forms, and F5 and up lie past
// 0x10FFFF, so they get 1 like stray continuation bytes.
size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    return 1;
}

// Ignores case; an unknown name returns false and leaves out as it was.
bool parse_caller_charset(std::string_view name, CallerCharset& out) {
    const std::string n(name);
    if (strcasecmp(n.c_str(), "ascii") == 0) {
        out = CallerCharset::ascii;
    } else if (strcasecmp(n.c_str(), "cp437") == 0) {
        out = CallerCharset::cp437;
    } else if (strcasecmp(n.c_str(), "cp932") == 0) {
        out = CallerCharset::cp932;
    } else if (strcasecmp(n.c_str(), "utf-8") == 0 || strcasecmp(n.c_str(), "utf8") == 0) {
        out = CallerCharset::utf8;
    } else {
        return false;
    }
    return true;
}

CallerText::CallerText(CallerCharset charset) : charset_(charset) {
    if (charset_ == CallerCharset::utf8) return;
    // If iconv_open fails, the descriptor is -1 and convert refuses every piece, so the text
    // degrades to '?' and the session can go on.
    to_ = iconv_open(iconv_name(charset_), "UTF-8");
    from_ = iconv_open("UTF-8", iconv_name(charset_));
}

CallerText::~CallerText() {
    if (to_ != reinterpret_cast<iconv_t>(-1)) iconv_close(to_);
    if (from_ != reinterpret_cast<iconv_t>(-1)) iconv_close(from_);
}

std::string CallerText::to_caller(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        const size_t n = valid_char(utf8.substr(i));
        if (n == 0) {
            out += '?';
            // Skips a single byte, so a broken sequence gives one '?' per bad byte and the next
            // whole character is still found.
            ++i;
            continue;
        }
        const std::string_view one = utf8.substr(i, n);
        // In cp932 even single bytes go through iconv, so that its table decides what they become.
        if (charset_ == CallerCharset::utf8 || (n == 1 && charset_ != CallerCharset::cp932)) {
            out += one;
        } else if (!convert(to_, one, out)) {
            out += '?';
        }
        i += n;
    }
    return out;
}

std::string CallerText::from_caller(std::string_view bytes) {
    if (charset_ == CallerCharset::utf8) return to_caller(bytes);  // '?' for what is not UTF-8
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        size_t n = 1;
        // A pair is taken together, as 82 A0 for U+3042; if it fails, both bytes become one '?'. A
        // lead byte at the very end is tried alone.
        if (charset_ == CallerCharset::cp932 && cp932_lead_byte(b) && i + 1 < bytes.size()) n = 2;
        if (b < 0x80 && charset_ != CallerCharset::cp932) {
            out += static_cast<char>(b);
        } else if (!convert(from_, bytes.substr(i, n), out)) {
            out += '?';
        }
        i += n;
    }
    return out;
}

// Expects a valid character. Outside utf8 the converted byte count is the width: a cp932 pair
// fills two columns, while half-width katakana is one byte and one column, though three bytes in
// UTF-8.
size_t CallerText::char_width(std::string_view one) {
    if (one.size() == 1) return 1;
    if (charset_ == CallerCharset::utf8) return wide(code_point(one)) ? 2 : 1;
    std::string bytes;
    if (!convert(to_, one, bytes)) return 1;  // a '?'
    return bytes.size();
}

size_t CallerText::width(std::string_view utf8) {
    size_t columns = 0;
    size_t i = 0;
    while (i < utf8.size()) {
        const size_t n = std::max<size_t>(1, valid_char(utf8.substr(i)));
        columns += n == 1 ? 1 : char_width(utf8.substr(i, n));
        i += n;
    }
    return columns;
}

// Returns a prefix still in UTF-8 and never splits a character: three wide ones in 5 columns give
// the first two, 4 columns. It is empty if the first is already too wide.
std::string CallerText::fit(std::string_view utf8, size_t columns) {
    size_t used = 0;
    size_t i = 0;
    while (i < utf8.size()) {
        const size_t n = std::max<size_t>(1, valid_char(utf8.substr(i)));
        const size_t w = n == 1 ? 1 : char_width(utf8.substr(i, n));
        if (used + w > columns) break;
        used += w;
        i += n;
    }
    return std::string(utf8.substr(0, i));
}

std::vector<std::string> CallerText::wrap(std::string_view utf8, size_t columns) {
    std::vector<std::string> lines;
    if (columns == 0) columns = 1;
    std::string_view rest = utf8;
    // The second condition gives empty text one empty line, so the result is never empty.
    while (!rest.empty() || lines.empty()) {
        if (width(rest) <= columns) {
            lines.emplace_back(rest);
            break;
        }
        const std::string piece = fit(rest, columns);
        // At the last space that fits, unless that leaves nothing on the line.
        const size_t space = piece.size() < rest.size() && rest[piece.size()] == ' '
                                 ? piece.size()
                                 : piece.rfind(' ');
        // For "list files", 4 columns find the space just after the piece and 6 find it inside
        // "list f"; both cut at 4. A space at 0 would give an empty line, so the full piece is
        // taken then.
        size_t cut = space != std::string::npos && space > 0 ? space : piece.size();
        // Without this nothing would be removed from rest and the loop would not end; the line
        // comes out wider than columns instead.
        if (cut == 0) cut = std::max<size_t>(1, valid_char(rest));  // one column that is too wide
        lines.emplace_back(rest.substr(0, cut));
        rest.remove_prefix(cut);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
    return lines;
}

}  // namespace kovhost
