// kov receives files from bphost over a pty pair: every size around the block under each check
// method and window, resumption, append, collisions, time stamps, the slow-line abort and a
// failing disk. Files are compared byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "e2e/bphost_harness.h"

namespace {

using e2e::contains;
using e2e::hex;
using e2e::Shape;
using e2e::shape_name;

// Block unit 4 means 512-byte blocks, so the sizes fall just below, on and just above one block,
// and 1537 is three blocks and one byte. Each check method gets 18 small shapes and one large one,
// 76 in all, and the two added at the end make 78. No two may be alike, because shape_name turns
// them into test names, which must be unique.
std::vector<Shape> shapes() {
    std::vector<Shape> out;
    for (int cm = 0; cm <= 3; ++cm) {
        for (const int window : {0, 1, 2}) {
            for (const size_t size :
                 {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{1537}})
                out.push_back({size, cm, window, 4});
        }
        // 1 MiB in blocks of 16 units, 2048 bytes each, takes 512 full data packets.
        out.push_back({size_t{1} << 20, cm, 2, 16});
    }
    out.push_back({size_t{1} << 20, 1, 0, 16});
    out.push_back({size_t{1} << 20, 3, 1, 8});
    return out;
}

// Carries nothing but the Shape parameter; each test makes its own directory.
class DownloadShape : public testing::TestWithParam<Shape> {};

// The same window value is offered for both directions, and the file information marks the file as
// binary.
TEST_P(DownloadShape, ArrivesWhole) {
    const Shape s = GetParam();
    e2e::TempDir dir;
    // Every byte value in every position of the block, then seeded bytes.
    std::string src = e2e::every_byte(s.size < 4096 ? s.size : 4096);
    // Only the 1 MiB shapes get here: 4096 patterned bytes, then 1044480 seeded ones. The check
    // method is part of the seed, so shapes of equal size under different methods carry different
    // data.
    if (s.size > src.size())
        src += e2e::random_bytes(s.size - src.size(), static_cast<uint32_t>(s.size + s.cm));
    dir.write("src", src);
    const auto r = e2e::run(dir,
                            {"--params", e2e::full_offer(s.window, s.window, s.bs, s.cm), "--ti",
                             "B", "--download", "src:DATA.BIN"},
                            {});
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    // Existence is checked by itself because for size 0 the contents could not tell an empty file
    // from none.
    ASSERT_TRUE(dir.exists("DATA.BIN")) << r.host_report << r.console;
    const std::string got = dir.read("DATA.BIN");
    EXPECT_EQ(got.size(), src.size());
    // Compared inside EXPECT_TRUE so that a failure does not print up to a megabyte of binary
    // data; the size check before it gives the numbers.
    EXPECT_TRUE(got == src) << "the received file differs";
}

INSTANTIATE_TEST_SUITE_P(E2e, DownloadShape, testing::ValuesIn(shapes()), shape_name);

// Neither an offer nor file information is asked of the host here, so the transfer has to work
// with what both sides assume without them.
TEST(Download, WithoutNegotiationOrFileInformation) {
    e2e::TempDir dir;
    const std::string src = e2e::random_bytes(3000, 3);
    dir.write("src", src);
    const auto r = e2e::run(dir, {"--no-plus", "--download", "src:DATA.BIN"}, {});
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    EXPECT_TRUE(dir.read("DATA.BIN") == src);
}

// Each fault must be made good within the run: exit code 0 and an identical file, not merely a
// clean refusal.
TEST(Download, FaultsOnTheWayAreRepaired) {
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        // The window sizes the fault is tried with. The lost packet 3 runs with window 2 only,
        // since it takes a later packet already on its way to show the gap.
        std::vector<int> windows;
    };
    const Case cases[] = {
        {"a corrupted data packet", {"--corrupt-packet", "2"}, {0, 2}},
        {"a corrupted last data packet", {"--corrupt-packet", "6"}, {0, 2}},
        {"a duplicated data packet", {"--duplicate", "3"}, {0, 2}},
        {"a delayed line", {"--delay-ms", "30"}, {0, 2}},
        {"two faults", {"--corrupt-packet", "1", "--duplicate", "4", "--seed", "9"}, {0, 2}},
        // The next packet comes out of sequence: the agent refuses it.
        {"a lost data packet", {"--drop-packet", "3"}, {2}},
        // Nothing follows: the host's own time-out asks the agent where it is.
        {"the last data packet lost", {"--drop-packet", "6", "--timeout-s", "2"}, {0, 2}},
    };
    for (const auto& c : cases) {
        for (const int window : c.windows) {
            e2e::TempDir dir;
            // 2972 bytes in 512-byte blocks: five full packets and a sixth of 412 bytes. That
            // makes packet 6 the last one, which the rows that corrupt or drop "6" rely on; a
            // change of size or block unit has to change those rows too.
            const std::string src = e2e::random_bytes(6 * 512 - 100, 11);
            dir.write("src", src);
            std::vector<std::string> args = {"--params", e2e::full_offer(window, window, 4, 1),
                                             "--download", "src:DATA.BIN"};
            args.insert(args.end(), c.faults.begin(), c.faults.end());
            const auto r = e2e::run(dir, args, {});
            EXPECT_EQ(r.exit_code, 0) << c.what << " window " << window << "\n"
                                      << r.host_report << r.console;
            EXPECT_TRUE(dir.read("DATA.BIN") == src) << c.what << " window " << window;
        }
    }
}

// An existing DATA.BIN of 1000 bytes, resumed under each check method.
TEST(Download, ResumeWhenTheStartMatches) {
    for (int cm = 0; cm <= 3; ++cm) {
        e2e::TempDir dir;
        const std::string src = e2e::random_bytes(4000, 21 + static_cast<uint32_t>(cm));
        dir.write("src", src);
        // The existing file is a true beginning of the source, so the comparison of the two starts
        // succeeds whichever check method is used.
        dir.write("DATA.BIN", src.substr(0, 1000));
        const auto r = e2e::run(dir,
                                {"--params", e2e::full_offer(2, 2, 4, cm, 2, 2), "--ti", "B",
                                 "--download", "src:DATA.BIN"},
                                {"-r"});
        EXPECT_EQ(r.exit_code, 0) << "cm " << cm << "\n" << r.host_report << r.console;
        // The finished file would look the same had everything been sent again; only this line of
        // the host's report shows that the transfer went on from byte 1000.
        EXPECT_TRUE(contains(r.host_report, "resume at byte 1000")) << "cm " << cm << "\n"
                                                                    << r.host_report;
        EXPECT_TRUE(dir.read("DATA.BIN") == src) << "cm " << cm;
    }
}

TEST(Download, ResumeRefusedWhenTheStartDiffers) {
    {
        // Option f answers the question: the file is made anew and receives everything.
        e2e::TempDir dir;
        const std::string src = e2e::random_bytes(4000, 31);
        dir.write("src", src);
        // As long as the file in the matching case but from another seed, so that only a
        // comparison of contents can tell them apart.
        dir.write("DATA.BIN", e2e::random_bytes(1000, 32));
        const auto r = e2e::run(
            dir, {"--params", e2e::full_offer(2, 2, 4, 2, 2, 2), "--download", "src:DATA.BIN"},
            {"-r", "-f"});
        EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
        // Shows that the start was compared and turned down, which the final contents alone would
        // not reveal.
        EXPECT_TRUE(contains(r.host_report, "resume refused with Tf")) << r.host_report;
        EXPECT_TRUE(dir.read("DATA.BIN") == src);
    }
    {
        // No one to answer: the old file stays, the data goes to a temporary file.
        e2e::TempDir dir;
        const std::string src = e2e::random_bytes(4000, 33);
        const std::string old = e2e::random_bytes(1000, 34);
        dir.write("src", src);
        dir.write("DATA.BIN", old);
        const auto r = e2e::run(
            dir, {"--params", e2e::full_offer(2, 2, 4, 3, 2, 2), "--download", "src:DATA.BIN"},
            {"-r"});
        EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
        EXPECT_TRUE(dir.read("DATA.BIN") == old);
        bool found = false;
        // Looks for the data under whatever name it was given. The source has to be left out, as
        // it would match itself, and names with a leading dot are the harness's own logs.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string n = e.path().filename().string();
            if (n != "src" && n != "DATA.BIN" && n[0] != '.' && dir.read(n) == src) found = true;
        }
        EXPECT_TRUE(found) << "no temporary file holds the data\n" << r.console;
    }
    {
        // An empty file to resume: nothing to compare, everything is sent.
        e2e::TempDir dir;
        const std::string src = e2e::random_bytes(1500, 35);
        dir.write("src", src);
        dir.write("DATA.BIN", "");
        const auto r = e2e::run(
            dir, {"--params", e2e::full_offer(2, 2, 4, 1, 2, 2), "--download", "src:DATA.BIN"},
            {"-r"});
        EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
        // The message is what tells this case from a plain download, because the resulting file is
        // the same.
        EXPECT_TRUE(contains(r.console, "既存ファイル内容は空です")) << r.console;
        EXPECT_TRUE(dir.read("DATA.BIN") == src);
    }
}

// What an existing file of the host's name leads to.
TEST(Download, ExistingFile) {
    // One row is one set of kov options against the same existing file; the exit code and the
    // appended flag together pick which of the three outcomes is checked.
    struct Case {
        const char* what;
        std::vector<std::string> kov;
        // Used for both resume fields of the offer. It is 2 only in the last row, where resumption
        // has to be on offer for option a to win over it.
        int dr;
        int exit_code;
        bool appended;  // else: replaced when the exit code is 0, unchanged otherwise
    };
    const Case cases[] = {
        {"no option: nobody to answer, refused", {}, 0, 255, false},
        {"option f: replaced", {"-f"}, 0, 0, false},
        {"message level 0: refused without a question", {"-t"}, 0, 255, false},
        {"option a: appended", {"-a"}, 0, 0, true},
        {"option a wins over resume", {"-a", "-r"}, 2, 0, true},
    };
    for (const auto& c : cases) {
        e2e::TempDir dir;
        const std::string src = e2e::random_bytes(2000, 41);
        const std::string old = "the old contents\n";
        dir.write("src", src);
        dir.write("DATA.BIN", old);
        const auto r = e2e::run(
            dir,
            {"--params", e2e::full_offer(2, 2, 4, 1, c.dr, c.dr), "--download", "src:DATA.BIN"},
            c.kov);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.host_report << r.console;
        const std::string got = dir.read("DATA.BIN");
        // Appended means the 17 old bytes followed by the 2000 new ones, 2017 in all. Replaced
        // means the new bytes alone. On a refusal the old file must be untouched and the host must
        // have been told by a failure packet.
        if (c.appended) {
            EXPECT_TRUE(got == old + src) << c.what;
        } else if (c.exit_code == 0) {
            EXPECT_TRUE(got == src) << c.what;
        } else {
            EXPECT_EQ(got, old) << c.what;
            EXPECT_TRUE(contains(r.from_agent, "FCCannot create file")) << c.what << "\n"
                                                                        << hex(r.from_agent);
        }
    }
}

// Runs twice, without and with option j. The time is sent as seconds since midnight: 45297 is 12 *
// 3600 + 34 * 60 + 57, that is 12:34:57. The stamp expected on the file is 12:34:56, the even
// second below.
TEST(Download, TimeStampFromTheFileInformation) {
    for (const bool keep_own_time : {false, true}) {
        e2e::TempDir dir;
        dir.write("src", e2e::random_bytes(700, 51));
        std::vector<std::string> kov;
        if (keep_own_time) kov.push_back("-j");
        const auto r = e2e::run(dir,
                                {"--params", e2e::full_offer(2, 2, 4, 1), "--ti", "B", "--ti-date",
                                 "19930405,45297", "--download", "src:DATA.BIN"},
                                kov);
        // An assertion, since without a finished file the time stamp checks would say nothing.
        ASSERT_EQ(r.exit_code, 0) << r.host_report << r.console;
        struct stat st {};
        ASSERT_EQ(stat(dir.file("DATA.BIN").c_str(), &st), 0);
        tm lt{};
        const time_t t = st.st_mtime;
        // Read back as local time. The harness leaves the time zone as it was inherited, so kov
        // and this test use the same one.
        localtime_r(&t, &lt);
        // tm counts years from 1900 and months from 0, so 93 and 3 stand for April 1993.
        const bool is_1993 = lt.tm_year == 93 && lt.tm_mon == 3 && lt.tm_mday == 5 &&
                             lt.tm_hour == 12 && lt.tm_min == 34 && lt.tm_sec == 56;
        // One comparison covers both runs: the sent date must be there without option j and must
        // not be there with it.
        EXPECT_EQ(is_1993, !keep_own_time)
            << "option j " << keep_own_time << ": " << std::asctime(&lt);
    }
}

// Type A must show as text, where the dispatch tests see type B shown as binary. The time 45296 is
// 12:34:56 exactly, already an even second, so it appears as sent. Only the exit code and the
// console are checked, not the received contents.
TEST(Download, TextFileInformationIsShown) {
    e2e::TempDir dir;
    dir.write("src", "line one\r\nline two\r\n");
    const auto r = e2e::run(dir,
                            {"--params", e2e::full_offer(2, 2, 4, 1), "--ti", "A", "--ti-date",
                             "19930405,45296", "--download", "src:README.TXT"},
                            {"-v"});
    EXPECT_EQ(r.exit_code, 0) << r.host_report << r.console;
    EXPECT_TRUE(contains(r.console, "*** ファイル情報 ***")) << r.console;
    EXPECT_TRUE(contains(r.console, "テキスト")) << r.console;
    EXPECT_TRUE(contains(r.console, "1993/4/5 12:34:56")) << r.console;
}

// Block unit 1 gives 128-byte blocks, so 20000 bytes need 157 packets and the abort has plenty of
// room to fall in the middle of the file.
TEST(Download, SlowLineIsAbandonedAndThePartialFileKept) {
    e2e::TempDir dir;
    const std::string src = e2e::random_bytes(20000, 61);
    dir.write("src", src);
    const auto r = e2e::run(dir,
                            {"--params", e2e::full_offer(0, 0, 1, 1), "--ti", "B", "--pace", "300",
                             "--download", "src:DATA.BIN"},
                            {"-x100", "-i1"});
    // 254 marks the user abort that kov also reports on the wire, unlike the 255 of the write
    // failure test.
    EXPECT_EQ(r.exit_code, 254) << r.host_report << r.console;
    EXPECT_TRUE(contains(r.from_agent, "FAUser abort")) << hex(r.from_agent);
    EXPECT_TRUE(contains(r.console, "転送速度が遅いので処理を中断します")) << r.console;
    ASSERT_TRUE(dir.exists("DATA.BIN"));
    const std::string got = dir.read("DATA.BIN");
    // Some data must have arrived, but not all of it. Both bounds matter: an empty file would pass
    // the comparison below, and a complete one would mean that nothing was abandoned.
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), src.size());
    EXPECT_TRUE(src.compare(0, got.size(), got) == 0)
        << "the partial file is not the start of the file";
}

// /dev/full can be opened for writing, but a write to it fails with ENOSPC, which imitates a full
// disk without filling one. It is given as kov's own file name and takes the place of the host's
// DATA.BIN, as the messages below show.
TEST(Download, WriteFailure) {
    e2e::TempDir dir;
    dir.write("src", e2e::random_bytes(64 * 1024, 71));
    const auto r =
        e2e::run(dir, {"--params", e2e::full_offer(2, 2, 16, 1), "--download", "src:DATA.BIN"},
                 {"-f", "/dev/full"});
    EXPECT_EQ(r.exit_code, 255) << r.host_report << r.console;
    // The failure text is cut to the first 400 bytes sent, which keeps the hex dump short; substr
    // from 0 is valid for an empty string as well.
    EXPECT_TRUE(contains(r.from_agent, "FEWrite failure")) << hex(r.from_agent.substr(0, 400));
    EXPECT_TRUE(contains(r.console, "書き込み失敗です。処理を中断します")) << r.console;
    // The cause, and where the partial file stays (no keyboard: it is kept).
    EXPECT_TRUE(
        contains(r.console, "ファイル (/dev/full) に書き込めません: No space left on device\n"))
        << r.console;
    EXPECT_TRUE(contains(r.console, "ファイル (/dev/full) は受信途中のまま残します\n"))
        << r.console;
}

// A download where nothing can be created says what, and why, and where the file went instead.
// Unwritable places that hold for root too: a working directory that has been removed, and a -d
// that names a regular file.
TEST(Download, AnUnwritablePlaceSaysWhatAndWhyAndWhereTheFileWent) {
    struct Row {
        const char* name;
        bool cwd_removed;
        std::vector<std::string> kov_args;
        int exit_code;
        std::vector<std::string> said;
        const char* saved_as;  // in the run's directory, or nullptr
    };
    const Row rows[] = {
        {"removed working directory",
         true,
         {},
         255,
         {"ファイル (DATA.BIN) を作成できません: No such file or directory\n",
          "一時ファイル (TMP1.$$$) もカレントディレクトリに作成できません: No such file or "
          "directory\n"},
         nullptr},
        // The temporary file goes to the current directory, not the one -d named: the notice
        // says where (it said "TMP1.$$$" alone).
        {"-d naming a file",
         false,
         {"-d", "afile"},
         0,
         {"ファイル (afile/DATA.BIN) を作成できません: Not a directory\n",
          "ファイルが作成できないので、DIR/TMP1.$$$ "
          "という名前の一時ファイルにダウンロードします\n"},
         "TMP1.$$$"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e2e::TempDir dir;
        const std::string content = e2e::random_bytes(5000, 72);
        dir.write("src", content);
        dir.write("afile", "x");
        e2e::RunPlan plan;
        plan.host_args = {"--download", dir.file("src") + ":DATA.BIN"};
        plan.kov_args = row.kov_args;
        if (row.cwd_removed) plan.removed_cwd = "gone";
        const auto r = e2e::run(dir, plan);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.host_report << r.console;
        for (std::string text : row.said) {
            if (const size_t at = text.find("DIR/"); at != std::string::npos)
                text.replace(at, 3, dir.path());
            EXPECT_TRUE(contains(r.console, text)) << r.console;
        }
        if (row.saved_as != nullptr) {
            EXPECT_EQ(dir.read(row.saved_as), content);
        } else {
            EXPECT_TRUE(contains(r.from_agent, "CCannot create file"));
        }
    }
}

// A host's name and texts may carry escape sequences: a file named "E<ESC>[31mX.TXT" was created
// and its name written raw to the console, so the host could drive the user's terminal. The name
// is unusable (a temporary name takes over), and what kov shows of the host's fields (the TI's
// name under -v, the failure text) shows the control bytes, on the console and in the log.
TEST(Download, NoControlByteOfTheHostsReachesTheScreenOrANameRaw) {
    e2e::TempDir dir;
    const std::string content = e2e::random_bytes(3000, 73);
    dir.write("src", content);
    const auto ok =
        e2e::run(dir, {"--ti", "B", "--download", "src:E\x1b[31mX.TXT"}, {"-v", "-log=kov.log"});
    EXPECT_EQ(ok.exit_code, 0) << ok.host_report << ok.console;
    EXPECT_EQ(dir.read("TMP1.$$$"), content);
    EXPECT_FALSE(dir.exists("E\x1b[31mX.TXT"));
    EXPECT_TRUE(contains(ok.console, "E^[[31mX.TXT")) << ok.console;

    const auto failed = e2e::run(
        dir, {"--fail-after", "1", "--fail-text", "AStop\\x1b[2J", "--download", "src:F.BIN"},
        {"-log=kov.log"});
    EXPECT_EQ(failed.exit_code, 255) << failed.host_report << failed.console;
    EXPECT_TRUE(contains(failed.console, "Stop^[[2J: 中断要求を受け取りました")) << failed.console;
    for (const std::string& shown : {ok.console, failed.console, dir.read("kov.log")}) {
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    }
}

// A temporary file is made in the current directory whatever -d names: every line that names it
// says where it is, the closing ones too (they said "TMP1.$$$" alone).
TEST(Download, ATemporaryFileIsNamedWithItsDirectory) {
    e2e::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("dl").c_str(), 0755), 0);
    dir.write("src", e2e::random_bytes(3000, 74));
    const auto r =
        e2e::run(dir, {"--fail-after", "1", "--download", "src:a.b.c"}, {"-d", "dl", "-log"});
    EXPECT_EQ(r.exit_code, 255) << r.host_report << r.console;
    const std::string temp = dir.path() + "/TMP1.$$$";
    EXPECT_TRUE(contains(r.console, "処理ファイル名: " + temp + "\n")) << r.console;
    EXPECT_TRUE(contains(r.console, "ファイル (" + temp + ") は受信途中のまま残します"))
        << r.console;
    EXPECT_TRUE(contains(dir.read("kovlog.log"), temp)) << dir.read("kovlog.log");
    EXPECT_EQ(dir.read("TMP1.$$$").size(), 2048u);
}

// With overwriting allowed, a download that failed after it opened an existing file left that
// file destroyed (a whole ONE.TXT became the failed download's part). The bytes go beside it and
// take its place only when whole; a failed download leaves the old file as it was and the partial
// one beside it, named on the console, where a resume finds it.
TEST(Download, AReplacedFileStaysAsItWasUntilTheNewOneIsWhole) {
    struct Step {
        const char* what;
        std::vector<std::string> host;
        std::vector<std::string> kov;
        int exit_code;
        std::string one;   // ONE.TXT afterwards
        size_t part;       // ONE.TXT.part's size afterwards, or 0 when there is none
        const char* said;  // on the console, or nullptr
    };
    e2e::TempDir dir;
    const std::string old = "old";
    const std::string src = e2e::random_bytes(5000, 75);
    const std::string other = e2e::random_bytes(5000, 76);  // its start differs from src's
    dir.write("src", src);
    dir.write("other", other);
    dir.write("ONE.TXT", old);
    const std::vector<std::string> resume = {"--params", e2e::full_offer(2, 2, 16, 1, 2, 2)};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Step steps[] = {
        {"option f, the download fails",
         {"--fail-after", "1", "--download", "src:ONE.TXT"},
         {"-f"},
         255,
         old,
         2048,
         "ファイル (ONE.TXT) は元のままです"},
        {"a resume finds the partial beside it",
         with(resume, {"--download", "src:ONE.TXT"}),
         {"-r"},
         0,
         src,
         0,
         "ファイル (ONE.TXT) は受信が終わってから置き換えます"},
        {"a resume that the host refuses, option f, failing",
         with(resume, {"--fail-after", "1", "--download", "other:ONE.TXT"}),
         {"-r", "-f"},
         255,
         src,
         2048,
         "ファイル (ONE.TXT.part) は受信途中のまま残します"},
        {"option f, whole", {"--download", "other:ONE.TXT"}, {"-f"}, 0, other, 0, nullptr},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const auto r = e2e::run(dir, s.host, s.kov);
        EXPECT_EQ(r.exit_code, s.exit_code) << r.host_report << r.console;
        EXPECT_TRUE(dir.read("ONE.TXT") == s.one) << dir.read("ONE.TXT").size() << " bytes";
        EXPECT_EQ(dir.exists("ONE.TXT.part"), s.part != 0);
        if (s.part != 0) {
            EXPECT_EQ(dir.read("ONE.TXT.part").size(), s.part);
        }
        if (s.said != nullptr) {
            EXPECT_TRUE(contains(r.console, s.said)) << r.console;
        }
    }
}

}  // namespace
