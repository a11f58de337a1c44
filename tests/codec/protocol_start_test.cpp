// When the host has begun the protocol, as the posix line judges it for the interrupt key on
// kov's own terminal: the same bytes that the terminal state takes for the protocol.
#include <gtest/gtest.h>

#include <string>

#include "codec/control_codes.h"

namespace {

TEST(ProtocolStart, AnEnqADleOrSubIAndNothingElse) {
    struct Row {
        const char* name;
        std::string bytes;
        size_t started_at;  // the byte that begins it, or npos
    };
    constexpr size_t NONE = std::string::npos;
    const Row rows[] = {
        {"text", "q\r\n hello", NONE},
        {"an ENQ", "ab\x05", 2},
        {"a DLE", "\x10", 0},
        {"SUB I", "x\x1aI", 2},
        {"SUB and text", "\x1ax", NONE},
        {"an ENQ after SUB is text", "\x1a\x05", NONE},
        {"a DLE after SUB is text", "\x1a\x10", NONE},
        {"I after SUB SUB is text", "\x1a\x1aI", NONE},
        {"SUB SUB I is text, then an ENQ", "\x1a\x1aI\x05", 3},
        {"SUB, text, SUB I", "\x1ax\x1aI", 3},
    };
    for (const Row& r : rows) {
        ProtocolStart p;
        size_t at = NONE;
        for (size_t i = 0; i < r.bytes.size(); ++i) {
            if (p.feed(static_cast<uint8_t>(r.bytes[i])) && at == NONE) at = i;
        }
        EXPECT_EQ(at, r.started_at) << r.name;
    }
}

}  // namespace
