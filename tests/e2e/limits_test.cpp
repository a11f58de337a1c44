// What kov does at the protocol's limits, against bphost over a pty pair: files of 4 GiB and
// more (sparse, so nothing of them is read), resumes over partial files that cannot be appended
// to or read, and a file date that does not exist.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "e2e/bphost_harness.h"
#include "support/unusable_partial.h"

namespace {

using e2e::contains;
using e2e::hex;

constexpr uint64_t GIB = uint64_t{1} << 30;

bool make_sparse(const e2e::TempDir& dir, const std::string& name, uint64_t size) {
    const int fd = open(dir.file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool made = ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return made;
}

uint64_t size_of(const e2e::TempDir& dir, const std::string& name) {
    struct stat st {};
    return stat(dir.file(name).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A Tr packet from the agent: DLE 'B', its sequence digit, then "Tr".
bool agent_sent_tr(const e2e::Run& r) {
    for (char seq = '0'; seq <= '9'; ++seq) {
        if (contains(r.from_agent, std::string("\x10"
                                               "B") +
                                       seq + "Tr"))
            return true;
    }
    return false;
}

bool has_temporary_file(const e2e::TempDir& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().filename().string().rfind("TMP", 0) == 0) return true;
    }
    return false;
}

std::vector<std::string> resume_offer() {
    return {"--params", e2e::full_offer(2, 2, 4, 1, 2, 2)};
}

TEST(Limits, AnUploadOfFourGibibytesIsRefusedAtOnce) {
    e2e::TempDir dir;
    if (!make_sparse(dir, "BIG.BIN", 4 * GIB)) GTEST_SKIP() << "no sparse file that large here";
    const auto r = e2e::run(
        dir, {"--params", e2e::full_offer(2, 2, 4, 1), "--save", "got", "--upload", "BIG.BIN"}, {},
        30);
    EXPECT_EQ(r.exit_code, 255) << r.host_report << r.console;
    EXPECT_TRUE(contains(r.from_agent, "FEFile too large")) << hex(r.from_agent);
    EXPECT_TRUE(contains(r.console, "ファイル (BIG.BIN) は 4G バイト以上あるので送信できません"))
        << r.console;
    EXPECT_EQ(size_of(dir, "got"), 0u);
}

TEST(Limits, AResumeOverAPartialFileOfFourGibibytesIsRefusedUnread) {
    e2e::TempDir dir;
    if (!make_sparse(dir, "DATA.BIN", 4 * GIB + 10)) {
        GTEST_SKIP() << "no sparse file that large here";
    }
    dir.write("src", e2e::random_bytes(3000, 91));
    auto host = resume_offer();
    host.insert(host.end(), {"--download", "src:DATA.BIN"});
    const auto r = e2e::run(dir, host, {"-r"}, 30);
    EXPECT_EQ(r.exit_code, 255) << r.host_report << r.console;
    EXPECT_FALSE(agent_sent_tr(r)) << hex(r.from_agent);
    EXPECT_TRUE(contains(r.from_agent, "FEFile too large")) << hex(r.from_agent);
    EXPECT_TRUE(contains(r.console, "既存ファイルが 4G バイト以上あるので再開できません"))
        << r.console;
    EXPECT_EQ(size_of(dir, "DATA.BIN"), 4 * GIB + 10);
}

// The host's TI says 4 GiB and more: kov stops at once instead of after the first 4 GiB.
TEST(Limits, ADownloadOfFourGibibytesIsRefusedAtItsFileInformation) {
    e2e::TempDir dir;
    if (!make_sparse(dir, "src", 4 * GIB + 1)) GTEST_SKIP() << "no sparse file that large here";
    const auto r = e2e::run(
        dir, {"--params", e2e::full_offer(2, 2, 4, 1), "--ti", "B", "--download", "src:DATA.BIN"},
        {}, 30);
    EXPECT_EQ(r.exit_code, 255) << r.host_report << r.console;
    EXPECT_TRUE(contains(r.from_agent, "FEFile too large")) << hex(r.from_agent);
    EXPECT_TRUE(contains(r.console, "ホストのファイルが 4G バイト以上あるので受信できません"))
        << r.console;
    EXPECT_EQ(size_of(dir, "DATA.BIN"), 0u);
}

// After that refusal a host that never falls quiet (an ENQ every 1.5 s, text every 10 ms) held kov
// in the drain for ever; the drain is bounded as a whole, and the run ends with the refusal's code.
TEST(Limits, TheDrainAfterTheRefusalEndsWhateverTheHostSends) {
    for (const char* flood : {"1500:05", "10"}) {
        SCOPED_TRACE(flood);
        e2e::TempDir dir;
        if (!make_sparse(dir, "src", 4 * GIB + 1)) GTEST_SKIP() << "no sparse file that large";
        const auto r = e2e::run(dir,
                                {"--params", e2e::full_offer(2, 2, 4, 1), "--ti", "B", "--download",
                                 "src:DATA.BIN", "--flood", flood},
                                {}, 30);
        EXPECT_FALSE(r.killed);
        EXPECT_EQ(r.exit_code, 255) << r.host_report << r.console;
        EXPECT_TRUE(contains(r.from_agent, "FEFile too large")) << hex(r.from_agent);
        EXPECT_TRUE(contains(r.host_report, "flood: ")) << r.host_report;
    }
}

using test_support::Unusable;

std::string kind_name(const testing::TestParamInfo<Unusable>& info) {
    return test_support::name_of(info.param);
}

// A partial file that can be read but not appended to: once Tr has told the host to send only
// the rest, the rest could go nowhere but a file of its own, without the head. So Tr never goes.
class ResumeCannotAppend : public testing::TestWithParam<Unusable> {};

INSTANTIATE_TEST_SUITE_P(E2e, ResumeCannotAppend,
                         testing::Values(Unusable::read_only_file, Unusable::kernel_file),
                         kind_name);

TEST_P(ResumeCannotAppend, FailsWithCannotCreateFileAndNoTemporaryFile) {
    e2e::TempDir dir;
    const std::string why_not =
        test_support::make_unusable(GetParam(), dir.file("PART.BIN"), e2e::random_bytes(1000, 92));
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    const std::string head = dir.read("PART.BIN");
    ASSERT_FALSE(head.empty());
    // The host holds the same head, so it would resume if asked.
    dir.write("src", head + e2e::random_bytes(3000, 93));
    auto host = resume_offer();
    host.insert(host.end(), {"--download", "src:PART.BIN"});
    const auto r = e2e::run(dir, host, {"-r"}, 30);
    EXPECT_EQ(r.exit_code, 255) << r.host_report << r.console;
    EXPECT_FALSE(agent_sent_tr(r)) << hex(r.from_agent);
    EXPECT_FALSE(contains(r.host_report, "resume at byte")) << r.host_report;
    EXPECT_TRUE(contains(r.from_agent, "FCCannot create file")) << hex(r.from_agent);
    EXPECT_TRUE(contains(r.console, "ファイル (PART.BIN) に書き込めないので再開できません"))
        << r.console;
    EXPECT_FALSE(has_temporary_file(dir));
    EXPECT_EQ(dir.read("PART.BIN"), head);
}

// An existing file that cannot be read: the run ends, and says why.
class ResumeCannotRead : public testing::TestWithParam<Unusable> {};

INSTANTIATE_TEST_SUITE_P(E2e, ResumeCannotRead,
                         testing::Values(Unusable::write_only_file, Unusable::socket), kind_name);

TEST_P(ResumeCannotRead, SaysWhyTheRunEnds) {
    e2e::TempDir dir;
    const std::string why_not =
        test_support::make_unusable(GetParam(), dir.file("PART.BIN"), e2e::random_bytes(1000, 94));
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    dir.write("src", e2e::random_bytes(3000, 95));
    auto host = resume_offer();
    host.insert(host.end(), {"--download", "src:PART.BIN"});
    const auto r = e2e::run(dir, host, {"-r"}, 30);
    EXPECT_EQ(r.exit_code, 255) << r.host_report << r.console;
    EXPECT_TRUE(contains(r.console, "ファイル (PART.BIN) を読み出せないので再開できません"))
        << r.console;
    EXPECT_FALSE(agent_sent_tr(r)) << hex(r.from_agent);
    EXPECT_FALSE(has_temporary_file(dir));
}

// February 31 is no day: the C library would make it March 3 and stamp the file so.
TEST(Limits, AFileDateThatDoesNotExistSetsNoTimeStamp) {
    struct Case {
        const char* date;
        bool stamped;
    };
    const Case cases[] = {{"20230228", true}, {"20230231", false}, {"20230229", false}};
    for (const Case& c : cases) {
        e2e::TempDir dir;
        dir.write("src", e2e::random_bytes(700, 96));
        const time_t before = std::time(nullptr);
        const auto r = e2e::run(dir,
                                {"--params", e2e::full_offer(2, 2, 4, 1), "--ti", "B", "--ti-date",
                                 std::string(c.date) + ",45296", "--download", "src:DATA.BIN"},
                                {}, 30);
        ASSERT_EQ(r.exit_code, 0) << c.date << "\n" << r.host_report << r.console;
        struct stat st {};
        ASSERT_EQ(stat(dir.file("DATA.BIN").c_str(), &st), 0);
        tm lt{};
        const time_t t = st.st_mtime;
        localtime_r(&t, &lt);
        const bool is_host_date = lt.tm_year == 123 && lt.tm_mon == 1 && lt.tm_mday == 28 &&
                                  lt.tm_hour == 12 && lt.tm_min == 34 && lt.tm_sec == 56;
        EXPECT_EQ(is_host_date, c.stamped) << c.date << ": " << std::asctime(&lt);
        if (!c.stamped) {
            // The file keeps the time it was written.
            EXPECT_GE(t, before - 1) << c.date << ": " << std::asctime(&lt);
        }
    }
}

}  // namespace
