// How a transfer ends, the same for both directions and in both languages: the progress line
// with its share of the total, then the closing lines (the end of the transfer and the average
// speed), the speed also for a run that takes less than a second.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/bphost_harness.h"

namespace {

using e2e::contains;

struct Row {
    const char* name;
    bool upload;
    std::vector<std::string> env;
    std::string finished;  // the end of the transfer, after the progress line
    std::string speed;     // the average speed's line, up to its number
    std::string unit;
};

TEST(Ending, BothDirectionsCloseAlikeInEitherLanguage) {
    const Row rows[] = {
        {"download", false, {}, "\n－転送終了－\n", "速度: ", " バイト／秒\n"},
        {"upload", true, {}, "\n－転送終了－\n", "速度: ", " バイト／秒\n"},
        {"download in English",
         false,
         {"LC_ALL=de_DE.UTF-8"},
         "\n-- transfer finished --\n",
         "Speed: ",
         " bytes/s\n"},
        {"upload in English",
         true,
         {"LC_ALL=de_DE.UTF-8"},
         "\n-- transfer finished --\n",
         "Speed: ",
         " bytes/s\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e2e::TempDir dir;
        const std::string src = e2e::random_bytes(6000, 77);
        dir.write("src", src);
        e2e::RunPlan plan;
        plan.env = row.env;
        if (row.upload) {
            dir.write("UP.BIN", src);
            plan.host_args = {"--save", "got", "--upload", "UP.BIN:src"};
        } else {
            plan.host_args = {"--ti", "B", "--download", "src:DOWN.BIN"};
        }
        const e2e::Run r = e2e::run(dir, plan);
        ASSERT_EQ(r.exit_code, 0) << r.host_report << r.console;
        // The last progress line has the share, then the closing lines follow it.
        const size_t last = r.console.find("6000 bytes 100%");
        ASSERT_NE(last, std::string::npos) << r.console;
        const size_t end = r.console.find(row.finished, last);
        ASSERT_NE(end, std::string::npos) << r.console;
        // A run of well under a second has its speed all the same.
        const std::regex speed(row.speed + "[0-9]+\\.[0-9]" + row.unit);
        EXPECT_TRUE(std::regex_search(r.console.substr(end), speed)) << r.console;
    }
}

}  // namespace
