// The quoted half of the byte layer: DLE pairs undone by the quoting table, raw control bytes
// flagged, malformed pairs, and output quoted by the table, over the sim machine's line.
#include "link/quoted_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/quote.h"
#include "platform/sim_machine.h"
#include "serial/link_io.h"
#include "serial/rsraw.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

// A raw DLE as link_get_decoded reports it: the code 0x10 with 0x100 added, in the same way that a
// raw ETX comes back as 0x103.
constexpr int16_t FLAGGED_DLE = 0x110;

// Each test gets a rig of its own, with preset 1 in force before the line opens. A test that needs
// another table calls quote_preset again, which takes effect for the reads and writes after it.
struct QuotedBytes : ::testing::Test {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;

    void SetUp() override {
        quote_preset(a.link.quote, 1);
        rig.open();
    }

    // Failure codes go into the result like bytes, and the loop does not stop at one, so there are
    // n entries whatever the line does.
    std::vector<int16_t> get_n(int n, int16_t limit_s = 16) {
        std::vector<int16_t> out;
        for (int i = 0; i < n; ++i) out.push_back(link_get(a.serial, limit_s));
        return out;
    }

    std::vector<int16_t> decoded_n(int n) {
        std::vector<int16_t> out;
        for (int i = 0; i < n; ++i) out.push_back(link_get_decoded(a.link));
        return out;
    }
};

}  // namespace

// Three DLEs, a timeout and an abort key come before the fourth DLE, which still completes the run
// of four. If a wait without a byte cleared the count, that last read would return 0x10.
TEST_F(QuotedBytes, WaitsThatEndWithoutAByteLeaveTheDleRun) {
    m.host_send("\x10\x10\x10");
    EXPECT_EQ(get_n(3), (std::vector<int16_t>{0x10, 0x10, 0x10}));
    EXPECT_EQ(link_get(a.serial, 1), LINK_TIMEOUT);
    m.push_keys(" ");
    EXPECT_EQ(link_get(a.serial, 1), LINK_ABORT_KEY);
    m.host_send("\x10");
    EXPECT_EQ(link_get(a.serial, 1), LINK_HOST_ABORT);
    // Sticky: the abort is reported again by every later read that finds a byte.
    m.host_send("z");
    EXPECT_EQ(link_get_std(a.serial), LINK_HOST_ABORT);
    m.host_send("z");
    EXPECT_EQ(link_get_decoded(a.link), LINK_HOST_ABORT);
}

TEST_F(QuotedBytes, QuotedPairsDecode) {
    quote_preset(a.link.quote, 3);
    std::string wire;
    std::vector<int16_t> expected;
    for (int c = 0; c < 256; ++c) {
        // A zero entry means the code travels raw, so it has no pair to decode. Any other entry is
        // the pair's second byte: under preset 3, 0x1F is sent as 10 5F and 0x80 as 10 60.
        if (a.link.quote.entry[c] == 0) continue;
        wire.push_back(0x10);
        wire.push_back(static_cast<char>(a.link.quote.entry[c]));
        expected.push_back(static_cast<int16_t>(c));
    }
    m.host_send(wire);
    EXPECT_EQ(decoded_n(static_cast<int>(expected.size())), expected);
}

// A quoted DLE is 10 50, and the 0x50 resets the count. Quoted DLEs in a row therefore never add
// up to the four that abort.
TEST_F(QuotedBytes, QuotedDleCountsAsOneInTheRun) {
    m.host_send("\x10P");
    EXPECT_EQ(link_get_decoded(a.link), 0x10);
    EXPECT_EQ(a.serial.io.dle_run, 0);  // 'P' ended the run
    m.host_send("\x10P\x10P");
    EXPECT_EQ(decoded_n(2), (std::vector<int16_t>{0x10, 0x10}));
    EXPECT_NE(a.serial.io.dle_run, 4);
}

// The literal is split because "\x91A" would be read as one hex escape, and the length 6 keeps the
// NUL from ending the string.
TEST_F(QuotedBytes, RawBytesAreFlaggedWhenTheyShouldHaveComeQuoted) {
    // Preset 1: ETX, ENQ, XON, XOFF, NAK and DLE are quoted; NUL and 0x91 are not.
    m.host_send(
        std::string("\x03\x05\x15\x00\x91"
                    "A",
                    6));
    EXPECT_EQ(decoded_n(6), (std::vector<int16_t>{0x103, 0x105, 0x115, 0x00, 0x91, 'A'}));
    // The same ETX read by link_get_std has no flag, since that read does not consult the quoting
    // table.
    m.host_send("\x03");
    EXPECT_EQ(link_get_std(a.serial), 0x03);
}

// The second bytes here all lie outside 0x40 to 0x7F. The result is the flagged DLE and not the
// flagged second byte: 10 03 must not look like a raw ETX. A new rig for each value keeps the DLE
// count of one case out of the next.
TEST_F(QuotedBytes, MalformedPairsAreARawControlByte) {
    for (int second : {0x00, 0x03, 0x10, 0x3F, 0x80, 0x9F, 0xA0, 0xDF, 0xE0, 0xFF}) {
        test_support::AgentRig rig_sa;
        SimMachine& sm = rig_sa.m;
        Agent& sa = rig_sa.a;
        quote_preset(sa.link.quote, 1);
        rig_sa.open();
        sm.host_send(std::string{'\x10', static_cast<char>(second)});
        const int16_t r = link_get_decoded(sa.link);
        EXPECT_EQ(r, FLAGGED_DLE) << std::hex << second;
        EXPECT_NE(r, 0x103);
        EXPECT_NE(r, 0x105);
    }
}

// A DLE whose partner does not come gives the failure code of the wait itself, not the flagged DLE
// of a malformed pair.
TEST_F(QuotedBytes, FailuresInsideAPairPassThrough) {
    m.host_send("\x10");
    EXPECT_EQ(link_get_decoded(a.link), LINK_TIMEOUT);
    m.host_send("\x10");
    m.push_keys(" ");
    EXPECT_EQ(link_get_decoded(a.link), LINK_ABORT_KEY);
}

// link_put_text sends DLE and ENQ as they are, while link_put_quoted goes by the table in force:
// 0x00 is raw under preset 1 and 10 40 under preset 0.
TEST_F(QuotedBytes, PutTextAndPutQuoted) {
    link_put_text(a.serial, "");
    EXPECT_EQ(m.take_sent(), "");
    link_put_text(a.serial,
                  "\x10"
                  "++\x05");
    EXPECT_EQ(m.take_sent(), "\x10++\x05");
    link_put_quoted(a.link, 0x11);
    link_put_quoted(a.link, 0x41);
    link_put_quoted(a.link, 0x00);
    EXPECT_EQ(m.take_sent(), std::string("\x10Q"
                                         "A\x00",
                                         4));
    quote_preset(a.link.quote, 0);
    link_put_quoted(a.link, 0x00);
    EXPECT_EQ(m.take_sent(), std::string("\x10\x40", 2));
}

TEST_F(QuotedBytes, QuotingRoundTripsEveryByteUnderEveryPreset) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(1995);
    for (int16_t preset = 0; preset < 4; ++preset) {
        SCOPED_TRACE(preset);
        quote_preset(a.link.quote, preset);
        std::vector<uint8_t> data;
        for (int c = 0; c < 256; ++c) data.push_back(static_cast<uint8_t>(c));
        for (int i = 0; i < 2000; ++i) data.push_back(static_cast<uint8_t>(rng()));
        for (uint8_t b : data) link_put_quoted(a.link, b);
        const std::string wire = m.take_sent();
        // Every byte the table quotes is absent raw from the wire (but as the pair's DLE).
        for (size_t i = 0; i < wire.size(); ++i) {
            const auto w = static_cast<uint8_t>(wire[i]);
            // Both bytes of a pair are stepped over, because the second stands for a quoted code:
            // 10 51 is XON.
            if (w == 0x10) {
                ++i;
                continue;
            }
            ASSERT_EQ(a.link.quote.entry[w], 0) << "raw " << int(w) << " on the wire";
        }
        m.host_send(wire);
        // Every preset quotes XON and XOFF, which the driver would drop raw.
        std::vector<int16_t> got;
        for (size_t i = 0; i < data.size(); ++i) {
            got.push_back(link_get_decoded(a.link));
            // Stopping at the first failure avoids a wait for each byte still missing. The code
            // stays last in got, so the comparison below fails and shows where the stream broke.
            if (got.back() < 0) break;
        }
        std::vector<int16_t> expected;
        for (uint8_t b : data) expected.push_back(b);
        EXPECT_EQ(got, expected);
    }
}

// Bytes that arrived before the close are still delivered. After them the alternation is shared by
// the three read functions: the fifth link_get ends on the abort, so link_get_std gives the
// timeout and link_get_decoded the abort again.
TEST_F(QuotedBytes, ClosedLineAlternatesAbortAndTimeOutAndSaysSoOnce) {
    m.host_send("ab");
    m.close_line();
    EXPECT_EQ(get_n(2), (std::vector<int16_t>{'a', 'b'}));
    const uint64_t idles = m.idle_count();
    EXPECT_EQ(get_n(5), (std::vector<int16_t>{LINK_ABORT_KEY, LINK_TIMEOUT, LINK_ABORT_KEY,
                                              LINK_TIMEOUT, LINK_ABORT_KEY}));
    EXPECT_EQ(link_get_std(a.serial), LINK_TIMEOUT);
    EXPECT_EQ(link_get_decoded(a.link), LINK_ABORT_KEY);
    EXPECT_EQ(m.idle_count(), idles);  // every wait returned at once
    const std::string told = m.console();
    // This check has to come with the next one: were the message absent, find and rfind would both
    // give npos and compare equal.
    EXPECT_NE(told.find("回線が切れました"), std::string::npos) << told;
    EXPECT_EQ(told.find("回線が切れました"), told.rfind("回線が切れました"));
}
