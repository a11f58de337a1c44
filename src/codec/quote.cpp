/*
 * Expands an 8-byte mask, given or preset, into the table that the frame codec looks up for each
 * byte.
 */
#include "codec/quote.h"

const QuoteMask QUOTE_PRESETS[4] = {
    {0x94, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x50, 0x00},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
};

void quote_table_build(QuoteTable& table, const QuoteMask& mask) {
    table.entry.fill(0);
    for (int j = 0; j < 8; ++j) {
        const int first = j < 4 ? 8 * j : 0x80 + 8 * (j - 4);
        for (int k = 0; k < 8; ++k) {
            // The top bit is the lowest code: mask[0] 0x14 sets k 3 and 5, so 0x03 and 0x05 get
            // 0x43 and 0x45.
            if ((mask[j] & (0x80 >> k)) == 0) continue;
            const int code = first + k;
            table.entry[code] = static_cast<uint8_t>(code < 0x20 ? code + 0x40 : code - 0x20);
        }
    }
}

void quote_preset(QuoteTable& table, int16_t preset) {
    // An unknown number leaves the table as it was.
    if (preset < 0 || preset > 3) return;
    quote_table_build(table, QUOTE_PRESETS[preset]);
}
