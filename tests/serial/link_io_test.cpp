#include "serial/link_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent.h"
#include "platform/sim_machine.h"
#include "serial/rsraw.h"
#include "support/agent_rig.h"

namespace {

constexpr int16_t ABORT_RESULT = ABORT_KEY - 256;

struct LinkFixture : ::testing::Test {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;

    void SetUp() override { rig.open(); }

    std::vector<int16_t> get_n(int n, int16_t limit_s = 16) {
        std::vector<int16_t> out;
        for (int i = 0; i < n; ++i) out.push_back(link_get(a.serial, limit_s));
        return out;
    }
};

}  // namespace

TEST_F(LinkFixture, AWaitingByteComesAtOnceWithoutKeyOrClock) {
    m.push_keys(" ");
    m.host_send("a");
    EXPECT_EQ(link_get(a.serial, 16), 'a');
    EXPECT_EQ(m.idle_count(), 0u);
    // The space is still in the keyboard buffer: the next empty poll takes it.
    EXPECT_EQ(link_get(a.serial, 16), ABORT_RESULT);
}

TEST_F(LinkFixture, AbortKeyIsNoticedOnlyWhenTheRingRunsEmpty) {
    m.push_keys(" ");
    m.host_send("abc");
    // The host keeps sending while the agent reads.
    EXPECT_EQ(link_get(a.serial, 16), 'a');
    m.host_send("d");
    EXPECT_EQ(get_n(3), (std::vector<int16_t>{'b', 'c', 'd'}));
    EXPECT_EQ(link_get(a.serial, 16), ABORT_RESULT);
}

TEST_F(LinkFixture, OtherKeysAreTakenAndLost) {
    m.push_keys("xy ");
    EXPECT_EQ(link_get(a.serial, 16), ABORT_RESULT);
    EXPECT_EQ(m.dos_key(), -1);
    EXPECT_EQ(link_get(a.serial, 1), LINK_TIMEOUT);
}

TEST_F(LinkFixture, TimeOutCountsSecondsAcrossTheMinute) {
    LocalDateTime t;
    t.year = 1995;
    t.month = 3;
    t.day = 7;
    t.hours = 21;
    t.minutes = 5;
    t.seconds = 59;
    m.set_time(t);
    EXPECT_EQ(link_get(a.serial, 2), LINK_TIMEOUT);
    EXPECT_EQ(m.dos_time().seconds, 1);
    EXPECT_EQ(m.dos_time().minutes, 6);
    EXPECT_EQ(m.idle_count(), 2u);
}

TEST_F(LinkFixture, TimeOutOfEachLimitWaitsThatManySeconds) {
    for (int16_t limit_s : {int16_t{1}, int16_t{2}, int16_t{16}, int16_t{59}}) {
        const uint64_t before = m.idle_count();
        EXPECT_EQ(link_get(a.serial, limit_s), LINK_TIMEOUT) << limit_s;
        EXPECT_EQ(m.idle_count() - before, static_cast<uint64_t>(limit_s)) << limit_s;
    }
    const uint64_t before = m.idle_count();
    EXPECT_EQ(link_get_std(a.serial), LINK_TIMEOUT);
    EXPECT_EQ(m.idle_count() - before, 16u);
}

TEST_F(LinkFixture, AByteArrivingDuringTheWaitEndsIt) {
    m.on_idle = [this] {
        if (m.idle_count() == 5) m.host_send("L");
    };
    EXPECT_EQ(link_get(a.serial, 16), 'L');
}

TEST_F(LinkFixture, DleRuns) {
    struct Row {
        const char* name;
        std::string bytes;
        std::vector<int16_t> results;
        int16_t dle_run_after;
    };
    const Row rows[] = {
        {"three DLE then a byte", "\x10\x10\x10x", {0x10, 0x10, 0x10, 'x'}, 0},
        {"four DLE", "\x10\x10\x10\x10", {0x10, 0x10, 0x10, LINK_HOST_ABORT}, 4},
        {"four DLE, then every byte",
         "\x10\x10\x10\x10"
         "ab",
         {0x10, 0x10, 0x10, LINK_HOST_ABORT, LINK_HOST_ABORT, LINK_HOST_ABORT},
         4},
        {"a byte between", "\x10\x10x\x10\x10", {0x10, 0x10, 'x', 0x10, 0x10}, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        test_support::AgentRig rig_sa;
        SimMachine& sm = rig_sa.m;
        Agent& sa = rig_sa.a;
        rig_sa.open();
        sm.host_send(r.bytes);
        std::vector<int16_t> got;
        for (size_t i = 0; i < r.results.size(); ++i) got.push_back(link_get(sa.serial, 16));
        EXPECT_EQ(got, r.results);
        EXPECT_EQ(sa.serial.io.dle_run, r.dle_run_after);
    }
}

TEST(LinkClock, DosTimeAndSeconds) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    LocalDateTime t;
    t.hours = 21;
    t.minutes = 5;
    t.seconds = 9;
    m.set_time(t);
    uint8_t hms[3] = {0, 0, 0};
    dos_time(a.serial, hms);
    EXPECT_EQ(hms[0], 21);
    EXPECT_EQ(hms[1], 5);
    EXPECT_EQ(hms[2], 9);
    EXPECT_EQ(dos_seconds(a.serial), 9);
    m.push_keys("q");
    EXPECT_EQ(dos_key(a.serial), 'q');
    EXPECT_EQ(dos_key(a.serial), -1);
}

// Option t (message level 0) silences the line's own notices like every other message.
TEST(LinkQuiet, LineNoticesFollowTheMessageLevel) {
    for (const int16_t level : {0, 1}) {
        test_support::AgentRig rig;
        SimMachine& m = rig.m;
        Agent& a = rig.a;
        a.shell.options.message_bits = level;
        rig.open();
        m.close_line();
        (void)link_get(a.serial, 2);
        m.set_cts(false);
        rs_put(a.serial, 'x');
        const std::string told = m.console();
        EXPECT_EQ(told.find("回線が切れました") != std::string::npos, level != 0)
            << "level " << level << ": " << told;
        EXPECT_EQ(told.find("CTS") != std::string::npos, level != 0)
            << "level " << level << ": " << told;
        rs_close(a.serial);
    }
}
