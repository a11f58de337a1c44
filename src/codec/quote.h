// The quoting table: which bytes travel as DLE and a second byte. Only 0x00-0x1F and 0x80-0x9F can
// be quoted (c + 0x40 and c - 0x20); the table is built from an 8-byte mask (Q1-Q8) or a preset.
#pragma once

#include <array>
#include <cstdint>

using QuoteMask = std::array<uint8_t, 8>;

struct QuoteTable {
    std::array<uint8_t, 256> entry{};  // 0: raw; else the byte after DLE
};

extern const QuoteMask QUOTE_PRESETS[4];
// The codes the framing rests on, quoted whatever a mask says: ETX and ENQ (Q1), DLE, and XON
// and XOFF, which the driver drops (Q3). Every preset holds them.
constexpr QuoteMask FRAMING_MASK = {0x14, 0x00, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00};

void quote_table_build(QuoteTable& table, const QuoteMask& mask);
void quote_preset(QuoteTable& table, int16_t preset);
