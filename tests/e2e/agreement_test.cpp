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

}  // namespace
