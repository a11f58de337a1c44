#include "serial/link_io.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "link/quote.h"
#include "platform/sim_machine.h"
#include "serial/rsraw.h"
#include "shell/agent.h"

namespace {

constexpr int16_t ABORT_RESULT = ABORT_KEY - 256;
constexpr int16_t FLAGGED_DLE = 0x110;

struct LinkFixture : ::testing::Test {
    SimMachine m;
    Agent a{m};

    void SetUp() override {
        quote_preset(a.quote, 1);
        rs_open(a, a.ring_memory.data(), RING_SIZE);
    }

    std::vector<int16_t> get_n(int n, int16_t limit_s = 16) {
        std::vector<int16_t> out;
        for (int i = 0; i < n; ++i) out.push_back(link_get(a, limit_s));
        return out;
    }

    std::vector<int16_t> decoded_n(int n) {
        std::vector<int16_t> out;
        for (int i = 0; i < n; ++i) out.push_back(link_get_decoded(a));
        return out;
    }
};

}  // namespace

TEST_F(LinkFixture, AWaitingByteComesAtOnceWithoutKeyOrClock) {
    m.push_keys(" ");
    m.host_send("a");
    EXPECT_EQ(link_get(a, 16), 'a');
    EXPECT_EQ(m.idle_count(), 0u);
    // The space is still in the keyboard buffer: the next empty poll takes it.
    EXPECT_EQ(link_get(a, 16), ABORT_RESULT);
}

TEST_F(LinkFixture, AbortKeyIsNoticedOnlyWhenTheRingRunsEmpty) {
    m.push_keys(" ");
    m.host_send("abc");
    // The host keeps sending while the agent reads.
    EXPECT_EQ(link_get(a, 16), 'a');
    m.host_send("d");
    EXPECT_EQ(get_n(3), (std::vector<int16_t>{'b', 'c', 'd'}));
    EXPECT_EQ(link_get(a, 16), ABORT_RESULT);
}

TEST_F(LinkFixture, OtherKeysAreTakenAndLost) {
    m.push_keys("xy ");
    EXPECT_EQ(link_get(a, 16), ABORT_RESULT);
    EXPECT_EQ(m.dos_key(), -1);
    EXPECT_EQ(link_get(a, 1), LINK_TIMEOUT);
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
    EXPECT_EQ(link_get(a, 2), LINK_TIMEOUT);
    EXPECT_EQ(m.dos_time().seconds, 1);
    EXPECT_EQ(m.dos_time().minutes, 6);
    EXPECT_EQ(m.idle_count(), 2u);
}

TEST_F(LinkFixture, TimeOutOfEachLimitWaitsThatManySeconds) {
    for (int16_t limit_s : {int16_t{1}, int16_t{2}, int16_t{16}, int16_t{59}}) {
        const uint64_t before = m.idle_count();
        EXPECT_EQ(link_get(a, limit_s), LINK_TIMEOUT) << limit_s;
        EXPECT_EQ(m.idle_count() - before, static_cast<uint64_t>(limit_s)) << limit_s;
    }
    const uint64_t before = m.idle_count();
    EXPECT_EQ(link_get_std(a), LINK_TIMEOUT);
    EXPECT_EQ(m.idle_count() - before, 16u);
}

TEST_F(LinkFixture, AByteArrivingDuringTheWaitEndsIt) {
    m.on_idle = [this] {
        if (m.idle_count() == 5) m.host_send("L");
    };
    EXPECT_EQ(link_get(a, 16), 'L');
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
        SimMachine sm;
        Agent sa(sm);
        rs_open(sa, sa.ring_memory.data(), RING_SIZE);
        sm.host_send(r.bytes);
        std::vector<int16_t> got;
        for (size_t i = 0; i < r.results.size(); ++i) got.push_back(link_get(sa, 16));
        EXPECT_EQ(got, r.results);
        EXPECT_EQ(sa.io.dle_run, r.dle_run_after);
    }
}

TEST_F(LinkFixture, WaitsThatEndWithoutAByteLeaveTheDleRun) {
    m.host_send("\x10\x10\x10");
    EXPECT_EQ(get_n(3), (std::vector<int16_t>{0x10, 0x10, 0x10}));
    EXPECT_EQ(link_get(a, 1), LINK_TIMEOUT);
    m.push_keys(" ");
    EXPECT_EQ(link_get(a, 1), ABORT_RESULT);
    m.host_send("\x10");
    EXPECT_EQ(link_get(a, 1), LINK_HOST_ABORT);
    // Sticky: the abort is reported again by every later read that finds a byte.
    m.host_send("z");
    EXPECT_EQ(link_get_std(a), LINK_HOST_ABORT);
    m.host_send("z");
    EXPECT_EQ(link_get_decoded(a), LINK_HOST_ABORT);
}

TEST_F(LinkFixture, QuotedPairsDecode) {
    quote_preset(a.quote, 3);
    std::string wire;
    std::vector<int16_t> expected;
    for (int c = 0; c < 256; ++c) {
        if (a.quote.entry[c] == 0) continue;
        wire.push_back(0x10);
        wire.push_back(static_cast<char>(a.quote.entry[c]));
        expected.push_back(static_cast<int16_t>(c));
    }
    m.host_send(wire);
    EXPECT_EQ(decoded_n(static_cast<int>(expected.size())), expected);
}

TEST_F(LinkFixture, QuotedDleCountsAsOneInTheRun) {
    m.host_send("\x10P");
    EXPECT_EQ(link_get_decoded(a), 0x10);
    EXPECT_EQ(a.io.dle_run, 0);  // 'P' ended the run
    m.host_send("\x10P\x10P");
    EXPECT_EQ(decoded_n(2), (std::vector<int16_t>{0x10, 0x10}));
    EXPECT_NE(a.io.dle_run, 4);
}

TEST_F(LinkFixture, RawBytesAreFlaggedWhenTheyShouldHaveComeQuoted) {
    // Preset 1: ETX, ENQ, XON, XOFF, NAK and DLE are quoted; NUL and 0x91 are not.
    m.host_send(
        std::string("\x03\x05\x15\x00\x91"
                    "A",
                    6));
    EXPECT_EQ(decoded_n(6), (std::vector<int16_t>{0x103, 0x105, 0x115, 0x00, 0x91, 'A'}));
    m.host_send("\x03");
    EXPECT_EQ(link_get_std(a), 0x03);
}

TEST_F(LinkFixture, MalformedPairsAreARawControlByte) {
    for (int second : {0x00, 0x03, 0x10, 0x3F, 0x80, 0x9F, 0xA0, 0xDF, 0xE0, 0xFF}) {
        SimMachine sm;
        Agent sa(sm);
        quote_preset(sa.quote, 1);
        rs_open(sa, sa.ring_memory.data(), RING_SIZE);
        sm.host_send(std::string{'\x10', static_cast<char>(second)});
        const int16_t r = link_get_decoded(sa);
        EXPECT_EQ(r, FLAGGED_DLE) << std::hex << second;
        EXPECT_NE(r, 0x103);
        EXPECT_NE(r, 0x105);
    }
}

TEST_F(LinkFixture, FailuresInsideAPairPassThrough) {
    m.host_send("\x10");
    EXPECT_EQ(link_get_decoded(a), LINK_TIMEOUT);
    m.host_send("\x10");
    m.push_keys(" ");
    EXPECT_EQ(link_get_decoded(a), ABORT_RESULT);
}

TEST_F(LinkFixture, PutTextAndPutQuoted) {
    link_put_text(a, "");
    EXPECT_EQ(m.take_sent(), "");
    link_put_text(a,
                  "\x10"
                  "++\x05");
    EXPECT_EQ(m.take_sent(), "\x10++\x05");
    link_put_quoted(a, 0x11);
    link_put_quoted(a, 0x41);
    link_put_quoted(a, 0x00);
    EXPECT_EQ(m.take_sent(), std::string("\x10Q"
                                         "A\x00",
                                         4));
    quote_preset(a.quote, 0);
    link_put_quoted(a, 0x00);
    EXPECT_EQ(m.take_sent(), std::string("\x10\x40", 2));
}

TEST_F(LinkFixture, QuotingRoundTripsEveryByteUnderEveryPreset) {
    std::mt19937 rng(1995);
    for (int16_t preset = 0; preset < 4; ++preset) {
        SCOPED_TRACE(preset);
        quote_preset(a.quote, preset);
        std::vector<uint8_t> data;
        for (int c = 0; c < 256; ++c) data.push_back(static_cast<uint8_t>(c));
        for (int i = 0; i < 2000; ++i) data.push_back(static_cast<uint8_t>(rng()));
        for (uint8_t b : data) link_put_quoted(a, b);
        const std::string wire = m.take_sent();
        // Every byte the table quotes is absent raw from the wire (but as the pair's DLE).
        for (size_t i = 0; i < wire.size(); ++i) {
            const auto w = static_cast<uint8_t>(wire[i]);
            if (w == 0x10) {
                ++i;
                continue;
            }
            ASSERT_EQ(a.quote.entry[w], 0) << "raw " << int(w) << " on the wire";
        }
        m.host_send(wire);
        // Every preset quotes XON and XOFF, which the driver would drop raw.
        std::vector<int16_t> got;
        for (size_t i = 0; i < data.size(); ++i) {
            got.push_back(link_get_decoded(a));
            if (got.back() < 0) break;
        }
        std::vector<int16_t> expected;
        for (uint8_t b : data) expected.push_back(b);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(LinkFixture, ClosedLineAlternatesAbortAndTimeOutAndSaysSoOnce) {
    m.host_send("ab");
    m.close_line();
    EXPECT_EQ(get_n(2), (std::vector<int16_t>{'a', 'b'}));
    const uint64_t idles = m.idle_count();
    EXPECT_EQ(get_n(5), (std::vector<int16_t>{ABORT_RESULT, LINK_TIMEOUT, ABORT_RESULT,
                                              LINK_TIMEOUT, ABORT_RESULT}));
    EXPECT_EQ(link_get_std(a), LINK_TIMEOUT);
    EXPECT_EQ(link_get_decoded(a), ABORT_RESULT);
    EXPECT_EQ(m.idle_count(), idles);  // every wait returned at once
    const std::string told = m.console();
    EXPECT_NE(told.find("回線が切れました"), std::string::npos) << told;
    EXPECT_EQ(told.find("回線が切れました"), told.rfind("回線が切れました"));
}

TEST(LinkClock, DosTimeAndSeconds) {
    SimMachine m;
    Agent a(m);
    LocalDateTime t;
    t.hours = 21;
    t.minutes = 5;
    t.seconds = 9;
    m.set_time(t);
    uint8_t hms[3] = {0, 0, 0};
    dos_time(a, hms);
    EXPECT_EQ(hms[0], 21);
    EXPECT_EQ(hms[1], 5);
    EXPECT_EQ(hms[2], 9);
    EXPECT_EQ(dos_seconds(a), 9);
    m.push_keys("q");
    EXPECT_EQ(dos_key(a), 'q');
    EXPECT_EQ(dos_key(a), -1);
}

// Option t (message level 0) silences the line's own notices like every other message.
TEST(LinkQuiet, LineNoticesFollowTheMessageLevel) {
    for (const int16_t level : {0, 1}) {
        SimMachine m;
        Agent a(m);
        a.options.message_bits = level;
        rs_open(a, a.ring_memory.data(), RING_SIZE);
        m.close_line();
        (void)link_get(a, 2);
        m.set_cts(false);
        rs_put(a, 'x');
        const std::string told = m.console();
        EXPECT_EQ(told.find("回線が切れました") != std::string::npos, level != 0)
            << "level " << level << ": " << told;
        EXPECT_EQ(told.find("CTS") != std::string::npos, level != 0)
            << "level " << level << ": " << told;
        rs_close(a);
    }
}
