/*
 * Checks the reader that takes numbers and single bytes out of a received packet. A test stores
 * raw bytes as the packet, begins at an offset and reads on, each read moving the shared position.
 * Errors are kept in the reader rather than returned, so a caller can read several fields and look
 * once at the end; beginning again clears them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/sim_machine.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

// Stores `bytes` as the received packet (sequence digit first) and begins reading at `offset`.
void receive(Agent& a, const std::string& bytes, uint16_t offset = 0) {
    // The packet must be in place before the reading begins, because the end of the fields is
    // taken from its length.
    test_support::hold_received(a, bytes);
    field_begin(a.transfer, offset);
}

// In "  123 45" the first read takes two spaces, three digits and one space, so the position is 6,
// on the 4. The second stops at the end of the data, 8, which is no error.
TEST(FieldNumber, TakesANumberWithItsSpacesAndStopsBeforeTheNext) {
    test_support::AgentRig rig;
    Agent& a = rig.a;
    receive(a, "  123 45");
    EXPECT_EQ(field_number(a.transfer), 123);
    EXPECT_EQ(a.transfer.fields.position, 6);
    EXPECT_EQ(field_number(a.transfer), 45);
    EXPECT_EQ(a.transfer.fields.position, 8);
    EXPECT_FALSE(a.transfer.fields.error);
}

TEST(FieldNumber, ReadsTheTable) {
    struct Case {
        const char* bytes;
        int32_t value;
        bool error;
    };
    // The value is 32 bits wide and comes back signed, so 4294967295 reads as -1 and an unsigned
    // size has to be cast back. After an error the value is not compared.
    const Case cases[] = {
        {"-540 ", -540, false}, {"0 ", 0, false},           {"", 0, false},   {"    ", 0, false},
        {"7", 7, false},        {"4294967295 ", -1, false}, {"--5", 0, true}, {"5-", 5, true},
        {"- 5", 0, true},       {"12a", 12, true},          {"x", 0, true},
    };
    for (const Case& c : cases) {
        test_support::AgentRig rig;
        Agent& a = rig.a;
        receive(a, c.bytes);
        const int32_t value = field_number(a.transfer);
        EXPECT_EQ(a.transfer.fields.error, c.error) << '"' << c.bytes << '"';
        if (!c.error) {
            EXPECT_EQ(value, c.value) << '"' << c.bytes << '"';
        }
    }
}

// A size of 4 GiB or more would wrap into a small one: such a number is malformed, and the
// reading still ends after its digits and spaces.
TEST(FieldNumber, MoreThanThirtyTwoBitsIsMalformed) {
    struct Case {
        const char* bytes;
        bool too_large;
    };
    // 4294967306 would wrap to 10. Leading zeros do not count towards the size.
    const Case cases[] = {
        {"4294967295 7", false},
        {"4294967296 7", true},
        {"4294967306 7", true},
        {"-4294967296 7", true},
        {"00000000004294967295 7", false},
        {"99999999999999999999999999 7", true},
    };
    for (const Case& c : cases) {
        test_support::AgentRig rig;
        Agent& a = rig.a;
        receive(a, c.bytes);
        (void)field_number(a.transfer);
        EXPECT_EQ(a.transfer.fields.too_large, c.too_large) << '"' << c.bytes << '"';
        EXPECT_EQ(a.transfer.fields.error, c.too_large) << '"' << c.bytes << '"';
        // Reading 7 here shows that an oversized number is still passed over completely.
        EXPECT_EQ(field_number(a.transfer), 7) << '"' << c.bytes << '"';
        field_begin(a.transfer, 0);
        EXPECT_FALSE(a.transfer.fields.too_large);
    }
}

// The stray a at offset 2 is taken along, so the position is 3 and another read would start at the
// next digit.
TEST(FieldNumber, AStrayByteIsConsumed) {
    test_support::AgentRig rig;
    Agent& a = rig.a;
    receive(a, "12a3");
    (void)field_number(a.transfer);
    EXPECT_TRUE(a.transfer.fields.error);
    EXPECT_EQ(a.transfer.fields.position, 3);
}

TEST(FieldByte, PastTheEndGivesZeroAndKeepsTheError) {
    test_support::AgentRig rig;
    Agent& a = rig.a;
    receive(a, "0TCx", 3);
    EXPECT_EQ(field_byte(a.transfer), 'x');
    EXPECT_FALSE(a.transfer.fields.error);
    EXPECT_EQ(field_byte(a.transfer), 0);
    EXPECT_TRUE(a.transfer.fields.error);
    EXPECT_EQ(field_byte(a.transfer), 0);
    EXPECT_TRUE(a.transfer.fields.error);
}

// Offset 3 holds the byte \x01, which is no digit. The literal is split after it because the 9
// would otherwise join the escape.
TEST(FieldBegin, ClearsTheErrorAndReadsFromTheOffset) {
    test_support::AgentRig rig;
    Agent& a = rig.a;
    receive(a,
            "0Tu\x01"
            "99 ",
            3);
    (void)field_number(a.transfer);
    EXPECT_TRUE(a.transfer.fields.error);
    field_begin(a.transfer, 4);
    EXPECT_FALSE(a.transfer.fields.error);
    EXPECT_EQ(field_number(a.transfer), 99);
    EXPECT_FALSE(a.transfer.fields.error);
}

TEST(FieldBegin, NeverReadsPastTheBuffer) {
    test_support::AgentRig rig;
    Agent& a = rig.a;
    receive(a, "0TI");
    // A length beyond the buffer is cut to the buffer's size when the reading begins.
    a.link.packet.length = static_cast<uint16_t>(a.link.packet.size + 100);
    field_begin(a.transfer, 0);
    EXPECT_EQ(a.transfer.fields.end, a.link.packet.size);
}

}  // namespace
