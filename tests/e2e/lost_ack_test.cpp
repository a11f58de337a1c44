// The host's acknowledgement of the agent's last packet is lost: the host goes on with its next
// packet (or asks with ENQ), and the agent must take the next packet as that acknowledgement, or
// resend what the host never had. Each case runs under stop-and-wait and a window of 2, and the
// files are compared byte for byte.
#include <gtest/gtest.h>

#include "e2e/bphost_harness.h"

namespace {

using e2e::contains;

constexpr int WINDOWS[] = {0, 2};

// The agent never sent a failure packet of its own.
void expect_no_failure(const e2e::Run& r) {
    EXPECT_FALSE(contains(r.host_report, "failure from agent")) << r.host_report;
}

TEST(LostAck, OfThePlusReplyBeforeADownload) {
    for (const int window : WINDOWS) {
        SCOPED_TRACE("window " + std::to_string(window));
        e2e::TempDir dir;
        const std::string src = e2e::every_byte(1024) + e2e::random_bytes(2000, 301);
        dir.write("src", src);
        // The TD comes in place of the acknowledgement, quoted as agreed.
        const auto r =
            e2e::run(dir,
                     {"--drop-ack", "1", "--params", e2e::full_offer(window, window, 4, 1), "--ti",
                      "B", "--download", "src:DATA.BIN"},
                     {});
        EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
        EXPECT_TRUE(contains(r.host_report, "acknowledgement 1 (of packet 2) dropped"))
            << r.host_report;
        expect_no_failure(r);
        EXPECT_TRUE(dir.read("DATA.BIN") == src) << "the received file differs";
    }
}

TEST(LostAck, OfThePlusReplyBeforeAnUpload) {
    for (const int window : WINDOWS) {
        SCOPED_TRACE("window " + std::to_string(window));
        e2e::TempDir dir;
        const std::string src = e2e::random_bytes(3000, 302);
        dir.write("UP.BIN", src);
        const auto r =
            e2e::run(dir,
                     {"--drop-ack", "1", "--params", e2e::full_offer(window, window, 4, 1),
                      "--save", "got", "--upload", "UP.BIN:UP.BIN"},
                     {});
        EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
        EXPECT_TRUE(contains(r.host_report, "upload UP.BIN: same as UP.BIN")) << r.host_report;
        expect_no_failure(r);
        EXPECT_TRUE(dir.read("got") == src);
    }
}

TEST(LostAck, OfTrOnAResumedDownload) {
    for (const int window : WINDOWS) {
        SCOPED_TRACE("window " + std::to_string(window));
        e2e::TempDir dir;
        const std::string src = e2e::random_bytes(20000, 303);
        dir.write("dn.bin", src);
        dir.write("DN.BIN", src.substr(0, 7000));
        // The host's data (window 2: two packets at once) comes in place of Tr's acknowledgement;
        // none of it may be swallowed while the agent still waits.
        const auto r =
            e2e::run(dir,
                     {"--drop-ack", "2", "--params", e2e::full_offer(window, window, 16, 1, 2, 2),
                      "--download", "dn.bin:DN.BIN"},
                     {"-r"});
        EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
        EXPECT_TRUE(contains(r.host_report, "acknowledgement 2 (of packet 4) dropped"))
            << r.host_report;
        EXPECT_TRUE(contains(r.host_report, "resume at byte 7000")) << r.host_report;
        expect_no_failure(r);
        EXPECT_TRUE(dir.read("DN.BIN") == src) << "the resumed file differs";
    }
}

// Eight ahead, with the host's answers delayed (--delay-ms), kov has nine packets out before the
// first answer comes back: seven blocks make TI to TC one full window, eight make TC a tenth that
// waits for room. A last acknowledgement lost is found by the agent's time-out (about ten seconds
// each).
TEST(LostAck, OfAnUploadsLastPackets) {
    struct Case {
        const char* what;
        size_t blocks;  // of 512 bytes: the acknowledgements are '+', TI, one per block, TC
        const char* drop;
        std::vector<int> windows;
        const char* delay_ms = "0";
    };
    const Case cases[] = {
        {"TC's acknowledgement lost", 3, "6", {0, 2}},
        {"the last data packet's acknowledgement lost", 3, "5", {0, 2}},
        {"an acknowledgement in the middle lost, the digits wrapping", 12, "8", {2}},
        {"TC's, the ninth of a full window", 7, "10", {8}, "30"},
        {"the last data packet's, with TC waiting as the tenth", 8, "10", {8}, "30"},
        {"TC's after it waited as the tenth", 8, "11", {8}, "30"},
    };
    for (const Case& c : cases) {
        for (const int window : c.windows) {
            SCOPED_TRACE(std::string(c.what) + ", window " + std::to_string(window));
            e2e::TempDir dir;
            const std::string src = e2e::random_bytes(c.blocks * 512, 304);
            dir.write("UP.BIN", src);
            const auto r = e2e::run(dir,
                                    {"--drop-ack", c.drop, "--delay-ms", c.delay_ms, "--params",
                                     e2e::full_offer(window, window, 4, 1), "--save", "got",
                                     "--upload", "UP.BIN:UP.BIN"},
                                    {});
            EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
            EXPECT_TRUE(
                contains(r.host_report, "acknowledgement " + std::string(c.drop) + " (of packet"))
                << r.host_report;
            EXPECT_TRUE(contains(r.host_report, "upload UP.BIN: same as UP.BIN")) << r.host_report;
            expect_no_failure(r);
            EXPECT_TRUE(dir.read("got") == src);
        }
    }
}

// The host's acknowledgement of the '+' reply lost, eight ahead: its TD and then a full window of
// data come in its place, and none of it is swallowed while the agent still waits.
TEST(LostAck, OfThePlusReplyBeforeADownloadEightAhead) {
    e2e::TempDir dir;
    const std::string src = e2e::random_bytes(40000, 308);
    dir.write("src", src);
    const auto r = e2e::run(dir,
                            {"--drop-ack", "1", "--params", e2e::full_offer(8, 8, 4, 1), "--ti",
                             "B", "--download", "src:DATA.BIN"},
                            {});
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    expect_no_failure(r);
    EXPECT_TRUE(dir.read("DATA.BIN") == src);
}

// With option c the host's next command may come in place of TC's acknowledgement: it is
// carried out, not lost.
TEST(LostAck, OfTcWhenTheNextCommandFollows) {
    e2e::TempDir dir;
    const std::string up = e2e::random_bytes(3 * 512, 305);
    const std::string down = e2e::random_bytes(2500, 306);
    dir.write("UP.BIN", up);
    dir.write("src", down);
    const auto r =
        e2e::run(dir,
                 {"--drop-ack", "6", "--params", e2e::full_offer(2, 2, 4, 1), "--save", "got",
                  "--upload", "UP.BIN:UP.BIN", "--download", "src:DOWN.BIN", "--hangup"},
                 {"-c"});
    EXPECT_EQ(r.exit_code, 254) << "with option c the run ends only by a failure\n"
                                << r.host_report << r.console;
    EXPECT_TRUE(contains(r.host_report, "upload UP.BIN: same as UP.BIN")) << r.host_report;
    EXPECT_TRUE(dir.read("got") == up);
    ASSERT_TRUE(dir.exists("DOWN.BIN")) << r.host_report << r.console;
    EXPECT_TRUE(dir.read("DOWN.BIN") == down);
}

}  // namespace
