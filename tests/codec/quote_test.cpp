/*
 * Checks how an eight-byte mask or a preset number becomes a QuoteTable. An entry of zero means
 * that the code is not quoted, and any other value is the second byte of its pair. quoted_codes
 * reads a table back into a sorted list, which lets the tests compare whole tables and also notice
 * codes quoted by mistake.
 */
#include "codec/quote.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> quoted_codes(const QuoteTable& t) {
    std::vector<int> codes;
    for (int c = 0; c < 256; ++c)
        if (t.entry[c] != 0) codes.push_back(c);
    return codes;
}

std::vector<int> every_control_code() {
    std::vector<int> codes;
    for (int c = 0x00; c < 0x20; ++c) codes.push_back(c);
    for (int c = 0x80; c < 0xA0; ++c) codes.push_back(c);
    return codes;
}

}  // namespace

TEST(Quote, PresetsQuoteTheirCodes) {
    struct Row {
        int16_t preset;
        std::vector<int> codes;
    };
    const Row rows[] = {
        {0, {0x00, 0x03, 0x05, 0x10, 0x11, 0x13, 0x15}},
        {1, {0x03, 0x05, 0x10, 0x11, 0x13, 0x15}},
        {2, {0x03, 0x05, 0x10, 0x11, 0x13, 0x15, 0x91, 0x93}},
        {3, every_control_code()},
    };
    for (const Row& r : rows) {
        QuoteTable t;
        quote_preset(t, r.preset);
        EXPECT_EQ(quoted_codes(t), r.codes) << "preset " << r.preset;
    }
    QuoteTable t3;
    quote_preset(t3, 3);
    EXPECT_EQ(quoted_codes(t3).size(), 64u);
}

TEST(Quote, EntriesAreTheSecondByteOfThePair) {
    QuoteTable t;
    quote_preset(t, 3);
    // The two ranges need different offsets to stay apart: 0x10 gives 0x50, 'P', while 0x91 gives
    // 0x71, 'q'.
    for (int c : every_control_code())
        EXPECT_EQ(t.entry[c], c < 0x20 ? c + 0x40 : c - 0x20) << std::hex << c;
    QuoteTable t2;
    quote_preset(t2, 2);
    struct Pair {
        int code;
        int second;
    };
    for (const Pair& p : {Pair{0x10, 'P'}, Pair{0x03, 'C'}, Pair{0x05, 'E'}, Pair{0x11, 'Q'},
                          Pair{0x13, 'S'}, Pair{0x15, 'U'}, Pair{0x91, 'q'}, Pair{0x93, 's'}})
        EXPECT_EQ(t2.entry[p.code], p.second) << std::hex << p.code;
    QuoteTable t0;
    quote_preset(t0, 0);
    // NUL's entry is 0x40 and not zero, so it cannot be mistaken for a code left unquoted.
    EXPECT_EQ(t0.entry[0x00], 0x40);
}

TEST(Quote, MaskBitsRunFromBit7AtTheLowestCode) {
    struct Row {
        int byte;
        uint8_t bits;
        int code;
    };
    // Bytes 0 to 3 cover 0x00 to 0x1F and bytes 4 to 7 cover 0x80 to 0x9F. Byte 6 begins at 0x90,
    // so its bit 0x40, the second from the top, is 0x91.
    for (const Row& r : {Row{0, 0x80, 0x00}, Row{0, 0x01, 0x07}, Row{3, 0x01, 0x1F},
                         Row{4, 0x80, 0x80}, Row{7, 0x01, 0x9F}, Row{6, 0x40, 0x91}}) {
        QuoteMask m{};
        m[r.byte] = r.bits;
        QuoteTable t;
        quote_table_build(t, m);
        EXPECT_EQ(quoted_codes(t), std::vector<int>{r.code}) << "Q" << r.byte + 1;
    }
}

TEST(Quote, ZeroMaskClearsEveryEntry) {
    QuoteTable t;
    // The table starts full, so an entry that the build only skipped would remain and show.
    quote_preset(t, 3);
    quote_table_build(t, QuoteMask{});
    EXPECT_TRUE(quoted_codes(t).empty());
}

TEST(Quote, PresetOutOfRangeKeepsTheTable) {
    for (int16_t bad : {int16_t{4}, int16_t{-1}, int16_t{100}}) {
        QuoteTable t;
        quote_preset(t, 2);
        const QuoteTable before = t;
        quote_preset(t, bad);
        EXPECT_EQ(t.entry, before.entry) << bad;
    }
}

TEST(Quote, PresetMasks) {
    // 0x94 has bits 7, 4 and 2 set, which are the codes 0x00, 0x03 and 0x05; preset 1 drops the
    // first.
    EXPECT_EQ(QUOTE_PRESETS[0], (QuoteMask{0x94, 0, 0xD4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(QUOTE_PRESETS[1], (QuoteMask{0x14, 0, 0xD4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(QUOTE_PRESETS[2], (QuoteMask{0x14, 0, 0xD4, 0, 0, 0, 0x50, 0}));
    EXPECT_EQ(QUOTE_PRESETS[3], (QuoteMask{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}
