// The caller's screen: our UTF-8 texts in the caller's charset (ASCII, code page 437, code page
// 932 for a PC-98, or UTF-8), a character the charset lacks shown as '?', lines cut to the
// screen's width by what the caller's terminal shows (a wide character takes two columns) and
// ended with CR LF; and the caller's typed bytes back as UTF-8.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovhost {

enum class CallerCharset { ascii, cp437, cp932, utf8 };

// "ascii", "cp437", "cp932", "utf-8" (case-blind; "utf8" too). False for any other name.
[[nodiscard]] bool parse_caller_charset(std::string_view name, CallerCharset& out);

class CallerText {
public:
    explicit CallerText(CallerCharset charset);
    ~CallerText();
    CallerText(const CallerText&) = delete;
    CallerText& operator=(const CallerText&) = delete;

    [[nodiscard]] CallerCharset charset() const { return charset_; }
    // UTF-8 text in the caller's charset; what it lacks (and a broken UTF-8 byte) is '?'.
    [[nodiscard]] std::string to_caller(std::string_view utf8);
    // The caller's bytes as UTF-8; what does not convert is '?'.
    [[nodiscard]] std::string from_caller(std::string_view bytes);
    // The columns a UTF-8 text takes on the caller's screen.
    [[nodiscard]] size_t width(std::string_view utf8);
    // The text cut into lines of at most `columns` columns, at spaces where it can be; an empty
    // text is one empty line.
    [[nodiscard]] std::vector<std::string> wrap(std::string_view utf8, size_t columns);
    // The text cut to at most `columns` columns (whole characters).
    [[nodiscard]] std::string fit(std::string_view utf8, size_t columns);

private:
    [[nodiscard]] size_t char_width(std::string_view one);

    CallerCharset charset_;
    iconv_t to_ = reinterpret_cast<iconv_t>(-1);
    iconv_t from_ = reinterpret_cast<iconv_t>(-1);
};

// The length of the UTF-8 sequence that starts with this byte (1 for a stray byte).
[[nodiscard]] size_t utf8_length(unsigned char lead);

}  // namespace kovhost
