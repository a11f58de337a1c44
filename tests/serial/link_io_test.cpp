#include "serial/link_io.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/sim_machine.h"
#include "serial/rsraw.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

// m and a refer into rig, so rig must stay declared before them: members are built in order of
// declaration.
struct LinkFixture : ::testing::Test {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;

    void SetUp() override { rig.open(); }

    // Gathers n results in order, errors included; it does not stop at the first negative one.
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
    EXPECT_EQ(link_get(a.serial, 16), LINK_ABORT_KEY);
}

TEST_F(LinkFixture, AbortKeyIsNoticedOnlyWhenTheRingRunsEmpty) {
    m.push_keys(" ");
    m.host_send("abc");
    // The host keeps sending while the agent reads.
    EXPECT_EQ(link_get(a.serial, 16), 'a');
    m.host_send("d");
    EXPECT_EQ(get_n(3), (std::vector<int16_t>{'b', 'c', 'd'}));
    EXPECT_EQ(link_get(a.serial, 16), LINK_ABORT_KEY);
}

TEST_F(LinkFixture, OtherKeysAreTakenAndLost) {
    m.push_keys("xy ");
    EXPECT_EQ(link_get(a.serial, 16), LINK_ABORT_KEY);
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
    // From 21:05:59 two seconds lead to 21:06:01. The seconds field goes from 59 to 1, so a plain
    // difference of -58 would not reach the limit.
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
    // link_get_std takes no limit and waits the same 16 seconds as link_get with 16.
    EXPECT_EQ(link_get_std(a.serial), LINK_TIMEOUT);
    EXPECT_EQ(m.idle_count() - before, 16u);
}

TEST_F(LinkFixture, AByteArrivingDuringTheWaitEndsIt) {
    // The host's byte comes in the middle of the wait, well before the 16 seconds are over.
    m.on_idle = [this] {
        if (m.idle_count() == 5) m.host_send("L");
    };
    EXPECT_EQ(link_get(a.serial, 16), 'L');
}

// Up to three DLE in a row are passed on as data; the fourth is reported as the host's abort, and
// from then on every read reports it. Another byte before that sets the count back: DLE DLE x DLE
// DLE counts 1, 2, 0, 1, 2.
TEST_F(LinkFixture, DleRuns) {
    struct Row {
        const char* name;
        std::string bytes;
        std::vector<int16_t> results;
        int16_t dle_run_after;
    };
    // The literal with "ab" is in two parts because a and b are hex digits and would be read into
    // the \x10 before them.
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
        // Each row has its own rig, since a count that has reached four stays there and would
        // spoil the next row.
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
    // The rig is not opened: the clock and the keyboard can be read without the port.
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
        // The level is set before the port opens, so it holds for all that the line reports.
        a.shell.options.message_bits = level;
        rig.open();
        m.close_line();
        (void)link_get(a.serial, 2);
        // With CTS off, the byte put next has to wait for the line, which brings the second
        // notice.
        m.set_cts(false);
        rs_put(a.serial, 'x');
        const std::string told = m.console();
        // Both sides are truth values, so one check covers both levels: the notice must appear at
        // level 1 and be absent at level 0.
        EXPECT_EQ(told.find("回線が切れました") != std::string::npos, level != 0)
            << "level " << level << ": " << told;
        EXPECT_EQ(told.find("CTS") != std::string::npos, level != 0)
            << "level " << level << ": " << told;
        rs_close(a.serial);
    }
}

// A run gives what link_get would give byte by byte, as far as the first byte that needs a
// look of its own; that byte and the rest stay in the ring.
TEST(LinkRun, TakesPlainBytesUpToTheFirstThatIsNot) {
    struct Row {
        const char* name;
        std::string bytes;
        int read_first;  // bytes taken by link_get before the run
        size_t room;
        std::string run;
        int16_t next;  // what link_get gives after it
        int16_t dle_run_after;
    };
    const Row rows[] = {
        {"all of it", "abc", 0, 100, "abc", LINK_TIMEOUT, 0},
        {"up to a DLE", "ab\x10z", 0, 100, "ab", 0x10, 1},
        {"up to a marked byte", "ab\x03z", 0, 100, "ab", 0x03, 0},
        {"up to the room", "abcdef", 0, 3, "abc", 'd', 0},
        {"a DLE run before it ends", "\x10\x10xy", 2, 100, "xy", LINK_TIMEOUT, 0},
        {"none after the host's abort", "\x10\x10\x10\x10xy", 4, 100, "", LINK_HOST_ABORT, 4},
        {"none when the first is a DLE", "\x10x", 0, 100, "", 0x10, 1},
    };
    std::array<uint8_t, 256> stop{};
    stop[0x03] = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        test_support::AgentRig rig;
        rig.open();
        Agent& a = rig.a;
        rig.m.host_send(r.bytes);
        for (int i = 0; i < r.read_first; ++i) (void)link_get(a.serial, 1);
        (void)rs_rx_count(a.serial);  // an interrupt point: the USART's bytes reach the ring
        std::string out(r.room, '\0');
        out.resize(
            link_take_run(a.serial, reinterpret_cast<uint8_t*>(out.data()), r.room, stop.data()));
        EXPECT_EQ(out, r.run);
        if (!r.run.empty()) {
            EXPECT_TRUE(a.serial.io.host_heard);
        }
        EXPECT_EQ(link_get(a.serial, 1), r.next);
        EXPECT_EQ(a.serial.io.dle_run, r.dle_run_after);
    }
}

// Runs across the ring's end: each stops there, the next goes on from its start, and every
// byte comes once, in order.
TEST(LinkRun, RunsGoRoundTheRing) {
    test_support::AgentRig rig;
    rig.open();
    Agent& a = rig.a;
    const std::array<uint8_t, 256> stop{};
    std::string sent;
    std::string got;
    // Seven rounds of 1500 bytes send 10500 letters. None of them is a DLE or marked, so only the
    // buffer, the ring's end or a lack of bytes can end a run.
    for (int round = 0; round < 7; ++round) {
        std::string chunk;
        for (int i = 0; i < 1500; ++i)
            chunk.push_back(static_cast<char>('a' + (round * 7 + i) % 26));
        rig.m.host_send(chunk);
        sent += chunk;
        // With room for 700, a round of 1500 bytes needs at least three runs. The bound of 100
        // makes a run that gives nothing fail the test instead of hanging it.
        for (int tries = 0; got.size() < sent.size() && tries < 100; ++tries) {
            (void)rs_rx_count(a.serial);
            uint8_t buf[700];
            const size_t n = link_take_run(a.serial, buf, sizeof buf, stop.data());
            got.append(reinterpret_cast<const char*>(buf), n);
        }
    }
    EXPECT_EQ(got, sent);
    // Equal positions mean that the ring is empty.
    EXPECT_EQ(a.serial.rs.ring.read_pos, a.serial.rs.ring.write_pos);
}
