/*
 * Checks the packet check by fixed answers and by comparing its functions with each other.
 * run_packet feeds a packet and its ETX into a CheckState, wire_bytes finishes that state into the
 * bytes sent, and as_received turns those bytes back into the number that check_verify takes. The
 * later tests call check_start, check_over and check_update directly, where the ETX must stay out
 * or the register must begin with a chosen value.
 */
#include "codec/check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/check_method_io.h"

namespace {

// Runs the check over a packet as the sender does: sequence digit, bytes, ETX.
CheckState run_packet(CheckMethod method, const std::string& packet) {
    CheckState c;
    c.method = method;
    check_start(c, static_cast<uint8_t>(packet[0]));
    check_over(c, reinterpret_cast<const uint8_t*>(packet.data()) + 1,
               static_cast<uint32_t>(packet.size() - 1));
    check_update(c, 0x03);
    return c;
}

std::vector<uint8_t> wire_bytes(CheckMethod method, const std::string& packet) {
    CheckState c = run_packet(method, packet);
    uint8_t out[4] = {0, 0, 0, 0};
    const int n = check_finish(c, out);
    return std::vector<uint8_t>(out, out + n);
}

// The received check value: the first byte received most significant.
uint32_t as_received(const std::vector<uint8_t>& bytes) {
    // For {0x34, 0x6F} v becomes 0x34 and then 0x346F.
    uint32_t v = 0;
    for (uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

struct KnownAnswer {
    const char* packet;  // sequence digit first, ETX added by the test
    CheckMethod method;
    std::vector<uint8_t> wire;
};

// The checksum of "1TC" can be followed by hand: each step rotates the byte left by one, then adds
// the next byte with its carry put back in. 0x31 gives 0x62 + 0x54 = 0xB6, then 0x6D + 0x43 =
// 0xB0, then with ETX 0x61 + 0x03 = 0x64.
const KnownAnswer KNOWN_ANSWERS[] = {
    {"1TC", CheckMethod::checksum, {0x64}},
    {"1TC", CheckMethod::crc16, {0x34, 0x6F}},
    {"1TC", CheckMethod::fcs16, {0x80, 0x12}},
    {"1TC", CheckMethod::crc32, {0xC8, 0x8B, 0x3B, 0x40}},
    {"0+", CheckMethod::checksum, {0x1A}},
    {"0+", CheckMethod::crc16, {0xE3, 0x46}},
    {"0+", CheckMethod::fcs16, {0x62, 0xB5}},
    {"0+", CheckMethod::crc32, {0x51, 0x90, 0x53, 0x34}},
};

}  // namespace

TEST(Check, KnownAnswersInWireOrder) {
    for (const KnownAnswer& k : KNOWN_ANSWERS) {
        SCOPED_TRACE(std::string(k.packet) + " method " +
                     std::to_string(check_method_number(k.method)));
        EXPECT_EQ(wire_bytes(k.method, k.packet), k.wire);
        // The count comes from another function than the bytes, so the two could drift apart
        // unless both are compared.
        EXPECT_EQ(check_byte_count(k.method), static_cast<int>(k.wire.size()));
    }
}

TEST(Check, VerifyHoldsForTheWireBytesAndFailsForAnyOneBitChanged) {
    for (const KnownAnswer& k : KNOWN_ANSWERS) {
        SCOPED_TRACE(std::string(k.packet) + " method " +
                     std::to_string(check_method_number(k.method)));
        const uint32_t good = as_received(k.wire);
        CheckState c = run_packet(k.method, k.packet);
        EXPECT_EQ(check_verify(c, good), 1);
        // This flips 8, 16 or 32 bits, so the shift stays below the width of an unsigned int. Each
        // bit gets a fresh run, and no earlier check_verify can influence the next.
        for (size_t bit = 0; bit < 8 * k.wire.size(); ++bit) {
            CheckState d = run_packet(k.method, k.packet);
            EXPECT_EQ(check_verify(d, good ^ (1u << bit)), 0) << "bit " << bit;
        }
    }
}

// The low bytes of both values are the right check, 0x64 and 0x346F. A comparison that first cut
// the received value down to the method's width would accept them.
TEST(Check, VerifyRefusesBitsAboveTheUsedBytes) {
    CheckState c0 = run_packet(CheckMethod::checksum, "1TC");
    EXPECT_EQ(check_verify(c0, 0x164), 0);
    CheckState c1 = run_packet(CheckMethod::crc16, "1TC");
    EXPECT_EQ(check_verify(c1, 0x1346F), 0);
}

TEST(Check, UnknownMethodsNeverHold) {
    for (CheckMethod m : {check_method_from_number(4), check_method_from_number(-1),
                          check_method_from_number(100)}) {
        CheckState c = run_packet(m, "1TC");
        // Such a method runs the B checksum, but its check never holds.
        EXPECT_EQ(c.reg.value16, 0x64) << m;
        // 0x64 is the right checksum for this packet, so the refusal comes from the method and not
        // from a wrong value.
        EXPECT_EQ(check_verify(c, 0x64), 0) << m;
        EXPECT_EQ(check_byte_count(m), 1) << m;
    }
}

// Published check values over "123456789" exercise the whole of each table.
TEST(Check, PublishedCatalogueValues) {
    const char* text = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    struct Row {
        CheckMethod method;
        uint32_t value;
    };
    for (const Row& r : {Row{CheckMethod::crc16, 0x29B1}, Row{CheckMethod::fcs16, 0x906E},
                         Row{CheckMethod::crc32, 0xCBF43926u}}) {
        CheckState c;
        c.method = r.method;
        // The first digit goes in through check_start and the other eight through check_over.
        // run_packet would not do here, since the ETX it adds would change the value.
        check_start(c, bytes[0]);
        check_over(c, bytes + 1, 8);
        // The value a resume request carries: the register after the final step, which it
        // leaves to the sender.
        const CheckRegister before = c.reg;
        EXPECT_EQ(check_final_value(c), r.value) << "method " << r.method;
        EXPECT_EQ(c.reg.value16, before.value16);
        EXPECT_EQ(c.reg.value32, before.value32);
        uint8_t out[4] = {0, 0, 0, 0};
        // Unlike check_final_value, check_finish leaves the final value in the register, which is
        // read back below from the half that the method uses.
        const int n = check_finish(c, out);
        const uint32_t reg = r.method == CheckMethod::crc32 ? c.reg.value32 : c.reg.value16;
        EXPECT_EQ(reg, r.value) << "method " << r.method;
        EXPECT_EQ(n, check_byte_count(r.method));
    }
    CheckState sum = run_packet(CheckMethod::checksum, "1TC");
    EXPECT_EQ(check_final_value(sum), 0x64u) << "the checksum's register as it is";
}

// The sum is rotated left and then added to, and each time a carry out of bit 7 comes back in at
// bit 0. 0x80 rotates to 0x01; 0x7F rotates to 0xFE, and adding 0x02 gives 0x100, which becomes
// 0x01.
TEST(Check, BChecksumStaysWithinAByte) {
    struct Row {
        uint16_t before;
        uint8_t byte;
        uint16_t after;
    };
    for (const Row& r : {Row{0xFF, 0xFF, 0xFF}, Row{0x80, 0x00, 0x01}, Row{0x00, 0x41, 0x41},
                         Row{0x7F, 0x02, 0x01}}) {
        // No method is set, so these rows also need the checksum to be what a new CheckState
        // starts with.
        CheckState c;
        c.reg.value16 = r.before;
        check_update(c, r.byte);
        EXPECT_EQ(c.reg.value16, r.after) << std::hex << r.before << " + " << int(r.byte);
    }
}

TEST(Check, StartResetsTheRegisterOfEveryMethod) {
    for (const CheckMethod m : CHECK_METHODS) {
        CheckState fresh = run_packet(m, "0+");
        CheckState reused;
        reused.method = m;
        // Both halves are filled with leftovers, so a start that only added to the old register
        // would show.
        reused.reg.value16 = 0x1234;
        reused.reg.value32 = 0x12345678;
        check_start(reused, '0');
        check_update(reused, '+');
        check_update(reused, 0x03);
        EXPECT_EQ(reused.reg.value16, fresh.reg.value16) << m;
        // With the other methods value32 may keep its leftover, while value16 has to match for
        // every method.
        if (m == CheckMethod::crc32) {
            EXPECT_EQ(reused.reg.value32, fresh.reg.value32);
        }
    }
}

TEST(Check, OverEqualsUpdateByteByByte) {
    uint8_t data[256];
    // 37 is odd, so i * 37 + 11 takes each of the 256 byte values once and the run meets all of
    // them.
    for (int i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    for (const CheckMethod m : CHECK_METHODS) {
        CheckState a;
        CheckState b;
        a.method = b.method = m;
        check_start(a, 'x');
        check_start(b, 'x');
        check_over(a, data, sizeof data);
        for (uint8_t d : data) check_update(b, d);
        EXPECT_EQ(a.reg.value16, b.reg.value16) << m;
        EXPECT_EQ(a.reg.value32, b.reg.value32) << m;
    }
}

// A run is taken in pieces of two or four bytes and a tail: every length and alignment gives
// what the bytes one by one give.
TEST(Check, OverEqualsUpdateForEveryLengthAndOffset) {
    uint8_t data[64];
    for (int i = 0; i < 64; ++i) data[i] = static_cast<uint8_t>(i * 91 + 7);
    for (const CheckMethod m : CHECK_METHODS) {
        for (uint32_t offset = 0; offset < 4; ++offset) {
            // Length 0 is included: check_over must then leave the register as check_start set it.
            // The longest run shrinks with the offset, from 64 bytes down to 61, to stay inside
            // data.
            for (uint32_t length = 0; length + offset <= sizeof data; ++length) {
                CheckState a;
                CheckState b;
                a.method = b.method = m;
                check_start(a, 'y');
                check_start(b, 'y');
                check_over(a, data + offset, length);
                for (uint32_t i = 0; i < length; ++i) check_update(b, data[offset + i]);
                // The first difference stops the test here, since one wrong tail length would
                // otherwise be reported again for many lengths.
                ASSERT_EQ(a.reg.value16, b.reg.value16) << m << " " << offset << " " << length;
                ASSERT_EQ(a.reg.value32, b.reg.value32) << m << " " << offset << " " << length;
            }
        }
    }
}
