// kov against bphost: what the '+' reply agrees is what kov can take, whatever the options and
// the host's offer ask for.
#include <gtest/gtest.h>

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
    const auto r =
        e2e::run(dir, {"--params", e2e::full_offer(2, 2, 32, 1), "--hangup"}, {"-v", "-w32"});
    EXPECT_TRUE(contains(r.console, "my  : WS=2, WR=2, BS=16, CM=3")) << r.console;
}

}  // namespace
