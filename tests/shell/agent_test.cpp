/*
 * Checks the values a newly built Agent holds in its shell, link and transfer parts before any
 * option is parsed or run.
 */
#include "shell/agent.h"

#include <gtest/gtest.h>

#include "platform/sim_machine.h"
#include "support/agent_rig.h"

TEST(Agent, StartsWithTheDefaults) {
    test_support::AgentRig rig;
    Agent& a = rig.a;
    EXPECT_EQ(a.shell.options.flags, 0x100C);
    EXPECT_EQ(a.shell.options.message_bits, 1);
    EXPECT_EQ(a.link.block_bytes, 2048);
    EXPECT_EQ(a.link.sender.cached_seq, -1);
    EXPECT_EQ(a.transfer.in_force.fi, 1);
}
