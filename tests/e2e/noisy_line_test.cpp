// Long transfers over a noisy line, and lines on which a transfer cannot succeed. bphost damages
// a seeded tenth of the data packets both ways; a 10 MB download and upload must still arrive
// byte for byte under every check method. A line that alters one byte value for ever, and a host
// that answers enquiries but acknowledges nothing more, must end the transfer with a failure
// packet and a message, by kov's own decision and well before the run's limit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/bphost_harness.h"

namespace {

using e2e::contains;

constexpr size_t LONG_FILE_BYTES = size_t{10} << 20;
constexpr int EXIT_TIME_LIMIT = 104;  // bphost's: the run's limit passed, the agent was stopped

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
    int window = 2;  // the host's offer, WS and WR
};

std::string noisy_name(const testing::TestParamInfo<NoisyCase>& info) {
    return std::string(info.param.direction == Direction::download ? "download" : "upload") +
           "_cm" + std::to_string(info.param.cm);
}

void PrintTo(const NoisyCase& c, std::ostream* os) {
    *os << (c.direction == Direction::download ? "download" : "upload") << ", CM " << c.cm;
}

// A transfer of src (download or upload, under method c.cm, 2 KB blocks, the window c.window) over
// a line that damages `rate` % of the data packets both ways, seeded; how many the host damaged in
// the direction of the data.
struct NoisyRun {
    e2e::Run r;
    long damaged = -1;
};

NoisyRun noisy_transfer(const e2e::TempDir& dir, const NoisyCase& c, const char* rate,
                        const std::string& src, uint32_t seed, int limit_s) {
    const bool down = c.direction == Direction::download;
    e2e::RunPlan plan;
    plan.host_args = {"--params",      e2e::full_offer(c.window, c.window, 16, c.cm),
                      "--damage-rate", rate,
                      "--seed",        std::to_string(seed)};
    if (down) {
        dir.write("src", src);
        plan.host_args.insert(plan.host_args.end(), {"--ti", "B", "--download", "src:DATA.BIN"});
    } else {
        dir.write("DATA.BIN", src);
        plan.host_args.insert(plan.host_args.end(),
                              {"--save", "got", "--upload", "DATA.BIN:DATA.BIN"});
    }
    plan.limit_s = limit_s;
    plan.wire_log = false;  // megabytes each way would be logged as text
    NoisyRun n;
    n.r = e2e::run(dir, plan);
    const size_t faults = n.r.host_report.find("line faults:");
    if (faults != std::string::npos)
        n.damaged =
            reported_count(n.r.host_report.substr(faults), down ? "damaged sent" : ", received");
    return n;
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
    const NoisyRun n = noisy_transfer(dir, c, "10", src, 40 + static_cast<uint32_t>(c.cm), 100);
    const e2e::Run& r = n.r;
    ASSERT_FALSE(r.killed);
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    EXPECT_FALSE(contains(r.host_report, "failure from agent")) << r.host_report;
    // The noise was there: about a tenth of the 5120 data packets, and their resends.
    EXPECT_GE(n.damaged, 400) << r.host_report;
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

// Eight ahead both ways (nine packets in flight): a damaged packet is followed by up to eight
// more in the host's send-ahead, refused at no cost, and a resend round sends up to nine again.
// 2 MB under each method and direction, about a hundred damaged packets each; one 10 MB run each
// way below.
class TenPercentDamagedEightAhead : public testing::TestWithParam<NoisyCase> {};

void expect_whole_through_noise(const e2e::TempDir& dir, const NoisyCase& c, const std::string& src,
                                const NoisyRun& n, long damaged_at_least) {
    const bool down = c.direction == Direction::download;
    ASSERT_FALSE(n.r.killed);
    EXPECT_EQ(n.r.exit_code, 0) << n.r.host_report << n.r.console;
    EXPECT_FALSE(contains(n.r.host_report, "failure from agent")) << n.r.host_report;
    EXPECT_TRUE(contains(n.r.host_report, "WS=8 WR=8")) << n.r.host_report;
    EXPECT_GE(n.damaged, damaged_at_least) << n.r.host_report;
    EXPECT_TRUE(dir.read(down ? "DATA.BIN" : "got") == src) << "the file differs";
}

TEST_P(TenPercentDamagedEightAhead, TwoMegabytesArriveWhole) {
    const NoisyCase c = GetParam();
    e2e::TempDir dir;
    const std::string src = e2e::random_bytes(size_t{2} << 20, 3000 + static_cast<uint32_t>(c.cm));
    const NoisyRun n = noisy_transfer(dir, c, "10", src, 80 + static_cast<uint32_t>(c.cm), 60);
    expect_whole_through_noise(dir, c, src, n, 60);
}

INSTANTIATE_TEST_SUITE_P(
    NoisyLine, TenPercentDamagedEightAhead,
    testing::Values(NoisyCase{Direction::download, 0, 8}, NoisyCase{Direction::download, 1, 8},
                    NoisyCase{Direction::download, 2, 8}, NoisyCase{Direction::download, 3, 8},
                    NoisyCase{Direction::upload, 0, 8}, NoisyCase{Direction::upload, 1, 8},
                    NoisyCase{Direction::upload, 2, 8}, NoisyCase{Direction::upload, 3, 8}),
    noisy_name);

// Seeded uploads that once ended a packet apart: an acknowledgement taken during a resend round
// covered the whole round, and the new packet that had waited for room behind it never went out.
TEST(NoisyLine, EightAheadUploadsThroughSeededDamage) {
    const std::string src = e2e::random_bytes(size_t{2} << 20, 3001);
    for (const uint32_t seed : {5u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const NoisyCase c{Direction::upload, 1, 8};
        e2e::TempDir dir;
        const NoisyRun n = noisy_transfer(dir, c, "10", src, seed, 60);
        expect_whole_through_noise(dir, c, src, n, 60);
    }
}

// The large case once: 10 MB down and up with eight ahead, CRC-32 (bench/noise.sh runs it under
// every method).
TEST(NoisyLine, TenMegabytesEightAheadArriveWholeBothWays) {
    for (const Direction d : {Direction::download, Direction::upload}) {
        const NoisyCase c{d, 3, 8};
        SCOPED_TRACE(noisy_name({c, 0}));
        e2e::TempDir dir;
        const std::string src = e2e::random_bytes(LONG_FILE_BYTES, 3100);
        const NoisyRun n = noisy_transfer(dir, c, "10", src, 90, 100);
        expect_whole_through_noise(dir, c, src, n, 400);
    }
}

// A quarter of the data packets damaged both ways: every download failed within seconds (the NAK
// budget counted over the whole run, and the packets refused with a damaged one) while uploads
// went through. 4 MB, about 500 damaged packets and their resends, under each method.
class QuarterDamaged : public testing::TestWithParam<NoisyCase> {};

TEST_P(QuarterDamaged, FourMegabytesArriveWhole) {
    const NoisyCase c = GetParam();
    const bool down = c.direction == Direction::download;
    e2e::TempDir dir;
    const std::string src = e2e::random_bytes(size_t{4} << 20, 2000 + static_cast<uint32_t>(c.cm));
    const NoisyRun n = noisy_transfer(dir, c, "25", src, 60 + static_cast<uint32_t>(c.cm), 60);
    ASSERT_FALSE(n.r.killed);
    EXPECT_EQ(n.r.exit_code, 0) << n.r.host_report << n.r.console;
    EXPECT_GE(n.damaged, 400) << n.r.host_report;
    EXPECT_TRUE(dir.read(down ? "DATA.BIN" : "got") == src) << "the file differs";
}

INSTANTIATE_TEST_SUITE_P(
    NoisyLine, QuarterDamaged,
    testing::Values(NoisyCase{Direction::download, 0}, NoisyCase{Direction::download, 1},
                    NoisyCase{Direction::download, 2}, NoisyCase{Direction::download, 3},
                    NoisyCase{Direction::upload, 0}, NoisyCase{Direction::upload, 1},
                    NoisyCase{Direction::upload, 2}, NoisyCase{Direction::upload, 3}),
    noisy_name);

// A line that damages every packet: the download gives up, says that the line is too noisy and
// suggests a smaller block (its last line was only that the work was abandoned).
TEST(NoisyLine, ADownloadOverALineThatDamagesEveryPacketSaysWhy) {
    e2e::TempDir dir;
    dir.write("src", e2e::random_bytes(20000, 2100));
    const auto r = e2e::run(dir,
                            {"--params", e2e::full_offer(2, 2, 16, 1), "--damage-rate", "100",
                             "--ti", "B", "--download", "src:DATA.BIN"},
                            {}, 60);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.exit_code, 255) << r.host_report << r.console;
    EXPECT_TRUE(
        contains(r.console, "回線の雑音でパケットが壊れ続けています。-w でブロックを小さく"))
        << r.console;
}

// A line that flips a bit in one byte of 10^4, both ways and anywhere: frames, checks,
// acknowledgements, NAKs. A fifth of the 2 KiB packets arrive damaged, and the packets after
// each in the host's send-ahead are refused too; the host repairs each loss once, so what it
// sends stays within twice the file.
TEST(NoisyLine, FlippedBitsBothWaysCostADownloadAtMostTwiceTheFile) {
    e2e::TempDir dir;
    const std::string src = e2e::random_bytes(3 << 20, 1200);
    dir.write("src", src);
    e2e::RunPlan plan;
    // The offer of 2 this test was written for (bphost's default offer before the window grew).
    plan.host_args = {"--params",    e2e::full_offer(2, 2, 16, 1, 2, 2),
                      "--flip-rate", "1e-4",
                      "--seed",      "3",
                      "--ti",        "B",
                      "--download",  "src:DATA.BIN"};
    plan.limit_s = 100;
    plan.wire_log = false;
    const auto r = e2e::run(dir, plan);
    ASSERT_FALSE(r.killed);
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    EXPECT_TRUE(dir.read("DATA.BIN") == src) << "the file differs";
    const long flipped = reported_count(r.host_report, "bits flipped");
    EXPECT_GE(flipped, 200) << r.host_report;
    const long sent = reported_count(r.host_report, "line bytes: sent");
    EXPECT_GT(sent, static_cast<long>(src.size())) << r.host_report;
    EXPECT_LE(sent, 2 * static_cast<long>(src.size())) << r.host_report;
}

// The same line with eight ahead both ways. An acknowledgement carries no check: an altered one
// can take the host past packets that a window this wide has since sent newer ones under the
// same numbers. Whatever becomes of the run, a file that arrives is the file, and a run that
// ends well has it whole.
TEST(NoisyLine, FlippedBitsEightAheadNeverDeliverAWrongFile) {
    const std::string src = e2e::random_bytes(1 << 20, 1210);
    for (const int seed : {3, 4, 5, 6}) {
        for (const bool down : {true, false}) {
            SCOPED_TRACE(std::string(down ? "download" : "upload") + ", seed " +
                         std::to_string(seed));
            e2e::TempDir dir;
            e2e::RunPlan plan;
            plan.host_args = {"--params", e2e::full_offer(8, 8, 16, 1), "--flip-rate", "1e-4",
                              "--seed",   std::to_string(seed)};
            if (down) {
                dir.write("src", src);
                plan.host_args.insert(plan.host_args.end(),
                                      {"--ti", "B", "--download", "src:DATA.BIN"});
            } else {
                dir.write("DATA.BIN", src);
                plan.host_args.insert(plan.host_args.end(),
                                      {"--save", "got", "--upload", "DATA.BIN:DATA.BIN"});
            }
            plan.limit_s = 100;
            plan.wire_log = false;
            const auto r = e2e::run(dir, plan);
            ASSERT_FALSE(r.killed);
            const std::string got = dir.read(down ? "DATA.BIN" : "got");
            if (r.exit_code == 0) {
                EXPECT_TRUE(got == src) << "a run that ended well left a different file";
            } else {
                EXPECT_TRUE(got.size() <= src.size() && src.compare(0, got.size(), got) == 0)
                    << "a failed run left bytes that are not the file's";
            }
        }
    }
}

// kov gave up by itself: a failure packet reached the host and kov's exit code came back, not
// bphost's time limit.
void expect_given_up_by_kov(const e2e::Run& r) {
    EXPECT_FALSE(r.killed);
    EXPECT_NE(r.exit_code, 0) << r.host_report << r.console;
    EXPECT_NE(r.exit_code, EXIT_TIME_LIMIT) << "kov was still trying when the limit came\n"
                                            << r.host_report << r.console;
    EXPECT_TRUE(contains(r.host_report, "failure from agent")) << r.host_report << r.console;
}

// bphost asks for DATA.BIN, made of src, through these faults; kov uploads it.
e2e::Run upload_through(const e2e::TempDir& dir, const std::string& src, int bs,
                        const std::vector<std::string>& faults, int limit_s) {
    dir.write("DATA.BIN", src);
    e2e::RunPlan plan;
    plan.host_args = {"--params", e2e::full_offer(2, 2, bs, 1)};
    plan.host_args.insert(plan.host_args.end(), faults.begin(), faults.end());
    plan.host_args.insert(plan.host_args.end(), {"--save", "got", "--upload", "DATA.BIN:DATA.BIN"});
    plan.limit_s = limit_s;
    plan.wire_log = false;
    return e2e::run(dir, plan);
}

// Uploads of data with every byte value: the altered byte is in every data packet, raw (the
// agreed quoting leaves CR and SYN alone), so the host refuses the same packet every time.
TEST(NoisyLine, ALineThatAltersAByteEndsTheTransfer) {
    struct Case {
        const char* what;
        const char* alter;
    };
    const Case cases[] = {
        {"CR turned into LF", "0x0d=0x0a"},
        // A tty on the way with IEXTEN on takes SYN (^V) for its literal-next key.
        {"SYN eaten", "0x16="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir dir;
        const auto r = upload_through(dir, e2e::every_byte(8 * 2048), 16, {"--alter", c.alter}, 60);
        expect_given_up_by_kov(r);
        EXPECT_GE(reported_count(r.host_report, "NAKs sent"), 3) << r.host_report;
        // The message names the cause (the line alters the data) and the remedy (option k).
        EXPECT_TRUE(contains(r.console, "回線がデータを変えているようです")) << r.console;
        EXPECT_TRUE(contains(r.console, "-k")) << r.console;
    }
}

// The host answers every ENQ with the number of the last packet it acknowledged, and never
// acknowledges again (acknowledgements: 1 the '+' reply, 2 TI, 3-5 data, 6 TC). Each case waits
// out kov's silences, so each is a test of its own.
struct StopCase {
    const char* name;
    const char* stop_after;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class HostStopsAcknowledging : public testing::TestWithParam<StopCase> {};

TEST_P(HostStopsAcknowledging, TheTransferEnds) {
    e2e::TempDir dir;
    const auto r = upload_through(dir, e2e::random_bytes(3 * 512, 1100), 4,
                                  {"--stop-acks-after", GetParam().stop_after}, 100);
    expect_given_up_by_kov(r);
    EXPECT_GE(reported_count(r.host_report, "ENQs answered"), 2) << r.host_report;
    // The host answers, but nothing moves.
    EXPECT_TRUE(contains(r.console, "転送が進まない")) << r.console;
}

INSTANTIATE_TEST_SUITE_P(NoisyLine, HostStopsAcknowledging,
                         testing::Values(StopCase{"in_the_middle_of_the_data", "3"},
                                         StopCase{"TC_never_acknowledged", "5"}),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
