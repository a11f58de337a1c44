// The text edge between the DOS world and Linux. Our own texts are UTF-8 in the source; the host's
// texts and names are code page 932 (iconv's CP932); the console and the log take the locale's
// charset, or KOVCHARSET's. On a UTF-8 locale our texts pass unchanged. Conversion is streaming:
// a code page 932 lead byte at the end of one piece waits for its second byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The lead bytes of code page 932: 0x81-0x9F and 0xE0-0xFC.
constexpr bool cp932_lead_byte(uint8_t b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

class TextEdge {
public:
    TextEdge();  // console charset UTF-8
    ~TextEdge();
    TextEdge(const TextEdge&) = delete;
    TextEdge& operator=(const TextEdge&) = delete;

    // From the environment: KOVCHARSET if set, else the locale's charset (C/POSIX count as UTF-8).
    void configure_from_environment();
    // False when the charset cannot be the console's: UTF-8 is used instead.
    bool set_console_charset(const char* charset);
    bool console_is_utf8() const;
    // The KOVCHARSET that could not be the console's (UTF-8 is used instead), or empty.
    const std::string& refused_charset() const;

    // Our UTF-8 text in the console's charset.
    std::string to_console(std::string_view utf8);
    // The host's code page 932 bytes in the console's charset; a trailing lead byte is held
    // back and comes out with the next piece.
    std::string host_to_console(std::string_view cp932);
    // A host name's code page 932 bytes as a local path's bytes (no holding back).
    std::string host_to_local(std::string_view cp932);
    // A local path's bytes as code page 932 for the wire.
    std::string local_to_host(std::string_view local);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
