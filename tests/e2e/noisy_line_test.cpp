// Long transfers over a noisy line. bphost damages a seeded tenth of the data packets both ways;
// a 10 MB download and upload must still arrive byte for byte under every check method.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/bphost_harness.h"

namespace {

using e2e::contains;

constexpr size_t LONG_FILE_BYTES = size_t{10} << 20;

// The count after "label " in bphost's report, or -1.
long reported_count(const std::string& report, const std::string& label) {
    const size_t at = report.find(label + " ");
    if (at == std::string::npos) return -1;
    return std::strtol(report.c_str() + at + label.size() + 1, nullptr, 10);
}

enum class Direction { download, upload };

struct NoisyCase {
    Direction direction = Direction::download;
    int cm = 0;
};

std::string noisy_name(const testing::TestParamInfo<NoisyCase>& info) {
    return std::string(info.param.direction == Direction::download ? "download" : "upload") +
           "_cm" + std::to_string(info.param.cm);
}

void PrintTo(const NoisyCase& c, std::ostream* os) {
    *os << (c.direction == Direction::download ? "download" : "upload") << ", CM " << c.cm;
}

class TenPercentDamaged : public testing::TestWithParam<NoisyCase> {};

// 2 KB blocks, a window of 2: a damaged packet is followed by the host's send-ahead, which
// arrives out of sequence and is refused too. About 500 damaged packets in a transfer, so a
// budget that counts the send-ahead, or never recovers, runs out long before the end.
TEST_P(TenPercentDamaged, TenMegabytesArriveWhole) {
    const NoisyCase c = GetParam();
    const bool down = c.direction == Direction::download;
    e2e::TempDir dir;
    const std::string src = e2e::random_bytes(LONG_FILE_BYTES, 1000 + static_cast<uint32_t>(c.cm));
    e2e::RunPlan plan;
    plan.host_args = {"--params", e2e::full_offer(2, 2, 16, c.cm), "--damage-rate", "10",
                      "--seed",   std::to_string(40 + c.cm)};
    if (down) {
        dir.write("src", src);
        plan.host_args.insert(plan.host_args.end(), {"--ti", "B", "--download", "src:DATA.BIN"});
    } else {
        dir.write("DATA.BIN", src);
        plan.host_args.insert(plan.host_args.end(),
                              {"--save", "got", "--upload", "DATA.BIN:DATA.BIN"});
    }
    plan.limit_s = 100;
    plan.wire_log = false;  // 10 MB each way would be logged as text
    const auto r = e2e::run(dir, plan);
    ASSERT_FALSE(r.killed);
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    EXPECT_FALSE(contains(r.host_report, "failure from agent")) << r.host_report;
    // The noise was there: about a tenth of the 5120 data packets, and their resends.
    const size_t faults = r.host_report.find("line faults:");
    ASSERT_NE(faults, std::string::npos) << r.host_report;
    const std::string counts = r.host_report.substr(faults);
    const long damaged = reported_count(counts, down ? "damaged sent" : ", received");
    EXPECT_GE(damaged, 400) << r.host_report;
    const std::string got = dir.read(down ? "DATA.BIN" : "got");
    EXPECT_EQ(got.size(), src.size());
    EXPECT_TRUE(got == src) << "the file differs";
    if (!down) {
        EXPECT_TRUE(contains(r.host_report, "same as DATA.BIN")) << r.host_report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    NoisyLine, TenPercentDamaged,
    testing::Values(NoisyCase{Direction::download, 0}, NoisyCase{Direction::download, 1},
                    NoisyCase{Direction::download, 2}, NoisyCase{Direction::download, 3},
                    NoisyCase{Direction::upload, 0}, NoisyCase{Direction::upload, 1},
                    NoisyCase{Direction::upload, 2}, NoisyCase{Direction::upload, 3}),
    noisy_name);

}  // namespace
