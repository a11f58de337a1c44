// How a B Plus host frames a packet, for the tests' scripted hosts: DLE 'B', the sequence digit,
// the bytes quoted by the given table, ETX, the quoted check bytes, and 0x1E after methods 2
// and 3. The check runs over the digit, the unquoted bytes and ETX.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "link/check.h"
#include "link/quote.h"

namespace test_support {

inline std::string host_frame(int seq, std::string_view bytes, CheckMethod method,
                              const QuoteTable& quote) {
    constexpr char DLE = 0x10;
    constexpr uint8_t ETX = 0x03;
    auto put = [&](std::string& out, uint8_t b) {
        if (quote.entry[b] != 0) {
            out += DLE;
            out += static_cast<char>(quote.entry[b]);
        } else {
            out += static_cast<char>(b);
        }
    };
    CheckState check;
    check.method = method;
    const char digit = static_cast<char>('0' + seq % 10);
    std::string out{DLE, 'B', digit};
    check_start(check, static_cast<uint8_t>(digit));
    for (const char c : bytes) {
        put(out, static_cast<uint8_t>(c));
        check_update(check, static_cast<uint8_t>(c));
    }
    out += static_cast<char>(ETX);
    check_update(check, ETX);
    uint8_t sum[4] = {};
    const int n = check_finish(check, sum);
    for (int i = 0; i < n; ++i) put(out, sum[i]);
    if (method == 2 || method == 3) out += '\x1E';
    return out;
}

}  // namespace test_support
