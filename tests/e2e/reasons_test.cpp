// Every failure says why, in one line, with the exit code the README's table gives for it; and a
// run with -v -log writes a log whose lines each start with their time stamp.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/bphost_harness.h"

namespace {

using e2e::contains;

TEST(Reasons, EachFailureSaysWhyWithItsExitCode) {
    struct Row {
        const char* what;
        std::vector<std::string> host_args;
        int exit_code;
        const char* reason;
    };
    const Row rows[] = {
        {"the host's four-DLE abort in the terminal state",
         {"--abort"},
         254,
         "ホストが DLE を 4 個送って中止しました\n"},
        {"a download's give-up after too many refused packets",
         {"--damage-rate", "100", "--seed", "1", "--download", "src:D.BIN"},
         255,
         "再送を 16 回求めても正しいパケットが届きません\n"},
        {"the host's failure packet during a download",
         {"--fail-after", "2", "--download", "src:D.BIN"},
         255,
         ": 中断要求を受け取りました\n"},
        {"an empty TD name", {"--packet", "TD"}, 255, "ホストがファイル名を送ってきません\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        e2e::TempDir dir;
        dir.write("src", e2e::random_bytes(20000, 5));
        const auto r = e2e::run(dir, row.host_args, {"-f"});
        EXPECT_FALSE(r.killed);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.host_report << r.console;
        EXPECT_TRUE(contains(r.console, row.reason)) << r.console;
    }
}

TEST(Reasons, TheLogStampsEveryLineAtItsStartAndKeepsTheEndOfTheTransfer) {
    e2e::TempDir dir;
    dir.write("src", e2e::random_bytes(30000, 6));
    const auto r = e2e::run(dir, {"--ti", "B", "--download", "src:D.BIN"}, {"-v", "-log=run.log"});
    ASSERT_EQ(r.exit_code, 0) << r.host_report << r.console;
    const std::string log = dir.read("run.log");
    const std::regex stamped("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d> [^\\n]*$");
    const std::regex stamp_inside("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d> ");
    std::istringstream lines(log);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        // One stamp only, at the start: the parameter display's lines come in pieces.
        EXPECT_FALSE(std::regex_search(line.substr(21), stamp_inside)) << line;
    }
    EXPECT_GT(count, 10) << log;
    EXPECT_TRUE(contains(log, "> Q1=20, Q2=0, Q3=212")) << log;
    EXPECT_TRUE(contains(log, "> －転送終了－\n")) << log;
    EXPECT_FALSE(contains(log, " bytes\r")) << "the progress line stays out of the log";
}

}  // namespace
