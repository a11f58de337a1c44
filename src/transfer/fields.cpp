#include "transfer/fields.h"

#include <cstdint>

#include "transfer/transfer_context.h"

void field_begin(TransferContext& t, uint16_t offset) {
    FieldCursor& f = t.fields;
    // A stored packet never outgrows its buffer; the clamp keeps a reader inside it regardless.
    uint16_t end = t.link.packet.bytes ? t.link.packet.length : 0;
    if (end > t.link.packet.size) end = t.link.packet.size;
    f.position = offset;
    f.end = end;
    f.error = false;
    f.too_large = false;
}

int16_t field_byte(TransferContext& t) {
    FieldCursor& f = t.fields;
    if (f.position >= f.end) {
        f.error = true;
        return 0;
    }
    return t.link.packet.bytes[f.position++];
}

int32_t field_number(TransferContext& t) {
    enum class Read { none, sign, digits };
    FieldCursor& f = t.fields;
    const uint8_t* p = t.link.packet.bytes.get();
    Read state = Read::none;
    uint64_t value = 0;
    bool negative = false;
    while (f.position < f.end) {
        uint8_t c = p[f.position++];
        if (c >= '0' && c <= '9') {
            // A wrapped number would pass for another one (a size of 4 GiB + 10 for 10): the
            // digits are still read to their end, so the next field starts where it should.
            value = value * 10 + static_cast<uint32_t>(c - '0');
            if (value > UINT32_MAX) {
                f.too_large = true;
                value = UINT32_MAX;
            }
            state = Read::digits;
        } else if (c == '-') {
            if (state != Read::none) {
                f.error = true;
                break;
            }
            negative = true;
            state = Read::sign;
        } else if (c == ' ') {
            if (state == Read::sign) {
                f.error = true;
                break;
            }
            while (f.position < f.end && p[f.position] == ' ') ++f.position;
            if (state == Read::digits) break;
        } else {
            f.error = true;
            break;
        }
    }
    if (f.too_large) f.error = true;
    auto v = static_cast<uint32_t>(value);
    if (negative) v = 0u - v;
    return static_cast<int32_t>(v);
}
