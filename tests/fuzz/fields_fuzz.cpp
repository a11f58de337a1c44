// The field reader over arbitrary stored packets: single bytes and numbers in any order. The
// packet sits in a buffer of exactly its own size, so that a read past its end is caught.
//
// Input: two settings bytes, then the stored packet (digit, type letter, data).
//   0: the offset of field_begin (0-7)
//   1: the order of reads, bit i: field_number (1) or field_byte (0) for read i; after the eight
//      reads of this byte the pattern repeats until the packet is read
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

// A number read without error took spaces, at most one '-' before the digits, and digits; its
// value is theirs (in 32 bits), negated after a '-'.
void check_number(const uint8_t* bytes, uint16_t from, uint16_t to, int32_t value) {
    uint32_t expected = 0;
    bool negative = false;
    bool digits = false;
    for (uint16_t i = from; i < to; ++i) {
        const uint8_t c = bytes[i];
        if (c >= '0' && c <= '9') {
            expected = expected * 10 + (c - '0');
            digits = true;
        } else if (c == '-') {
            FUZZ_CHECK(!negative && !digits);
            negative = true;
        } else {
            FUZZ_CHECK(c == ' ');
        }
    }
    if (negative) expected = 0u - expected;
    FUZZ_CHECK(static_cast<uint32_t>(value) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t offset = in.take() & 7;
    const uint8_t order = in.take();
    const size_t length = in.rest_size() > 0xFFFF ? 0xFFFF : in.rest_size();

    test_support::AgentRig rig;
    Agent& a = rig.a;
    a.link.packet.size = static_cast<uint16_t>(length);
    a.link.packet.bytes = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    if (length > 0) std::memcpy(a.link.packet.bytes.get(), in.rest(), length);
    a.link.packet.length = static_cast<uint16_t>(length);

    field_begin(a.transfer, offset);
    FUZZ_CHECK(!a.transfer.fields.error);
    bool error = false;
    // Each read advances by at least one byte or stops at the end; past it, reads do nothing.
    for (size_t i = 0; i < length + 4; ++i) {
        const uint16_t before = a.transfer.fields.position;
        const bool at_end = before >= a.transfer.fields.end;
        if ((order >> (i % 8)) & 1) {
            const int32_t n = field_number(a.transfer);
            if (!at_end) FUZZ_CHECK(a.transfer.fields.position > before);
            if (!a.transfer.fields.error)
                check_number(a.link.packet.bytes.get(), before, a.transfer.fields.position, n);
        } else {
            const int16_t b = field_byte(a.transfer);
            FUZZ_CHECK(b >= 0 && b <= 255);
            if (at_end) {
                FUZZ_CHECK(b == 0 && a.transfer.fields.error);
            } else {
                FUZZ_CHECK(a.transfer.fields.position == before + 1);
                FUZZ_CHECK(b == a.link.packet.bytes[before]);
            }
        }
        if (at_end) FUZZ_CHECK(a.transfer.fields.position == before);
        FUZZ_CHECK(a.transfer.fields.end <= length);
        FUZZ_CHECK(a.transfer.fields.position <= a.transfer.fields.end ||
                   a.transfer.fields.position == offset);
        // Only field_begin clears the flag.
        if (error) FUZZ_CHECK(a.transfer.fields.error);
        error = a.transfer.fields.error;
    }
    return 0;
}
