#include "link/quoted_bytes.h"

#include <array>

#include "codec/control_codes.h"
#include "link/link_context.h"
#include "serial/link_io.h"
#include "serial/rsraw.h"

namespace {

// A DLE pair that the quoting never makes comes out as a flagged DLE: a raw control byte, so
// the receiver refuses the packet; it must never look like the operator's abort key.
constexpr int16_t MALFORMED_PAIR = 0x100 + DLE;

}  // namespace

int16_t link_get_decoded(LinkContext& lc) {
    const int16_t r = link_get_std(lc.serial);
    if (r < 0) return r;
    if (r != DLE) return lc.quote.entry[r] != 0 ? static_cast<int16_t>(r + 0x100) : r;
    const int16_t r2 = link_get_std(lc.serial);
    if (r2 < 0) return r2;
    if (r2 >= 0x40 && r2 < 0x60) return static_cast<int16_t>(r2 - 0x40);
    if (r2 >= 0x60 && r2 < 0x80) return static_cast<int16_t>(r2 + 0x20);
    return MALFORMED_PAIR;
}

void link_put_quoted(LinkContext& lc, uint8_t byte) {
    link_put_quoted_run(lc, &byte, 1);
}

void link_put_quoted_run(LinkContext& lc, const uint8_t* bytes, size_t count) {
    // Quoted in pieces, so that the serial layer sends a run of bytes per call. A piece takes
    // at most half its room of bytes, which fit however many are quoted.
    std::array<uint8_t, 512> piece;
    constexpr size_t PER_PIECE = piece.size() / 2;
    while (count > 0) {
        const size_t take = count < PER_PIECE ? count : PER_PIECE;
        size_t n = 0;
        for (size_t i = 0; i < take; ++i) {
            const uint8_t e = lc.quote.entry[bytes[i]];
            if (e != 0) {
                piece[n++] = DLE;
                piece[n++] = e;
            } else {
                piece[n++] = bytes[i];
            }
        }
        rs_write(lc.serial, piece.data(), n);
        bytes += take;
        count -= take;
    }
}
