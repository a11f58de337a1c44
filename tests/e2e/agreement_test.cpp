// kov against bphost: what the '+' reply agrees is what kov can take, whatever the options and
// the host's offer ask for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/bphost_harness.h"

namespace {

using e2e::contains;

TEST(Agreement, ABlockSizeAboveWhatTheAgentReceivesIsNotAgreed) {
    // -w32 and a host that offers 32: the reply agrees 16, and 2048-byte packets come.
    e2e::TempDir dir;
    const std::string src = e2e::random_bytes(9000, 431);
    dir.write("src", src);
    const auto r = e2e::run(
        dir, {"--params", e2e::full_offer(2, 2, 32, 1), "--download", "src:DL.BIN"}, {"-w32"});
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    EXPECT_TRUE(dir.read("DL.BIN") == src);
    EXPECT_TRUE(contains(r.host_report, "BS=16")) << r.host_report;
}

TEST(Agreement, TheFramingCodesAreQuotedWhateverTheMasksSay) {
    // Option k asks for no quoting and the host offers none: DLE, ETX, ENQ, XON and XOFF are
    // quoted all the same, both ways, so a file of every byte value goes down and up whole.
    e2e::TempDir dir;
    const std::string src = e2e::every_byte(3000);
    dir.write("src", src);
    dir.write("UP.BIN", src);
    const auto r = e2e::run(dir,
                            {"--params", "2,2,4,1,1,0,0,0,0,0,0,0,0,0,0,0,1", "--download",
                             "src:DL.BIN", "--upload", "UP.BIN:src", "--save", "got", "--hangup"},
                            {"-c", "-k0000000000000000"});
    EXPECT_EQ(r.exit_code, 254) << "with option c the run ends only by a failure\n"
                                << r.host_report << r.console;
    EXPECT_TRUE(dir.read("DL.BIN") == src);
    EXPECT_TRUE(dir.read("got") == src);
    EXPECT_TRUE(contains(r.host_report, "Q=14 00 d0 00 00 00 00 00")) << r.host_report;
}

// One exchange agrees BS 2 (256 bytes); a later one in the same run (option c) skips '+' and
// goes with BS 4 (512 bytes). The receiver kept the smaller cap and refused every packet of the
// later download. Each exchange starts from the agent's own block size, both ways: a third one
// agrees BS 16 again and uploads in 2048-byte blocks.
TEST(Agreement, EachExchangeStartsFromTheAgentsOwnBlockSize) {
    e2e::TempDir dir;
    const std::string a = e2e::random_bytes(3000, 441);
    const std::string b = e2e::random_bytes(5000, 442);
    dir.write("a", a);
    dir.write("b", b);
    dir.write("UP.BIN", b);
    const auto r =
        e2e::run(dir,
                 {"--params", e2e::full_offer(2, 2, 2, 1), "--download", "a:A.BIN", "--exchange",
                  "none", "--download", "b:B.BIN", "--exchange", e2e::full_offer(2, 2, 16, 2),
                  "--save", "got", "--upload", "UP.BIN:UP.BIN", "--hangup"},
                 {"-c"});
    EXPECT_EQ(r.exit_code, 254) << r.host_report << r.console;
    EXPECT_TRUE(dir.read("A.BIN") == a);
    EXPECT_TRUE(dir.read("B.BIN") == b) << r.host_report << r.console;
    EXPECT_TRUE(dir.read("got") == b) << r.host_report;
    EXPECT_TRUE(contains(r.host_report, "upload UP.BIN: 5000 bytes received in 3 data packets"))
        << r.host_report;
}

// -v's line of the agent's own parameters shows what it offers: -w32 offers 16, all it can hold.
TEST(Agreement, TheAgentsOwnLineShowsWhatItOffers) {
    e2e::TempDir dir;
    e2e::RunPlan plan;
    plan.host_args = {"--params", e2e::full_offer(2, 2, 32, 1), "--hangup"};
    plan.kov_args = {"-v", "-w32"};
    plan.env = {"KOVWINDOW=2"};  // the offer of 2 this line pinned before the window grew
    const auto r = e2e::run(dir, plan);
    EXPECT_TRUE(contains(r.console, "my  : WS=2, WR=2, BS=16, CM=3")) << r.console;
}

// The window: kov offers 8 ahead both ways, or what KOVWINDOW says; the smaller of the two offers
// wins, so the host's own offer bounds it.
TEST(Agreement, TheWindowIsTheSmallerOfTheTwoOffers) {
    struct Case {
        const char* what;
        int ws, wr;                    // the host's offer
        std::vector<std::string> env;  // kov's setting
        const char* agreed;            // bphost's report, as the reply carries them (crossed)
    };
    const Case cases[] = {
        {"a host that offers 8", 8, 8, {}, "WS=8 WR=8 BS=16"},
        {"a host that offers more than the digits allow", 9, 255, {}, "WS=8 WR=8 BS=16"},
        {"a host that offers 2", 2, 2, {}, "WS=2 WR=2 BS=16"},
        {"a host that offers 3 and 5", 3, 5, {}, "WS=5 WR=3 BS=16"},
        {"KOVWINDOW=2 against a host that offers 8", 8, 8, {"KOVWINDOW=2"}, "WS=2 WR=2 BS=16"},
        {"KOVWINDOW=0: stop-and-wait", 8, 8, {"KOVWINDOW=0"}, "WS=0 WR=0 BS=16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir dir;
        e2e::RunPlan plan;
        plan.host_args = {"--params", e2e::full_offer(c.ws, c.wr, 16, 1), "--hangup"};
        plan.env = c.env;
        const auto r = e2e::run(dir, plan);
        EXPECT_TRUE(contains(r.host_report, c.agreed)) << r.host_report;
    }
}

// A host that offers 2 sees exactly what it saw when kov offered 2 itself: the same reply, and
// the same bytes from kov for a whole download and upload.
TEST(Agreement, AHostThatOffersTwoSeesTheSameBytesAsBefore) {
    const std::string src = e2e::random_bytes(20000, 445);
    std::string wire[2];
    const std::vector<std::string> envs[2] = {{}, {"KOVWINDOW=2"}};
    for (int i = 0; i < 2; ++i) {
        e2e::TempDir dir;
        dir.write("src", src);
        dir.write("UP.BIN", src);
        e2e::RunPlan plan;
        plan.host_args = {"--params",   e2e::full_offer(2, 2, 16, 1),
                          "--download", "src:DL.BIN",
                          "--upload",   "UP.BIN:src",
                          "--save",     "got",
                          "--hangup"};
        plan.kov_args = {"-c"};
        plan.env = envs[i];
        const auto r = e2e::run(dir, plan);
        EXPECT_EQ(r.exit_code, 254) << r.host_report << r.console;
        EXPECT_TRUE(dir.read("DL.BIN") == src);
        EXPECT_TRUE(dir.read("got") == src);
        EXPECT_TRUE(contains(r.host_report, "WS=2 WR=2 BS=16 CM=1")) << r.host_report;
        // The reply: '+' and 2, 2, 16, 1, 1, 0, the mask, DR 0, UR 0, FI 1, every control code
        // quoted (preset 3), with the checksum.
        const std::string reply = std::string(
                                      "\x10"
                                      "B2+\x10"
                                      "B\x10"
                                      "B\x10P\x10"
                                      "A\x10"
                                      "A\x10@") +
                                  "\x10T\x10@\xd4\x10@\x10@\x10@\x10@\x10@" +
                                  "\x10@\x10@\x10"
                                  "A\x03";
        const size_t at = r.from_agent.find(reply);
        ASSERT_NE(at, std::string::npos) << e2e::hex(r.from_agent);
        // From the reply on: how many ENQs kov answers before it depends on how soon it starts.
        wire[i] = r.from_agent.substr(at);
    }
    EXPECT_EQ(wire[0], wire[1]) << "kov's bytes differ between its offer of 8 and KOVWINDOW=2";
}

}  // namespace
