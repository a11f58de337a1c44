#include "transfer/fields.h"

#include <cstdint>

#include "shell/agent.h"

void field_begin(Agent& a, uint16_t offset) {
    FieldCursor& f = a.fields;
    // A stored packet never outgrows its buffer; the clamp keeps a reader inside it regardless.
    uint16_t end = a.packet.bytes ? a.link.packet_length : 0;
    if (end > a.packet.size) end = a.packet.size;
    f.position = offset;
    f.end = end;
    f.error = false;
    f.too_large = false;
}

int16_t field_byte(Agent& a) {
    FieldCursor& f = a.fields;
    if (f.position >= f.end) {
        f.error = true;
        return 0;
    }
    return a.packet.bytes[f.position++];
}

int32_t field_number(Agent& a) {
    enum class Read { none, sign, digits };
    FieldCursor& f = a.fields;
    const uint8_t* p = a.packet.bytes.get();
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
