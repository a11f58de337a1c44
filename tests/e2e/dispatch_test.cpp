// kov against bphost: transfer packets where they are not taken, several transfers in one run
// with option c, the line given as KOVLINE, and a host that goes quiet in the middle.
#include <gtest/gtest.h>

#include "e2e/bphost_harness.h"

namespace {

using e2e::contains;
using e2e::hex;

TEST(Dispatch, TransferPacketsOutOfPlace) {
    struct Case {
        const char* what;
        std::string packet;
        int exit_code;
        std::string failure;  // the agent's failure packet on the wire, "" for none expected
    };
    const Case cases[] = {
        {"TC outside a download", "TC", 255, "FNInvalid T Packet"},
        {"Tf outside a download", "Tf", 255, "FNInvalid T Packet"},
        {"an unknown command letter", "TZ", 255, "FNInvalid T Packet"},
        {"TD without a name", "TDB", 255, "FATransfer cancelled"},
        {"Tu whose name is too short", "TuB10 20 ab", 255, "FMFile not found"},
        {"TI outside a download ends the dialogue well",
         "TIB\\x001234 -540 19930405 45296 0 0 \\x05A.TXT", 0, ""},
    };
    for (const auto& c : cases) {
        e2e::TempDir dir;
        const auto r = e2e::run(dir, {"--packet", c.packet}, {"-v"});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.host_report << r.console;
        if (!c.failure.empty()) {
            EXPECT_TRUE(contains(r.from_agent, c.failure)) << c.what << "\n" << hex(r.from_agent);
        } else {
            EXPECT_FALSE(contains(r.host_report, "failure from agent")) << c.what << "\n"
                                                                        << r.host_report;
        }
    }
}

TEST(Dispatch, FileInformationOutsideADownloadIsShown) {
    e2e::TempDir dir;
    const auto r =
        e2e::run(dir, {"--packet", "TIB\\x001234 -540 19930405 45296 0 0 \\x05A.TXT"}, {"-v"});
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    EXPECT_TRUE(contains(r.console, "*** ファイル情報 ***")) << r.console;
    EXPECT_TRUE(contains(r.console, "バイナリ")) << r.console;
    EXPECT_TRUE(contains(r.console, "1234")) << r.console;
    EXPECT_TRUE(contains(r.console, "1993/4/5 12:34:56")) << r.console;
    EXPECT_TRUE(contains(r.console, "A.TXT")) << r.console;
}

TEST(Dispatch, EachEnqIsAnswered) {
    e2e::TempDir dir;
    const auto r = e2e::run(dir, {"--enq", "2", "--no-plus", "--identify", "--hangup"}, {});
    const std::string reply =
        "\x10++\x10"
        "0";
    size_t count = 0;
    for (size_t at = r.from_agent.find(reply); at != std::string::npos;
         at = r.from_agent.find(reply, at + 1))
        ++count;
    EXPECT_EQ(count, 3u) << "one at once and one for each ENQ\n" << hex(r.from_agent);
}

TEST(Dispatch, OptionCKeepsTheAgentForSeveralTransfers) {
    e2e::TempDir dir;
    const std::string a = e2e::random_bytes(3000, 201);
    const std::string b = e2e::random_bytes(7000, 202);
    const std::string c = e2e::random_bytes(5000, 203);
    dir.write("a", a);
    dir.write("b", b);
    dir.write("C.BIN", c);
    // Enough packets for the sequence digits to wrap more than once. A download comes last: the
    // agent's acknowledgement of TC shows that it has read everything before the line closes.
    const auto r =
        e2e::run(dir,
                 {"--params", e2e::full_offer(2, 2, 4, 2), "--ti", "B", "--download", "a:A.BIN",
                  "--save", "got", "--upload", "C.BIN:C.BIN", "--download", "b:B.BIN", "--hangup"},
                 {"-c"});
    EXPECT_EQ(r.exit_code, 254) << "with option c the run ends only by a failure\n"
                                << r.host_report << r.console;
    EXPECT_TRUE(dir.read("A.BIN") == a);
    EXPECT_TRUE(dir.read("B.BIN") == b);
    EXPECT_TRUE(dir.read("got") == c);
}

TEST(Dispatch, LineGivenAsKovline) {
    e2e::TempDir dir;
    const std::string src = e2e::random_bytes(2500, 211);
    dir.write("src", src);
    const auto r = e2e::run(dir, {"--kovline", "--download", "src:DATA.BIN"}, {});
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    EXPECT_TRUE(dir.read("DATA.BIN") == src);
    // The console is standard output when the line is not.
    EXPECT_TRUE(contains(r.console, "－KOV 処理開始－")) << r.console;
}

// The agent's 16 s wait for a packet runs out: it refuses with NAK, and the transfer goes on.
TEST(Dispatch, HostThatGoesQuietForAWhile) {
    e2e::TempDir dir;
    const std::string src = e2e::random_bytes(4 * 512, 221);
    dir.write("src", src);
    const auto r = e2e::run(dir,
                            {"--params", e2e::full_offer(0, 0, 4, 1), "--stall-s", "17",
                             "--stall-at", "3", "--download", "src:DATA.BIN"},
                            {});
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    EXPECT_TRUE(dir.read("DATA.BIN") == src);
    EXPECT_TRUE(contains(r.host_report, "NAKs received 1")) << r.host_report;
}

// Without a keyboard (as under a terminal program's transfer command) nobody can end the terminal
// state's wait: KOVWAIT seconds without a packet end it, once the host has been heard too. Before,
// kov waited for ever after option c's last transfer, and answered a host that sends ENQ after ENQ
// for ever (here after a damaged TD that reached the screen as text).
TEST(Dispatch, WithoutAKeyboardTheTerminalStateEndsWhenNoPacketComes) {
    struct Case {
        const char* what;
        std::vector<std::string> host;
        std::vector<std::string> kov;
    };
    const Case cases[] = {
        {"option c after the last transfer",
         {"--download", "a:A.BIN", "--download", "b:B.BIN"},
         {"-c"}},
        {"ENQ after ENQ, no packet", {"--text", "3TDBF.BIN", "--flood", "2500:05"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir dir;
        const std::string a = e2e::random_bytes(3000, 231);
        dir.write("a", a);
        dir.write("b", a);
        e2e::RunPlan plan;
        plan.host_args = c.host;
        plan.kov_args = c.kov;
        plan.env = {"KOVWAIT=3"};
        plan.limit_s = 40;
        const auto r = e2e::run(dir, plan);
        EXPECT_FALSE(r.killed);
        EXPECT_EQ(r.exit_code, 4) << r.host_report << r.console;
        EXPECT_TRUE(
            contains(r.console, "ホストから 3 秒の間パケットが届かないので処理を中断します"))
            << r.console;
        EXPECT_TRUE(contains(r.from_agent, "FATransfer cancelled")) << hex(r.from_agent);
    }
}

}  // namespace
