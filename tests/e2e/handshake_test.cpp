// kov against bphost: the opening of the exchange, the '+' negotiation as it shows on the wire,
// packets refused outside a transfer, and the ways a dialogue is broken off.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "e2e/bphost_harness.h"

namespace {

using e2e::contains;
using e2e::hex;

// Five bytes: 10 2B 2B 10 30. The literal is split before the 0 because a hex escape takes every
// hex digit that follows it, so "\x100" would be one oversized character.
const std::string ENQ_REPLY =
    "\x10++\x10"
    "0";

// With --enq 0 the host sends no ENQ, so a reply at the very start of the agent's bytes must have
// come unprompted.
TEST(Handshake, ReplyGoesOutAtOnceWithoutAnEnq) {
    e2e::TempDir dir;
    const auto r = e2e::run(dir, {"--enq", "0", "--no-plus", "--hangup"}, {});
    EXPECT_TRUE(contains(r.host_report, "ENQ answered")) << r.host_report;
    EXPECT_EQ(r.from_agent.substr(0, 5), ENQ_REPLY) << hex(r.from_agent);
    // Guards the check above: had an ENQ (0x05) gone out, the reply could be an answer to it and
    // the test would prove nothing.
    EXPECT_EQ(r.from_host.find('\x05'), std::string::npos)
        << "bphost sent ENQ: " << hex(r.from_host);
    EXPECT_EQ(r.exit_code, 254) << r.host_report << r.console;
}

// Two runs with the same -e: the first host never sends ENQ and the agent must stay silent, the
// second does and must get exactly one reply.
TEST(Handshake, OptionEWaitsForTheHostsEnq) {
    {
        e2e::TempDir dir;
        const auto r =
            e2e::run(dir, {"--enq", "0", "--no-plus", "--timeout-s", "2", "--hangup"}, {"-e"});
        EXPECT_TRUE(contains(r.host_report, "no answer to ENQ")) << r.host_report;
        EXPECT_EQ(r.from_agent, "") << hex(r.from_agent);
        // 102 is bphost's own protocol failure, not a code from kov.
        EXPECT_EQ(r.exit_code, 102) << r.host_report;
    }
    {
        e2e::TempDir dir;
        const auto r = e2e::run(dir, {"--no-plus", "--hangup"}, {"-e"});
        // Has to stop the test here, since front() on an empty vector is undefined.
        ASSERT_FALSE(r.wire.empty());
        EXPECT_EQ(r.wire.front().first, 'H') << "the agent spoke before the host's ENQ";
        EXPECT_EQ(r.from_agent.substr(0, 5), ENQ_REPLY) << hex(r.from_agent);
        // The search starts at index 1 to step over the reply already matched at index 0, so any
        // hit is a second one.
        EXPECT_EQ(r.from_agent.find(ENQ_REPLY, 1), std::string::npos) << "more than one ENQ reply";
    }
}

// The decimal number after the NUL is the sum of the bytes before it: '#' 35, three X 264, and so
// on through '+' 43 give 1132, and the NUL adds nothing. The explicit length 23 (18 + 5) keeps the
// NUL inside the string, and the split literal stops "\0" and "11" from merging into one octal
// escape.
TEST(Handshake, IdentificationAndTheSumOfItsBytes) {
    e2e::TempDir dir;
    const auto r = e2e::run(dir, {"--identify", "--no-plus", "--hangup"}, {});
    EXPECT_TRUE(contains(r.host_report, "identification ok")) << r.host_report;
    EXPECT_TRUE(contains(r.from_agent, std::string("#XXX,CA,RU7r,PB,+\0"
                                                   "1132\r",
                                                   23)))
        << hex(r.from_agent);
    EXPECT_EQ(r.exit_code, 254) << r.host_report;
}

TEST(Handshake, HostTextIsShown) {
    e2e::TempDir dir;
    // The '+' exchange after the text shows that the agent has read it before the line closes.
    const auto r = e2e::run(dir, {"--text", "Welcome to the test host\\r\\n", "--hangup"}, {});
    EXPECT_TRUE(contains(r.console, "Welcome to the test host")) << r.console;
}

// The agent's reply to each offer, as bphost read it from the wire (its check held).
TEST(Handshake, PlusReplyForEachOffer) {
    // An offer lists its values in the order WS, WR, BS, CM, DQ, TL, eight Q bytes, DR, UR, FI.
    // The agreed text is matched as a substring of the report, so a row that names only some
    // fields leaves the others unchecked.
    struct Case {
        const char* what;
        std::string offer;
        std::vector<std::string> kov;
        std::string agreed;
    };
    // The rows cover the rules field by field. DR offered as 2 is agreed as 0 unless -r is given;
    // WS and WR cross over because one side's sending is the other's receiving; BS 0 becomes 4; CM
    // 7 comes down to 3 and DQ 3 to 1. Fields left out of a short offer take the values shown,
    // such as DQ=0 and FI=0.
    const Case cases[] = {
        {"full offer",
         "1,1,8,1,1,0,0x14,0,0xD4,0,0,0,0,0,2,0,1",
         {},
         "WS=1 WR=1 BS=8 CM=1 DQ=1 TL=0 Q=14 00 d4 00 00 00 00 00 DR=0 UR=0 FI=1"},
        {"full offer, option r",
         "1,1,8,1,1,0,0x14,0,0xD4,0,0,0,0,0,2,0,1",
         {"-r"},
         "WS=1 WR=1 BS=8 CM=1 DQ=1 TL=0 Q=14 00 d4 00 00 00 00 00 DR=2 UR=0 FI=1"},
        {"WS 2 WR 1 swap places",
         "2,1,8,1,1,0,0x14,0,0xD4,0,0,0,0,0,0,0,1",
         {},
         "WS=1 WR=2 BS=8 CM=1"},
        {"short offer of 4",
         "1,1,4,1",
         {},
         "WS=1 WR=1 BS=4 CM=1 DQ=0 TL=0 Q=14 00 d4 00 00 00 00 00 DR=0 UR=0 FI=0"},
        {"BS 0", "2,2,0,2,1,0,0x14,0,0xD4,0,0,0,0,0,0,0,1", {}, "BS=4 CM=2"},
        {"Q1 0x94", "2,2,16,3,1,0,0x94,0,0xD4,0,0,0,0,0,0,0,1", {}, "CM=3 DQ=1 TL=0 Q=94 00 d4 00"},
        {"empty offer",
         "none",
         {},
         "WS=0 WR=0 BS=4 CM=0 DQ=0 TL=0 Q=14 00 d4 00 00 00 00 00 DR=0 UR=0 FI=0"},
        {"CM 7 cannot win", "2,2,16,7,3,0,0x14,0,0xD4,0,0,0,0,0,0,0,1", {}, "CM=3 DQ=1"},
    };
    for (const auto& c : cases) {
        e2e::TempDir dir;
        const auto r = e2e::run(dir, {"--params", c.offer, "--hangup"}, c.kov);
        EXPECT_TRUE(contains(r.host_report, c.agreed)) << c.what << "\n" << r.host_report;
    }
}

// The reply goes out with every control code quoted (preset 3) and the one-byte checksum.
TEST(Handshake, PlusReplyQuotesEveryControlCode) {
    e2e::TempDir dir;
    const auto r =
        e2e::run(dir, {"--params", "1,1,8,1,1,0,0x14,0,0xD4,0,0,0,0,0,2,0,1", "--hangup"}, {});
    // Each control value travels as 0x10 followed by the value plus 0x40: 1 as 'A', 8 as 'H', 0 as
    // '@', 0x14 as 'T'. 0xD4 is no control code and goes bare. The 17 values are those of the
    // "full offer" row, closed by 0x03. Literals break before A and B because both are hex digits.
    const std::string reply = std::string(
                                  "\x10"
                                  "B2+") +
                              "\x10"
                              "A\x10"
                              "A\x10"
                              "H\x10"
                              "A\x10"
                              "A\x10@" +
                              "\x10T\x10@\xd4\x10@\x10@\x10@\x10@\x10@" +
                              "\x10@\x10@\x10"
                              "A" +
                              "\x03";
    const size_t at = r.from_agent.find(reply);
    // Must end the test on failure, because the position is used in arithmetic below.
    ASSERT_NE(at, std::string::npos) << hex(r.from_agent);
    // One checksum byte, then the host's acknowledgement: no 0x1E filler after method 0.
    ASSERT_GT(r.from_agent.size(), at + reply.size());
    // Skips the checksum byte and looks at the one after it. The size check above keeps this start
    // within the string; if nothing follows, substr gives an empty string and the check still
    // holds.
    EXPECT_NE(r.from_agent.substr(at + reply.size() + 1, 1), "\x1e");
}

// The refusal is looked for on both sides: in bphost's report as decoded, and in the agent's raw
// bytes, where the packet type F precedes the text.
TEST(Handshake, NonTransferPacketIsRefusedWithNotImplemented) {
    e2e::TempDir dir;
    const auto r = e2e::run(dir, {"--packet", "Nhello", "--hangup"}, {});
    EXPECT_TRUE(contains(r.host_report, "failure from agent: NNot implemented")) << r.host_report;
    EXPECT_TRUE(contains(r.host_report, "packet 'Nhello': refused")) << r.host_report;
    EXPECT_TRUE(contains(r.from_agent, "FNNot implemented")) << hex(r.from_agent);
    // One failure packet in a run: the end of the dialogue adds none.
    EXPECT_FALSE(contains(r.from_agent, "ATransfer cancelled")) << hex(r.from_agent);
    EXPECT_EQ(r.exit_code, 254);
}

TEST(Handshake, DleThenSilenceEndsWith254) {
    e2e::TempDir dir;
    const auto r = e2e::run(dir, {"--no-plus", "--raw", "10", "--silence"}, {});
    EXPECT_EQ(r.exit_code, 254) << r.host_report << r.console;
    EXPECT_TRUE(contains(r.from_agent, "FATransfer cancelled")) << hex(r.from_agent);
    // The drain sends XON after the failure packet.
    EXPECT_TRUE(contains(r.from_agent.substr(r.from_agent.find("FATransfer cancelled")), "\x11"))
        << hex(r.from_agent);
}

// Here kov itself must send the failure packet, unlike the tests below, where the host has already
// sent one and kov must not add its own.
TEST(Handshake, FourDleAbort) {
    e2e::TempDir dir;
    const auto r = e2e::run(dir, {"--abort"}, {});
    EXPECT_EQ(r.exit_code, 254) << r.host_report << r.console;
    EXPECT_TRUE(contains(r.from_agent, "FATransfer cancelled")) << hex(r.from_agent);
}

TEST(Handshake, HostFailurePacketOutsideATransfer) {
    e2e::TempDir dir;
    const auto r = e2e::run(dir, {"--failure", "AHost abort", "--hangup"}, {});
    EXPECT_TRUE(contains(r.console, "Host abort: 中断要求を受け取りました")) << r.console;
    EXPECT_FALSE(contains(r.from_agent, "ATransfer cancelled")) << hex(r.from_agent);
    EXPECT_EQ(r.exit_code, 254);
}

// The failure arrives while the file is still being sent, so the run ends with 255 rather than the
// 254 of a failure outside a transfer.
TEST(Handshake, HostFailurePacketDuringADownload) {
    e2e::TempDir dir;
    dir.write("src", e2e::random_bytes(5000, 7));
    const auto r = e2e::run(dir,
                            {"--params", e2e::full_offer(1, 1, 4, 1), "--fail-after", "3",
                             "--fail-text", "AHost abort", "--download", "src:DATA.BIN"},
                            {});
    EXPECT_TRUE(contains(r.console, "Host abort: 中断要求を受け取りました")) << r.console;
    EXPECT_TRUE(contains(r.console, "処理を中断します")) << r.console;
    EXPECT_FALSE(contains(r.from_agent, "ATransfer cancelled")) << hex(r.from_agent);
    EXPECT_EQ(r.exit_code, 255) << r.host_report;
}

// bphost's own exit codes (its framing has its own tests, with the frame codec's).
TEST(Bphost, Usage) {
    e2e::TempDir dir;
    // system() returns a wait status, hence WEXITSTATUS. The agent command is true, which would
    // exit with 0, so 100 can only come from bphost refusing its arguments.
    const int bad =
        system((std::string(BPHOST_BINARY) + " --no-such-option -- true 2>/dev/null").c_str());
    EXPECT_EQ(WEXITSTATUS(bad), 100);
    // 300 does not fit in a byte, and the offer is refused as a usage error before any exchange.
    const int none =
        system((std::string(BPHOST_BINARY) + " --params 1,2,300 -- true 2>/dev/null").c_str());
    EXPECT_EQ(WEXITSTATUS(none), 100);
    // A line that ends before anyone answers: bphost's own protocol failure.
    const int dead =
        system((std::string(BPHOST_BINARY) + " --line /dev/null --no-plus 2>/dev/null").c_str());
    EXPECT_EQ(WEXITSTATUS(dead), 102);
    const int missing =
        system((std::string(BPHOST_BINARY) + " -- /nonexistent/agent 2>/dev/null").c_str());
    EXPECT_EQ(WEXITSTATUS(missing), 127) << "the agent's exit code when it cannot start";
}

}  // namespace
