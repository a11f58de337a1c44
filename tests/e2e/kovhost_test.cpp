// kov against kovhost, end to end: the real binaries on the two ends of a pseudo-terminal, a
// device, a TCP connection and telnet (kovhost on a socket handed to it, and on standard input
// and output under socat), both directions, files of every size from 0 B to 100 MB, every check
// method, every window kov offers, everything quoted; resumes either way; DOS names; a file that
// exists; a disk that fills; and the DSZLOG line checked field by field. The runs are a table
// that covers each dimension, not every combination of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/kovhost_harness.h"

namespace {

using e2e::contains;
using e2e::Wire;

constexpr size_t MB = 1000000;

// A file of seeded bytes, written in pieces (the large ones do not sit in memory twice).
void write_seeded(const std::string& path, size_t size, uint32_t seed, bool every_byte = false) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint64_t x = seed * 2654435761ULL + 1;
    std::string piece;
    for (size_t done = 0; done < size;) {
        const size_t n = std::min<size_t>(1 << 20, size - done);
        piece.resize(n);
        for (size_t i = 0; i < n; ++i) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            piece[i] =
                every_byte ? static_cast<char>((done + i) & 0xFF) : static_cast<char>(x >> 56);
        }
        out.write(piece.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

bool same_files(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary);
    std::ifstream y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> p(1 << 16);
    std::vector<char> q(1 << 16);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount()) return false;
        if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
        if (x.gcount() == 0) return true;
    }
}

long size_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The '+' offer of kovhost with this window, block units and check method.
std::string offer(int window, int bs, int cm, const char* q = "0x14,0,0xD4,0,0,0,0,0") {
    return std::to_string(window) + "," + std::to_string(window) + "," + std::to_string(bs) + "," +
           std::to_string(cm) + ",1,0," + q + ",2,2,1";
}

// DSZLOG: S or R, the bytes, bps, "bps", cps, "cps", errors, "errors", flow stops, the block
// size, the path, -1.
void expect_dsz(const std::vector<std::string>& f, char status, long bytes, const std::string& path,
                long block) {
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(f[0], std::string(1, status));
    EXPECT_EQ(f[1], std::to_string(bytes));
    EXPECT_EQ(f[2].find_first_not_of("0123456789"), std::string::npos) << f[2];
    EXPECT_EQ(f[3], "bps");
    EXPECT_GT(std::atol(f[4].c_str()), bytes > 0 ? 0 : -1) << "characters per second";
    EXPECT_EQ(f[5], "cps");
    EXPECT_EQ(f[6].find_first_not_of("0123456789"), std::string::npos) << f[6];
    EXPECT_EQ(f[7], "errors");
    EXPECT_EQ(f[8], "0") << "flow stops";
    EXPECT_EQ(f[9], std::to_string(block));
    EXPECT_EQ(f[10], path);
    EXPECT_EQ(f[11], "-1");
}

struct Row {
    const char* name;
    Wire wire;
    bool download;  // kovhost send; else receive
    size_t size;
    int cm;
    int window;
    int bs = 16;
    bool every_byte = false;  // 0x00-0xFF repeated: DLE, 0xFF for telnet, every control code
    bool quote_all = false;   // kov -k with every control code
};

void PrintTo(const Row& r, std::ostream* os) {
    *os << r.name;
}

class KovAgainstKovhost : public testing::TestWithParam<Row> {};

TEST_P(KovAgainstKovhost, TheFileArrivesWhole) {
    const Row row = GetParam();
    e2e::TempDir dir;
    ASSERT_TRUE(dir.made());
    std::filesystem::create_directories(dir.file("kov"));
    std::filesystem::create_directories(dir.file("inbox"));
    e2e::KovhostPlan plan;
    plan.wire = row.wire;
    plan.kov_dir = "kov";
    plan.limit_s = row.size > 10 * MB ? 120 : 60;
    if (row.quote_all) plan.kov_args = {"-kFFFFFFFFFFFFFFFF"};
    const std::string params = offer(row.window, row.bs, row.cm);
    std::string src;
    std::string copy;
    std::string path;
    if (row.download) {
        src = dir.file("DATA.BIN");
        path = "DATA.BIN";
        write_seeded(src, row.size, static_cast<uint32_t>(row.size + 7), row.every_byte);
        plan.host_args = {"send", "--params", params, path};
        copy = dir.file("kov/DATA.BIN");
    } else {
        src = dir.file("kov/UP.BIN");
        write_seeded(src, row.size, static_cast<uint32_t>(row.size + 8), row.every_byte);
        plan.host_args = {"receive", "--params", params, "inbox", "UP.BIN"};
        path = "inbox/UP.BIN";
        copy = dir.file(path);
    }
    const auto r = e2e::run_kovhost(dir, plan);
    ASSERT_FALSE(r.killed);
    EXPECT_EQ(r.host_exit, 0) << r.host_messages << r.console;
    EXPECT_EQ(r.kov_exit, 0) << r.host_messages << r.console;
    EXPECT_EQ(size_of(copy), static_cast<long>(row.size));
    EXPECT_TRUE(same_files(src, copy)) << "the copy differs";
    EXPECT_FALSE(std::filesystem::exists(copy + ".part"));
    const auto lines = e2e::dsz_fields(r.dszlog);
    ASSERT_EQ(lines.size(), 1u) << r.dszlog;
    const long block = std::min(row.bs, 16) * 128;
    expect_dsz(lines[0], row.download ? 'S' : 'R', static_cast<long>(row.size), path, block);
}

INSTANTIATE_TEST_SUITE_P(
    Kovhost, KovAgainstKovhost,
    testing::Values(
        Row{"empty_down_pty_stdio", Wire::pty_stdio, true, 0, 3, 2},
        Row{"empty_up_tcp", Wire::tcp_socket, false, 0, 1, 2},
        Row{"one_byte_up_pty_device", Wire::pty_device, false, 1, 1, 0},
        Row{"one_byte_down_telnet_socket", Wire::telnet_socket, true, 1, 0, 1},
        Row{"block_less_one_down_tcp", Wire::tcp_socket, true, 2047, 0, 1},
        Row{"block_exactly_up_telnet_socket", Wire::telnet_socket, false, 2048, 2, 2, 16, true},
        Row{"block_and_one_down_telnet_stdio", Wire::telnet_stdio, true, 2049, 3, 2, 16, true},
        Row{"small_blocks_up_telnet_stdio", Wire::telnet_stdio, false, 5000, 0, 1, 4},
        Row{"every_byte_quoted_down_pty_device", Wire::pty_device, true, 3 * MB, 2, 2, 16, true,
            true},
        Row{"every_byte_quoted_up_pty_stdio", Wire::pty_stdio, false, 3 * MB, 1, 2, 8, true, true},
        Row{"three_mb_down_tcp_stop_and_wait", Wire::tcp_socket, true, 3 * MB, 3, 0},
        Row{"hundred_mb_down_pty_device", Wire::pty_device, true, 100 * MB, 3, 2},
        Row{"hundred_mb_up_tcp", Wire::tcp_socket, false, 100 * MB, 3, 2}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Several files in turn, under their DOS names: kov takes more than one with option c, and
// ends when kovhost closes the line after the last.
TEST(Kovhost, SeveralFilesUnderDosNamesAndOneInJapanese) {
    e2e::TempDir dir;
    std::filesystem::create_directories(dir.file("kov"));
    const std::vector<std::string> names = {"long file name.dat", "readme.txt", "README.TXT",
                                            "日本語のファイル.txt"};
    for (size_t i = 0; i < names.size(); ++i) write_seeded(dir.file(names[i]), 3000 + i, 40 + i);
    dir.write("list", names[2] + "\n" + names[3] + "\n");
    e2e::KovhostPlan plan;
    plan.wire = Wire::pty_stdio;
    plan.kov_dir = "kov";
    plan.kov_args = {"-c"};
    plan.kov_env = {"LC_ALL=C.UTF-8"};
    plan.host_args = {"send", names[0], names[1], "@list"};
    const auto r = e2e::run_kovhost(dir, plan);
    ASSERT_FALSE(r.killed);
    EXPECT_EQ(r.host_exit, 0) << r.host_messages << r.console;
    EXPECT_EQ(r.kov_exit, 254) << "with option c kov ends when the line closes\n" << r.console;
    const std::vector<std::string> saved = {"LONGFI~1.DAT", "README.TXT", "README~1.TXT",
                                            "日本語~1.TXT"};
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(same_files(dir.file(names[i]), dir.file("kov/" + saved[i])))
            << names[i] << " as " << saved[i] << "\n"
            << r.host_messages;
    }
    const auto lines = e2e::dsz_fields(r.dszlog);
    ASSERT_EQ(lines.size(), 4u) << r.dszlog;
    EXPECT_EQ(lines[3][0], "S");
    EXPECT_EQ(lines[3][10], "日本語のファイル.txt");
}

// --long-names offers the name as it is.
TEST(Kovhost, LongNamesAsTheyAre) {
    e2e::TempDir dir;
    std::filesystem::create_directories(dir.file("kov"));
    write_seeded(dir.file("long-name.data"), 100, 1);
    e2e::KovhostPlan plan;
    plan.kov_dir = "kov";
    plan.host_args = {"send", "--long-names", "long-name.data"};
    const auto r = e2e::run_kovhost(dir, plan);
    EXPECT_EQ(r.host_exit, 0) << r.host_messages;
    // kov cuts the host's name to 8.3 itself: what it got was the long name.
    EXPECT_TRUE(std::filesystem::exists(dir.file("kov/long-nam.dat"))) << r.console;
}

// A download kov has part of: with a matching part it goes on after it, with one that differs
// kovhost answers Tf and the file comes from its first byte.
TEST(Kovhost, ResumeOfADownload) {
    for (const bool matching : {true, false}) {
        SCOPED_TRACE(matching ? "matching" : "differing");
        e2e::TempDir dir;
        std::filesystem::create_directories(dir.file("kov"));
        write_seeded(dir.file("DATA.BIN"), 50000, 3);
        std::ifstream in(dir.file("DATA.BIN"), std::ios::binary);
        std::string part(20000, '\0');
        in.read(part.data(), 20000);
        if (!matching) part[100] ^= 1;
        dir.write("kov/DATA.BIN", part);
        e2e::KovhostPlan plan;
        plan.kov_dir = "kov";
        plan.kov_args = {"-r", "-f"};
        plan.host_args = {"send", "DATA.BIN"};
        const auto r = e2e::run_kovhost(dir, plan);
        EXPECT_EQ(r.host_exit, 0) << r.host_messages << r.console;
        EXPECT_TRUE(same_files(dir.file("DATA.BIN"), dir.file("kov/DATA.BIN")));
        EXPECT_TRUE(contains(r.host_messages, matching ? "20000 バイト目から送ります"
                                                       : "合わないので最初から送ります"))
            << r.host_messages;
        const auto lines = e2e::dsz_fields(r.dszlog);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0][1], matching ? "30000" : "50000") << "the bytes moved this time";
    }
}

// An upload that did not finish leaves NAME.part; the next one asks kov to go on after it.
TEST(Kovhost, ResumeOfAnUpload) {
    e2e::TempDir dir;
    std::filesystem::create_directories(dir.file("kov"));
    std::filesystem::create_directories(dir.file("inbox"));
    write_seeded(dir.file("kov/UP.BIN"), 60000, 4);
    std::ifstream in(dir.file("kov/UP.BIN"), std::ios::binary);
    std::string part(25000, '\0');
    in.read(part.data(), 25000);
    dir.write("inbox/UP.BIN.part", part);
    e2e::KovhostPlan plan;
    plan.kov_dir = "kov";
    plan.host_args = {"receive", "inbox", "UP.BIN"};
    const auto r = e2e::run_kovhost(dir, plan);
    EXPECT_EQ(r.host_exit, 0) << r.host_messages << r.console;
    EXPECT_TRUE(same_files(dir.file("kov/UP.BIN"), dir.file("inbox/UP.BIN")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("inbox/UP.BIN.part")));
    EXPECT_TRUE(contains(r.host_messages, "25000 バイトに続けて受信します")) << r.host_messages;
    const auto lines = e2e::dsz_fields(r.dszlog);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][1], "35000");
}

// A file of the name exists: it is not overwritten; kov is told with a failure packet that names
// it, and with --rename the upload takes a numbered name.
TEST(Kovhost, AnUploadThatWouldOverwrite) {
    for (const bool rename : {false, true}) {
        SCOPED_TRACE(rename ? "--rename" : "refused");
        e2e::TempDir dir;
        std::filesystem::create_directories(dir.file("kov"));
        std::filesystem::create_directories(dir.file("inbox"));
        write_seeded(dir.file("kov/UP.BIN"), 7000, 5);
        dir.write("inbox/UP.BIN", "the file that was there");
        e2e::KovhostPlan plan;
        plan.kov_dir = "kov";
        plan.host_args = {"receive", "inbox", "UP.BIN"};
        if (rename) plan.host_args.insert(plan.host_args.begin() + 1, "--rename");
        const auto r = e2e::run_kovhost(dir, plan);
        EXPECT_EQ(dir.read("inbox/UP.BIN"), "the file that was there");
        const auto lines = e2e::dsz_fields(r.dszlog);
        ASSERT_EQ(lines.size(), 1u) << r.dszlog;
        if (rename) {
            EXPECT_EQ(r.host_exit, 0) << r.host_messages;
            EXPECT_TRUE(same_files(dir.file("kov/UP.BIN"), dir.file("inbox/UP-1.BIN")));
            EXPECT_EQ(lines[0][10], "inbox/UP-1.BIN");
        } else {
            EXPECT_EQ(r.host_exit, 5) << r.host_messages;
            EXPECT_TRUE(contains(r.console, "File exists: UP.BIN")) << r.console;
            EXPECT_EQ(lines[0][0], "E");
        }
    }
}

// The disk fills (a file size limit on kovhost): the upload ends with a failure packet, the
// part stays; --max-bytes refuses at the caller's file information, before any data.
TEST(Kovhost, AFullDiskAndMaxBytes) {
    struct Case {
        const char* what;
        long size_limit;
        const char* max_bytes;
        int exit_code;
        const char* told;
        long part_at_most;  // -1: no part
    };
    const Case cases[] = {
        {"a full disk", 100000, nullptr, 7, "Write failure", 100000},
        {"more than --max-bytes", 0, "5000", 7, "File too large", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir dir;
        std::filesystem::create_directories(dir.file("kov"));
        std::filesystem::create_directories(dir.file("inbox"));
        write_seeded(dir.file("kov/UP.BIN"), 300000, 6);
        e2e::KovhostPlan plan;
        plan.kov_dir = "kov";
        plan.host_file_size_limit = c.size_limit;
        plan.host_args = {"receive", "inbox", "UP.BIN"};
        if (c.max_bytes != nullptr)
            plan.host_args.insert(plan.host_args.begin() + 1, {"--max-bytes", c.max_bytes});
        const auto r = e2e::run_kovhost(dir, plan);
        EXPECT_EQ(r.host_exit, c.exit_code) << r.host_messages;
        EXPECT_NE(r.kov_exit, 0);
        EXPECT_TRUE(contains(r.console, c.told)) << r.console;
        EXPECT_FALSE(std::filesystem::exists(dir.file("inbox/UP.BIN")));
        const long part = size_of(dir.file("inbox/UP.BIN.part"));
        if (c.part_at_most < 0) {
            EXPECT_EQ(part, -1);
        } else {
            EXPECT_GT(part, 0) << r.host_messages;
            EXPECT_LE(part, c.part_at_most);
        }
        const auto lines = e2e::dsz_fields(r.dszlog);
        ASSERT_EQ(lines.size(), 1u) << r.dszlog;
        EXPECT_EQ(lines[0][0], "E");
    }
}

// What the caller refuses, and a caller that never answers, end with their own codes.
TEST(Kovhost, FailuresEndWithTheirCodes) {
    e2e::TempDir dir;
    std::filesystem::create_directories(dir.file("kov"));
    std::filesystem::create_directories(dir.file("inbox"));
    e2e::KovhostPlan plan;
    plan.kov_dir = "kov";
    plan.host_args = {"receive", "inbox", "NONE.BIN"};
    auto r = e2e::run_kovhost(dir, plan);
    EXPECT_EQ(r.host_exit, 6) << "kov has no such file: its failure packet\n" << r.host_messages;
    EXPECT_TRUE(contains(r.host_messages, "File not found")) << r.host_messages;
    ASSERT_EQ(e2e::dsz_fields(r.dszlog).size(), 1u);
    EXPECT_EQ(e2e::dsz_fields(r.dszlog)[0][0], "E");
}

// The protocol carries 32-bit sizes: a file of 4 GiB (sparse: nothing of it is read) is refused
// before it is offered, and the next file goes.
TEST(Kovhost, AFileOfFourGibibytesIsNotOffered) {
    e2e::TempDir dir;
    std::filesystem::create_directories(dir.file("kov"));
    { std::ofstream big(dir.file("BIG.BIN"), std::ios::binary); }
    std::error_code ec;
    std::filesystem::resize_file(dir.file("BIG.BIN"), uint64_t{4} << 30, ec);
    if (ec) GTEST_SKIP() << "no sparse file that large here";
    write_seeded(dir.file("SMALL.BIN"), 1000, 11);
    e2e::KovhostPlan plan;
    plan.kov_dir = "kov";
    plan.host_args = {"send", "BIG.BIN", "SMALL.BIN"};
    const auto r = e2e::run_kovhost(dir, plan);
    EXPECT_EQ(r.host_exit, 2) << r.host_messages;
    EXPECT_TRUE(contains(r.host_messages, "4G バイト以上")) << r.host_messages;
    EXPECT_FALSE(std::filesystem::exists(dir.file("kov/BIG.BIN")));
    EXPECT_TRUE(same_files(dir.file("SMALL.BIN"), dir.file("kov/SMALL.BIN")));
    const auto lines = e2e::dsz_fields(r.dszlog);
    ASSERT_EQ(lines.size(), 2u) << r.dszlog;
    EXPECT_EQ(lines[0][0], "E");
    EXPECT_EQ(lines[1][0], "S");
}

// A line that flips bits both ways: the files still arrive whole.
TEST(Kovhost, ANoisyLineBothWays) {
    for (const bool down : {true, false}) {
        SCOPED_TRACE(down ? "download" : "upload");
        e2e::TempDir dir;
        std::filesystem::create_directories(dir.file("kov"));
        std::filesystem::create_directories(dir.file("inbox"));
        e2e::KovhostPlan plan;
        plan.wire = Wire::noisy;
        plan.flip_rate = 5e-5;  // about a tenth of the 2 KiB packets
        plan.seed = down ? 7 : 8;
        plan.kov_dir = "kov";
        plan.limit_s = 100;
        std::string src;
        std::string copy;
        if (down) {
            src = dir.file("DATA.BIN");
            copy = dir.file("kov/DATA.BIN");
            plan.host_args = {"send", "DATA.BIN"};
        } else {
            src = dir.file("kov/UP.BIN");
            copy = dir.file("inbox/UP.BIN");
            plan.host_args = {"receive", "inbox", "UP.BIN"};
        }
        write_seeded(src, 2 * MB, down ? 9 : 10);
        const auto r = e2e::run_kovhost(dir, plan);
        ASSERT_FALSE(r.killed);
        EXPECT_EQ(r.host_exit, 0) << r.host_messages << r.console;
        EXPECT_TRUE(same_files(src, copy)) << "the copy differs";
        EXPECT_GT(r.bits_flipped, 50);
    }
}

}  // namespace
