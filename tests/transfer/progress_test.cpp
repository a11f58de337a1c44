#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/sim_machine.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

LocalDateTime at(int day, int h, int mi, int s) {
    LocalDateTime t;
    t.year = 1995;
    t.month = 3;
    t.day = day;
    t.hours = h;
    t.minutes = mi;
    t.seconds = s;
    return t;
}

// The clock yields seconds since the midnight before its first reading. A time of day lower than
// the previous reading adds 86400: 23:59:58 gives 86398, then 00:00:03 gives 86400 + 3 = 86403.
// The reading at 01:00:00 is later than 00:00:03, so it adds no further day.
TEST(ClockNow, CountsOnAcrossMidnight) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    m.set_time(at(7, 23, 59, 58));
    EXPECT_EQ(clock_now(a.transfer), 86398);
    m.set_time(at(8, 0, 0, 3));
    EXPECT_EQ(clock_now(a.transfer), 86403);
    m.set_time(at(8, 1, 0, 0));
    EXPECT_EQ(clock_now(a.transfer), 86400 + 3600);
    m.set_time(at(9, 0, 0, 0));
    EXPECT_EQ(clock_now(a.transfer), 2 * 86400);
}

// The date stays at day 7, so the added day comes from the time of day alone: 39600 is below
// 43200, giving 126000. The result therefore never runs backwards here, at the price of a jump of
// almost a day.
TEST(ClockNow, AClockSetBackCountsAsAMidnight) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    m.set_time(at(7, 12, 0, 0));
    EXPECT_EQ(clock_now(a.transfer), 43200);
    m.set_time(at(7, 11, 0, 0));
    EXPECT_EQ(clock_now(a.transfer), 86400 + 39600);
}

// A progress run on the sim clock: each call passes the packet count on.
class Progress : public ::testing::Test {
protected:
    void SetUp() override { m.set_time(at(7, 10, 0, 0)); }
    // The count goes up after each call, so a test that wants a new transfer sets count_ back to 0
    // first.
    int16_t packet(int32_t total, int32_t done) {
        return progress_update(a.transfer, total, done, count_++);
    }
    // Emptying the console lets the next check see new output only. The agent still remembers how
    // wide its last line was, so padding carries on across this call.
    std::string take_console() {
        std::string c = m.console();
        m.clear_console();
        return c;
    }
    // The rig must be declared before m and a, because members are initialised in order and both
    // references bind into it.
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    int16_t count_ = 0;
};

TEST_F(Progress, TheFirstTwoPacketsShowOnlyTheCountAndTheShare) {
    EXPECT_EQ(packet(10000, 100), 0);
    EXPECT_EQ(packet(10000, 200), 0);
    EXPECT_EQ(take_console(), "100 bytes 1%\r200 bytes 2%\r");
}

// The first speed as soon as a second has passed since the first sample, not only with the
// second sample six seconds on; then each new sample's, and the line keeps the latest speed with
// the time left it gives.
TEST_F(Progress, ShowsTheFirstSpeedAfterASecondAndKeepsTheLatest) {
    EXPECT_EQ(packet(453760, 80000), 0);
    EXPECT_EQ(packet(453760, 85000), 0);
    EXPECT_EQ(packet(453760, 91420), 0);  // the first sample: no span yet
    EXPECT_EQ(take_console(), "80000 bytes 17%\r85000 bytes 18%\r91420 bytes 20%\r");
    m.advance_seconds(1);
    EXPECT_EQ(packet(453760, 92000), 0);  // 580 bytes over the first second
    EXPECT_EQ(packet(453760, 92500), 0);  // the same second: the same speed
    EXPECT_EQ(take_console(),
              "92000 bytes 20% (580 バイト／秒、あと 00:10:23 で終了)\r"
              "92500 bytes 20% (580 バイト／秒、あと 00:10:22 で終了)\r");
    m.advance_seconds(2);
    EXPECT_EQ(packet(453760, 95000), 0);  // each new second anew: 3580 bytes over 3 seconds
    EXPECT_EQ(take_console(), "95000 bytes 20% (1193 バイト／秒、あと 00:05:00 で終了)\r");
    m.advance_seconds(3);
    EXPECT_EQ(packet(453760, 102400), 0);  // the second sample: 10980 bytes over 6 seconds
    EXPECT_EQ(take_console(), "102400 bytes 22% (1830 バイト／秒、あと 00:03:12 で終了)\r");
    m.advance_seconds(1);
    EXPECT_EQ(packet(453760, 104000), 0);  // no sample due: the latest speed, the time left now
    EXPECT_EQ(take_console(), "104000 bytes 22% (1830 バイト／秒、あと 00:03:11 で終了)\r");
}

// Over the first second or two whole seconds would be off by up to one: that first speed comes
// from the clock's hundredths, and only once a whole second has passed.
TEST_F(Progress, TheFirstSpeedComesFromHundredthsOfASecond) {
    m.advance_hundredths(90);
    EXPECT_EQ(packet(100000, 1000), 0);
    EXPECT_EQ(packet(100000, 2000), 0);
    EXPECT_EQ(packet(100000, 10000), 0);  // the first sample, at .90
    m.advance_hundredths(20);
    EXPECT_EQ(packet(100000, 11000), 0);  // a new second, but a fifth of one since the sample
    m.advance_hundredths(110);
    EXPECT_EQ(packet(100000, 23000), 0);  // 13000 bytes over 1.30 s, not over 2 s
    EXPECT_EQ(take_console(),
              "1000 bytes 1%\r2000 bytes 2%\r10000 bytes 10%\r11000 bytes 11%\r"
              "23000 bytes 23% (10000 バイト／秒、あと 00:00:07 で終了)\r");
}

// The limit is inclusive: 300 bytes in 6 seconds is exactly 50 per second and passes, 299 falls
// just short. Each case needs its own agent so that samples from the case before do not enter the
// span.
TEST_F(Progress, OptionXJudgesTheSampledSpan) {
    struct Case {
        int32_t bytes_in_6_s;
        int16_t verdict;
    };
    for (const Case& c : {Case{300, 0}, Case{299, -1}, Case{6000, 0}}) {
        test_support::AgentRig rig_agent;
        SimMachine& sim = rig_agent.m;
        Agent& agent = rig_agent.a;
        sim.set_time(at(7, 10, 0, 0));
        agent.transfer.settings.min_speed = 5;  // 50 bytes per second
        EXPECT_EQ(progress_update(agent.transfer, 100000, 100, 0), 0);
        EXPECT_EQ(progress_update(agent.transfer, 100000, 200, 1), 0);
        EXPECT_EQ(progress_update(agent.transfer, 100000, 1000, 2), 0);
        sim.advance_seconds(6);
        EXPECT_EQ(progress_update(agent.transfer, 100000, 1000 + c.bytes_in_6_s, 3), c.verdict)
            << c.bytes_in_6_s;
    }
}

TEST_F(Progress, AtLevelZeroNothingShowsButOptionXStillJudges) {
    a.shell.options.message_bits = 0;
    a.transfer.settings.min_speed = 5;
    EXPECT_EQ(packet(100000, 100), 0);
    EXPECT_EQ(packet(100000, 200), 0);
    EXPECT_EQ(packet(100000, 1000), 0);
    m.advance_seconds(6);
    // 100 bytes in 6 seconds is about 16 per second, under the limit of 50.
    EXPECT_EQ(packet(100000, 1100), -1);
    EXPECT_EQ(m.console(), "");
}

TEST_F(Progress, OptionIZeroWithoutXComputesNothing) {
    a.transfer.settings.progress_interval = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(packet(100000, 1000 * (i + 1)), 0);
        m.advance_seconds(6);
    }
    EXPECT_EQ(a.transfer.progress.samples.next_slot, 0);  // never sampled
    EXPECT_EQ(m.console(), "1000 bytes 1%\r2000 bytes 2%\r3000 bytes 3%\r4000 bytes 4%\r");
}

TEST_F(Progress, OptionIZeroWithXJudgesEveryPacketAndShowsNothingMore) {
    a.transfer.settings.progress_interval = 0;
    a.transfer.settings.min_speed = 5;
    EXPECT_EQ(packet(100000, 100), 0);
    EXPECT_EQ(packet(100000, 200), 0);
    EXPECT_EQ(packet(100000, 1000), 0);
    m.advance_seconds(2);
    EXPECT_EQ(packet(100000, 1050), -1);  // 25 bytes per second, judged without a new sample
    m.advance_seconds(1);
    EXPECT_EQ(packet(100000, 2000), 0);  // 1000 bytes over 3 seconds
    EXPECT_EQ(take_console(),
              "100 bytes 0%\r200 bytes 0%\r1000 bytes 1%\r1050 bytes 1%\r2000 bytes 2%\r");
}

TEST_F(Progress, OptionIShowsEveryNthPacket) {
    a.transfer.settings.progress_interval = 2;
    EXPECT_EQ(packet(100000, 0), 0);
    EXPECT_EQ(packet(100000, 100), 0);
    EXPECT_EQ(packet(100000, 1000), 0);  // the first sample, first of two calls
    m.advance_seconds(1);
    EXPECT_EQ(packet(100000, 2000), 0);  // second call: 1000 bytes over 1 second
    EXPECT_EQ(packet(100000, 3000), 0);  // not judged: the latest speed
    m.advance_seconds(1);
    EXPECT_EQ(packet(100000, 4000), 0);  // 3000 bytes over 2 seconds
    EXPECT_EQ(take_console(),
              "0 bytes 0%\r100 bytes 0%\r1000 bytes 1%\r"
              "2000 bytes 2% (1000 バイト／秒、あと 00:01:38 で終了)\r"
              "3000 bytes 3% (1000 バイト／秒、あと 00:01:37 で終了)\r"
              "4000 bytes 4% (1500 バイト／秒、あと 00:01:04 で終了)\r");
}

// Each line clears what it does not overwrite of the line before: the full-width characters
// count two columns.
TEST_F(Progress, AShorterLineClearsTheRestOfTheLongerOne) {
    EXPECT_EQ(packet(453760, 80000), 0);
    EXPECT_EQ(packet(453760, 85000), 0);
    EXPECT_EQ(packet(453760, 91420), 0);
    m.advance_seconds(6);
    EXPECT_EQ(packet(453760, 102400), 0);
    take_console();
    EXPECT_EQ(packet(453760, 453760), 0);  // nothing left: no time left to show
    EXPECT_EQ(packet(453760, 453760), 0);
    const std::string shorter = "453760 bytes 100%";
    const std::string longer = "102400 bytes 22% (1830 バイト／秒、あと 00:03:12 で終了)";
    EXPECT_EQ(text_columns(longer), 56);
    EXPECT_EQ(take_console(),
              shorter + std::string(56 - shorter.size(), ' ') + "\r" + shorter + "\r");
    count_ = 0;  // a new transfer starts on a line of its own
    EXPECT_EQ(packet(453760, 5), 0);
    EXPECT_EQ(take_console(), "5 bytes 0%\r");
}

TEST_F(Progress, NothingRemainingShowsNoParenthesis) {
    a.transfer.settings.min_speed = 1;
    a.transfer.settings.progress_interval = 1;
    EXPECT_EQ(packet(5000, 100), 0);
    EXPECT_EQ(packet(5000, 200), 0);
    EXPECT_EQ(packet(5000, 1000), 0);
    m.advance_seconds(1);
    EXPECT_EQ(packet(5000, 5000), 0);
    m.advance_seconds(1);
    EXPECT_EQ(packet(5000, 6000), 0);  // more than the host's size: nothing remains either
    EXPECT_EQ(take_console(),
              "100 bytes 2%\r200 bytes 4%\r1000 bytes 20%\r5000 bytes 100%\r6000 bytes 100%\r");
}

TEST_F(Progress, ACountThatFallsBackStartsTheSamplingAgain) {
    a.transfer.settings.min_speed = 5;
    EXPECT_EQ(packet(2000000, 100), 0);
    EXPECT_EQ(packet(2000000, 200), 0);
    EXPECT_EQ(packet(2000000, 1000000), 0);
    m.advance_seconds(6);
    EXPECT_EQ(packet(2000000, 1006000), 0);
    const std::string shown = take_console();
    const size_t last = shown.rfind('\r', shown.size() - 2) + 1;
    const uint16_t width = text_columns(shown.substr(last, shown.size() - 1 - last));
    // The host refused a resume: the file starts again at byte 0 while the count goes on.
    m.advance_seconds(6);
    EXPECT_EQ(packet(2000000, 100), 0);  // a fresh sample, no span yet, no speed kept
    EXPECT_EQ(take_console(), "100 bytes 0%" + std::string(width - 12, ' ') + "\r");
    m.advance_seconds(6);
    EXPECT_EQ(packet(2000000, 250), -1);  // 25 bytes per second since the restart
}

TEST_F(Progress, SamplingGoesOnPast32767Packets) {
    a.transfer.settings.min_speed = 5;
    EXPECT_EQ(progress_update(a.transfer, 100000, 100, 0), 0);
    EXPECT_EQ(progress_update(a.transfer, 100000, 1000, 32767), 0);
    m.advance_seconds(6);
    // The count wraps to -32768 in 16 bits. It must not be taken for one of the first two packets,
    // which would skip the verdict and return 0.
    EXPECT_EQ(progress_update(a.transfer, 100000, 1100, static_cast<int16_t>(32768)), -1);
}

TEST_F(Progress, ANewTransferResetsTheSamples) {
    EXPECT_EQ(packet(100000, 100), 0);
    EXPECT_EQ(packet(100000, 200), 0);
    EXPECT_EQ(packet(100000, 1000), 0);
    EXPECT_EQ(a.transfer.progress.samples.next_slot, 1);
    count_ = 0;
    EXPECT_EQ(packet(100000, 100), 0);
    // Count 0 clears the ring at once, before the new transfer has taken a sample of its own.
    EXPECT_EQ(a.transfer.progress.samples.next_slot, 0);
    EXPECT_EQ(a.transfer.progress.samples.last_sample, 0u);
}

// Without the host's total option x still judges: only the time left needs the total.
TEST_F(Progress, AZeroTotalStillJudgesTheSpeedButShowsNoTimeLeft) {
    a.transfer.settings.min_speed = 10;  // 100 bytes per second
    EXPECT_EQ(packet(0, 100), 0);
    EXPECT_EQ(packet(0, 200), 0);
    EXPECT_EQ(packet(0, 1000), 0);
    m.advance_seconds(6);
    EXPECT_EQ(packet(0, 7000), 0);  // 1000 bytes per second
    m.advance_seconds(60);
    // The span still starts at the first sample, so the fast first 6 seconds are averaged in: 7100
    // - 1000 bytes over 6 + 60 seconds.
    EXPECT_EQ(packet(0, 7100), -1);  // 6100 bytes over 66 seconds: 92 bytes per second
    EXPECT_EQ(take_console(), "100 bytes\r200 bytes\r1000 bytes\r7000 bytes\r7100 bytes\r");
}

TEST_F(Progress, TheRingKeepsTheOldestOfSixteenSamples) {
    a.shell.options.message_bits = 0;
    a.transfer.settings.min_speed = 1;  // 10 bytes per second
    EXPECT_EQ(packet(10000000, 0), 0);
    EXPECT_EQ(packet(10000000, 0), 0);
    int32_t done = 0;
    // 16 samples, 60 bytes every 6 seconds (10 bytes per second), fill the ring; the next one
    // takes the oldest slot, and the span then runs from the oldest sample kept (90 seconds).
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(packet(10000000, done), 0) << i;
        m.advance_seconds(6);
        done += 60;
    }
    EXPECT_EQ(a.transfer.progress.samples.ring_full, 1);
    // The clock stands at 96 seconds and 959 bytes are done. The sample from second 0 has been
    // overwritten, so the oldest is 60 bytes at second 6: 959 - 60 = 899 bytes in 90 seconds, one
    // byte short of the 900 that the limit asks for.
    EXPECT_EQ(packet(10000000, done - 1), -1);  // 899 bytes over 90 seconds
}

TEST_F(Progress, TheLineStaysOutOfTheLog) {
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    a.shell.options.log_file = log;
    a.shell.output.log_enable(1);
    EXPECT_EQ(packet(1000, 10), 0);
    a.shell.output.out_text("logged\n");
    // The same stream was just written, so it has to be flushed and repositioned before it can be
    // read.
    std::fflush(log);
    std::rewind(log);
    char buffer[256] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, log);
    const std::string text(buffer, n);
    EXPECT_EQ(text.find("bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("logged\n"), std::string::npos) << text;
    // Detached before closing, since the agent outlives this stream and would otherwise hold a
    // closed one.
    a.shell.options.log_file = nullptr;
    std::fclose(log);
}

// From the elapsed hundredths of a second: 1048576 bytes in 5.24 s are 200109.9, not the
// 209715.2 of whole seconds, and a run under a second has its speed too.
TEST(ShowSpeed, FromHundredthsTenthsTruncated) {
    struct Case {
        int32_t bytes;
        int64_t elapsed_cs;
        const char* shown;
    };
    const Case cases[] = {
        {1000, 300, "速度: 333.3 バイト／秒\n"},
        {999, 100000, "速度: 0.9 バイト／秒\n"},
        {0, 500, "速度: 0.0 バイト／秒\n"},
        {1048576, 524, "速度: 200109.9 バイト／秒\n"},
        {5000, 25, "速度: 20000.0 バイト／秒\n"},  // a quarter of a second
        {1000, 0, "速度: 100000.0 バイト／秒\n"},  // under the clock's hundredth: one
        // 3 000 000 000 bytes: bytes × 1000 needs more than 32 bits
        {static_cast<int32_t>(3000000000u), 1000, "速度: 300000000.0 バイト／秒\n"},
    };
    for (const Case& c : cases) {
        test_support::AgentRig rig;
        SimMachine& m = rig.m;
        Agent& a = rig.a;
        show_speed(a.shell.output, c.bytes, c.elapsed_cs);
        EXPECT_EQ(m.console(), c.shown) << c.bytes << '/' << c.elapsed_cs;
    }
}

// The transfer clock in hundredths, across a second's and a midnight's turn.
TEST(ClockNow, CountsHundredthsToo) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    m.set_time(at(7, 23, 59, 59));
    const int64_t before = clock_now_cs(a.transfer);
    EXPECT_EQ(before, 8639900);
    m.advance_hundredths(42);
    EXPECT_EQ(clock_now_cs(a.transfer) - before, 42);
    m.advance_hundredths(70);  // past midnight
    EXPECT_EQ(clock_now_cs(a.transfer) - before, 112);
    EXPECT_EQ(clock_now(a.transfer), 86400);
}

TEST(ShowSpeed, AtLevelZeroShowsNothing) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    a.shell.options.message_bits = 0;
    show_speed(a.shell.output, 1000, 300);
    show_total_size(a.shell.output, 1000);
    show_file_name(a.transfer);
    EXPECT_EQ(m.console(), "");
}

// Hours are padded to two digits but not limited to two, nor wrapped at a day. The largest 32-bit
// value splits into 1193046 hours and 1695 seconds, which is 28:15.
TEST(ShowHms, HoursGrowAsNeeded) {
    struct Case {
        uint32_t seconds;
        const char* shown;
    };
    const Case cases[] = {{0, "00:00:00"},
                          {3725, "01:02:05"},
                          {86399, "23:59:59"},
                          {360000, "100:00:00"},
                          {4294967295u, "1193046:28:15"}};
    for (const Case& c : cases) {
        test_support::AgentRig rig;
        SimMachine& m = rig.m;
        Agent& a = rig.a;
        show_hms(a.shell.output, c.seconds);
        EXPECT_EQ(m.console(), c.shown);
    }
}

// The arguments are the seconds left, then the speed. The text begins with a space and has no line
// end because it continues the byte count on the same line.
TEST(ShowRemaining, ZeroShowsNothing) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    show_remaining(a.shell.output, 0, 100);
    EXPECT_EQ(m.console(), "");
    show_remaining(a.shell.output, 61, 7);
    EXPECT_EQ(m.console(), " (7 バイト／秒、あと 00:01:01 で終了)");
}

TEST(ShowTotalSize, ShowsTheSize) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    show_total_size(a.shell.output, 1234);
    show_total_size(a.shell.output, static_cast<int32_t>(3000000000u));
    EXPECT_EQ(m.console(), "総サイズ: 1234 バイト\n総サイズ: 3000000000 バイト\n");
}

TEST(ShowFileName, NamesTheLocalPath) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    // The path must be built first, since the display reads it from the transfer; a failure here
    // ends the test.
    ASSERT_EQ(build_local_path(a.transfer, "dl/x.bin", NameOrigin::user), 0);
    show_file_name(a.transfer);
    EXPECT_EQ(m.console(), "処理ファイル名: dl/x.bin\n");
}

}  // namespace
