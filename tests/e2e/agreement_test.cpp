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

}  // namespace
