// kovhost's pure parts: the DOS names files are offered under, the DSZLOG line, the command line,
// the part file an upload goes to, and the console that shows what the caller sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "console.h"
#include "dszlog.h"
#include "options.h"
#include "platform/charset.h"
#include "serve/dos_names.h"
#include "serve/part_file.h"
#include "support/temp_dir.h"

namespace {

std::string cp932(const std::string& utf8) {
    TextEdge edge;
    edge.set_console_charset("UTF-8");
    return edge.local_to_host(utf8);
}

TEST(DosNames, OneRunsNamesInTurn) {
    struct Row {
        const char* given;  // UTF-8
        const char* offered;
    };
    // In order: a clash is with a name offered before in the same run.
    const Row rows[] = {
        {"readme.txt", "README.TXT"},
        {"README.TXT", "README~1.TXT"},
        {"long file name.dat", "LONGFI~1.DAT"},
        {"longfilename.dat", "LONGFI~2.DAT"},
        {"page.html", "PAGE~1.HTM"},
        {"a.b.c", "AB~1.C"},
        {".profile", "PROFIL~1"},
        {"con.txt", "CON~1.TXT"},
        {"a+b=c.txt", "A_B_C~1.TXT"},
        {"GAME.LZH", "GAME.LZH"},
        {"noext", "NOEXT"},
        {"...", "_~1"},
    };
    kovhost::DosNames names(false);
    for (const Row& r : rows) {
        EXPECT_EQ(names.name_for(cp932(r.given)), r.offered) << r.given;
    }
}

TEST(DosNames, JapaneseNamesStayWholeInCodePage932) {
    kovhost::DosNames names(false);
    // 表 is 0x95 0x5C in code page 932: its second byte is the backslash, and stays its.
    EXPECT_EQ(names.name_for(cp932("表.txt")), cp932("表.TXT"));
    // Eight characters of two bytes: six bytes are three of them, then ~1.
    EXPECT_EQ(names.name_for(cp932("日本語のファイル.txt")), cp932("日本語~1.TXT"));
    // Half-width katakana are single bytes DOS takes.
    EXPECT_EQ(names.name_for(cp932("ｶﾀｶﾅ.txt")), cp932("ｶﾀｶﾅ.TXT"));
}

TEST(DosNames, LongNamesAreOfferedAsTheyAre) {
    kovhost::DosNames names(true);
    EXPECT_EQ(names.name_for("long file name.dat"), "long file name.dat");
    EXPECT_EQ(kovhost::base_name("/srv/files/GAME.LZH"), "GAME.LZH");
    EXPECT_EQ(kovhost::base_name("dir/"), "dir");
}

TEST(DszLog, TheLayoutBbsPackagesRead) {
    kovhost::DszRecord r;
    r.status = 'S';
    r.bytes = 3145728;
    r.bps = 38400;
    r.cps = 3600;
    r.errors = 2;
    r.block = 2048;
    r.path = "/srv/files/GAME.LZH";
    EXPECT_EQ(kovhost::dsz_line(r),
              "S 3145728 38400 bps 3600 cps 2 errors 0 2048 /srv/files/GAME.LZH -1\n");
    EXPECT_EQ(kovhost::dsz_cps(10000, 400), 10000) << "under a second counts as one";
    EXPECT_EQ(kovhost::dsz_cps(10000, 4900), 2500);
}

int parse(std::vector<std::string> words, kovhost::KovhostOptions& o, std::string& error) {
    std::vector<char*> argv;
    std::string name = "kovhost";
    argv.push_back(name.data());
    for (auto& w : words) argv.push_back(w.data());
    return kovhost::parse_options(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(KovhostOptions, TheModesAndTheirArguments) {
    test_support::TempDir dir;
    dir.write("list", "a.bin\r\n\nb.bin\n");
    struct Row {
        std::vector<std::string> words;
        bool ok;
    };
    const Row rows[] = {
        {{"send", "a"}, true},
        {{"send", "--telnet", "--socket", "3", "a", "b"}, true},
        {{"--line", "/dev/ttyUSB0", "receive", "dir", "A.TXT"}, true},
        {{"receive", "--max-bytes", "1000", "--rename", "dir", "A", "B"}, true},
        {{"send"}, false},
        {{"receive", "dir"}, false},
        {{"fetch", "a"}, false},
        {{"send", "--max-bytes", "x", "a"}, false},
        {{"send", "--socket"}, false},
        {{"send", "--line", "x", "--socket", "3", "a"}, false},
        {{"send", "--bogus", "a"}, false},
        {{"send", "@" + dir.file("nothing"), "a"}, false},
    };
    for (const Row& r : rows) {
        kovhost::KovhostOptions o;
        std::string error;
        EXPECT_EQ(parse(r.words, o, error) == 0, r.ok) << r.words[0] << " " << error;
        if (!r.ok) {
            EXPECT_FALSE(error.empty());
        }
    }
    kovhost::KovhostOptions o;
    std::string error;
    ASSERT_EQ(parse({"send", "first", "@" + dir.file("list")}, o, error), 0) << error;
    EXPECT_EQ(o.files, (std::vector<std::string>{"first", "a.bin", "b.bin"}));
    kovhost::KovhostOptions r;
    ASSERT_EQ(parse({"receive", "--max-bytes", "1000", "in", "A", "B"}, r, error), 0);
    EXPECT_EQ(r.dir, "in");
    EXPECT_EQ(r.names, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(r.max_bytes, 1000);
}

TEST(PartFile, TakesItsNameOnlyWhenWholeAndNeverOverAFile) {
    test_support::TempDir dir;
    {
        kovhost::PartFile part(dir.file("A.BIN"), 0);
        ASSERT_EQ(part.open(), 0);
        const std::string bytes(100000, 'x');
        EXPECT_EQ(part.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                  SinkResult::ok);
        EXPECT_FALSE(dir.exists("A.BIN"));
        ASSERT_TRUE(part.finish());
        EXPECT_EQ(dir.read("A.BIN"), bytes);
        EXPECT_FALSE(dir.exists("A.BIN.part"));
    }
    {
        // A file of the name came meanwhile: it stays, and so does the part.
        kovhost::PartFile part(dir.file("B.BIN"), 0);
        ASSERT_EQ(part.open(), 0);
        EXPECT_EQ(part.write(reinterpret_cast<const uint8_t*>("new"), 3), SinkResult::ok);
        dir.write("B.BIN", "old");
        EXPECT_FALSE(part.finish());
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(dir.read("B.BIN"), "old");
        EXPECT_EQ(dir.read("B.BIN.part"), "new");
    }
    {
        // A part left before is gone on from; more than --max-bytes is refused.
        kovhost::PartFile part(dir.file("B.BIN"), 10);
        EXPECT_EQ(part.open(), 3);
        EXPECT_EQ(part.write(reinterpret_cast<const uint8_t*>("1234567"), 7), SinkResult::ok);
        EXPECT_EQ(part.write(reinterpret_cast<const uint8_t*>("8"), 1), SinkResult::too_large);
        AgentFileInfo info;
        info.size = 11;
        EXPECT_EQ(part.info(info), SinkResult::too_large);
        part.keep();
        EXPECT_EQ(dir.read("B.BIN.part"), "new1234567");
    }
    {
        // An empty part is not kept.
        kovhost::PartFile part(dir.file("C.BIN"), 0);
        ASSERT_EQ(part.open(), 0);
        part.keep();
        EXPECT_FALSE(dir.exists("C.BIN.part"));
    }
}

TEST(PartFile, TheCallersDateGoesOnTheFile) {
    test_support::TempDir dir;
    kovhost::PartFile part(dir.file("D.BIN"), 0);
    ASSERT_EQ(part.open(), 0);
    AgentFileInfo info;
    info.created_date = 19930405;
    info.created_seconds = 45296;
    EXPECT_EQ(part.info(info), SinkResult::ok);
    ASSERT_TRUE(part.finish());
    struct stat st {};
    ASSERT_EQ(stat(dir.file("D.BIN").c_str(), &st), 0);
    tm lt{};
    localtime_r(&st.st_mtime, &lt);
    EXPECT_EQ(lt.tm_year + 1900, 1993);
    EXPECT_EQ(lt.tm_mon + 1, 4);
    EXPECT_EQ(lt.tm_mday, 5);
    EXPECT_EQ(lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec, 45296);
}

// A name or failure text the caller sent reaches the messages with its control bytes shown, not
// obeyed: no caller can move the cursor or colour the operator's terminal (or its log).
TEST(Console, TheCallersControlBytesAreShownInCaretForm) {
    test_support::TempDir dir;
    kovhost::Console console;
    ASSERT_TRUE(console.open(dir.file("log"), -1, -1));
    const struct Row {
        std::string sent;  // code page 932
        const char* shown;
    } rows[] = {
        {"E\x1b[31mX.TXT", "E^[[31mX.TXT"},
        {"Abort\x1b[2J\r\x07", "Abort^[[2J^M^G"},
        {"DEL\x7f", "DEL^?"},
        {cp932("日本語.TXT"), "日本語.TXT"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(console.host_name(r.sent), r.shown);
        console.say(kovhost::format("the caller's name %s", console.host_name(r.sent).c_str()));
    }
    const std::string log = dir.read("log");
    EXPECT_NE(log.find("the caller's name E^[[31mX.TXT\n"), std::string::npos) << log;
    for (const char c : log) {
        const auto b = static_cast<unsigned char>(c);
        const bool control = (b < 0x20 && b != '\n') || b == 0x7F;
        EXPECT_FALSE(control) << "control byte " << static_cast<int>(b) << " in\n" << log;
        if (control) break;
    }
}

}  // namespace
