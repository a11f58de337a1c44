#include <gtest/gtest.h>

#include "platform/sim_machine.h"
#include "shell/agent.h"

TEST(Agent, StartsWithTheDefaults) {
    SimMachine machine;
    Agent a(machine);
    EXPECT_EQ(a.options.flags, 0x100C);
    EXPECT_EQ(a.options.message_bits, 1);
    EXPECT_EQ(a.link.block_size, 2048);
    EXPECT_EQ(a.link.cached_seq, -1);
    EXPECT_EQ(a.params.fi_in_force, 1);
}
