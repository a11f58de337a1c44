// The real kov against bphost when a run is stopped: a signal during a transfer, the operator's
// abort key in an upload, and a host that never sends its first byte.
#include <gtest/gtest.h>

#include "e2e/bphost_harness.h"

namespace {

using e2e::contains;

struct Stop {
    const char* name;
    bool download;
    std::string option;  // bphost's option that stops the run, and its value
    std::string value;
    int code;
    std::vector<std::string> line;  // how the line is slow, if it is
    const char* how;                // the cancel's words for it
};

void PrintTo(const Stop& s, std::ostream* os) {
    *os << s.name;
}

class StoppedTransfer : public ::testing::TestWithParam<Stop> {};

INSTANTIATE_TEST_SUITE_P(
    E2e, StoppedTransfer,
    ::testing::Values(
        Stop{"download_sigint", true, "--signal-after", "3:INT", 130, {}, "SIGINT"},
        Stop{"download_sigterm", true, "--signal-after", "3:TERM", 143, {}, "SIGTERM"},
        Stop{"download_sighup", true, "--signal-after", "3:HUP", 129, {}, "SIGHUP"},
        Stop{"upload_sigint", false, "--signal-after", "3:INT", 130, {}, "SIGINT"},
        Stop{"upload_sigterm", false, "--signal-after", "3:TERM", 143, {}, "SIGTERM"},
        Stop{"upload_sighup", false, "--signal-after", "3:HUP", 129, {}, "SIGHUP"},
        Stop{"upload_abort_key", false, "--key-after", "3", 254, {}, "スペースキー"},
        // A paced download: the signal comes while a packet's bytes trickle in.
        Stop{"download_paced_sigint",
             true,
             "--signal-after",
             "3:INT",
             130,
             {"--pace", "4000"},
             "SIGINT"},
        // A slow line both ways: the signal comes while kov waits for acknowledgements.
        Stop{"upload_delayed_sigint",
             false,
             "--signal-after",
             "3:INT",
             130,
             {"--delay-ms", "300"},
             "SIGINT"}),
    [](const auto& info) { return std::string(info.param.name); });

// The host is told as the abort key tells it, the line's settings come back, the console says
// that the operator cancelled and how (never a time-out), and the exit code says how the run
// ended.
TEST_P(StoppedTransfer, TellsTheHostRestoresTheLineAndExitsWithItsCode) {
    const Stop& s = GetParam();
    e2e::TempDir dir;
    const std::string src = e2e::random_bytes(200000, 1313);
    dir.write("src", src);
    std::vector<std::string> host = {s.option, s.value};
    host.insert(host.end(), s.line.begin(), s.line.end());
    if (s.download) {
        host.insert(host.end(), {"--download", "src:DL.BIN"});
    } else {
        host.insert(host.end(), {"--upload", "UP.BIN:src", "--save", "got"});
        dir.write("UP.BIN", src);
    }
    const auto r = e2e::run(dir, host, {"-v"}, 30);
    ASSERT_FALSE(r.killed) << r.host_report << r.console;
    EXPECT_EQ(r.exit_code, s.code) << r.host_report << r.console;
    EXPECT_TRUE(contains(r.host_report, "failure from agent: ATransfer cancelled"))
        << r.host_report;
    EXPECT_TRUE(contains(r.host_report, "line settings as given")) << r.host_report;
    EXPECT_TRUE(contains(
        r.console, "\n操作者が中断しました（" + std::string(s.how) + "）\n処理を中断します\n"))
        << r.console;
    EXPECT_FALSE(contains(r.console, "Timeout")) << r.console;
    EXPECT_FALSE(contains(r.console, "回線が切れました")) << r.console;
}

// No byte from the host: the wait is bounded (KOVWAIT, here 1 second), then a message and 4.
// Nothing but the ENQ reply went out: no failure packet for a host that is not there.
TEST(FirstByteWait, ASilentHostEndsTheRunWithFour) {
    e2e::TempDir dir;
    e2e::RunPlan plan;
    plan.host_args = {"--enq", "0", "--no-plus", "--silence"};
    plan.kov_args = {"-v"};
    plan.env = {"KOVWAIT=1"};
    plan.limit_s = 30;
    const auto r = e2e::run(dir, plan);
    ASSERT_FALSE(r.killed) << r.host_report << r.console;
    EXPECT_EQ(r.exit_code, 4) << r.host_report << r.console;
    EXPECT_TRUE(contains(r.console, "ホストから応答がないので処理を中断します\n")) << r.console;
    EXPECT_EQ(r.from_agent,
              "\x10++\x10"
              "0")
        << e2e::hex(r.from_agent);
}

}  // namespace
