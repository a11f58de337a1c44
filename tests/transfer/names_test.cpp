/*
 * Checks how a file name becomes a local path and what may then happen to the file it names. A
 * host's name is cut to 8.3 form and put under the download directory, or gives way to a TMP name
 * in the current directory; a user's name is taken as written. build_local_path leaves its result
 * in the transfer's names record, which the collision check, the opens and the delete question
 * read and partly rewrite, so a path has to be built before they are called. Paths are relative to
 * a temporary current directory, and keys are queued before the call that asks for them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sim_machine.h"
#include "shell/agent.h"
#include "support/agent_rig.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A null path is given a visible text, because building a std::string from a null pointer is
// undefined. The test then fails with a readable message instead of crashing.
std::string path_of(const Agent& a) {
    const char* p = a.transfer.names.local_path.path.get();
    return p != nullptr ? p : "(none)";
}

// The stream is a temporary, so the file is closed and its content written out by the end of the
// statement. An existing file is replaced.
void make_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as "", the same as an empty one. Tests for which the difference matters ask
// fs::exists as well.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The current directory with a '/' after it: a temporary name is made there and named with it,
// so that every line that shows it says where it is.
std::string here() {
    // Asked anew at each call, since one test changes the current directory halfway.
    return fs::current_path().string() + "/";
}

// Requires the full path of the current directory, "TMP", at least one character and ".$$$". The
// size must exceed 7 because TMP and .$$$ alone make 7, while TMP1.$$$ makes 8. A further '/'
// would mean a file in some subdirectory.
bool is_temp_name(std::string p) {
    if (p.rfind(here(), 0) != 0) return false;
    p = p.substr(here().size());
    return p.rfind("TMP", 0) == 0 && p.size() > 7 && p.compare(p.size() - 4, 4, ".$$$") == 0 &&
           p.find('/') == std::string::npos;
}

// --- the DOS conversion itself ----------------------------------------------------------------

TEST(ConvertDosName, CutsComponentsToEightDotThree) {
    struct Case {
        const char* name;
        const char* dos;  // nullptr: unusable
    };
    // Names are bytes of code page 932, where 0x81 to 0x9F and 0xE0 to 0xFC begin a two-byte
    // character. A base stops at eight bytes and an extension at three, and the surplus is
    // skipped: LONGFILENAME.TXT keeps LONGFILE, passes over NAME and goes on at the dot. A
    // character that would straddle the limit is dropped whole, since half of one would combine
    // with the byte after it. A space after the first byte ends the part in the same way, and
    // leading spaces are skipped.
    const Case cases[] = {
        {"readme.text", "readme.tex"},
        {"LONGFILENAME.TXT", "LONGFILE.TXT"},
        {"my file.txt", "my.txt"},
        {"ab.t xt", "ab.t"},
        {" ab", "ab"},
        {"a.b.c", nullptr},
        {"sub\\\\..\\\\x.y", "sub\\..\\x.y"},
        {".\\x", "x"},
        {"..\\x", "..\\x"},
        {"a\\.\\b", "a\\b"},
        {".x", nullptr},
        {".", nullptr},
        {"..", nullptr},
        {"./x", nullptr},  // '/' is an ordinary byte to DOS here: the component starts with '.'
        {"", nullptr},
        {"abc\\", nullptr},
        {"a..b", nullptr},
        // eight bytes, a two-byte character, .DAT: the character is dropped
        {"ABCDEFGH\x88\x9f.DAT", "ABCDEFGH.DAT"},
        // seven bytes and a two-byte character that would need bytes 8 and 9
        {"ABCDEFG\x88\x9f", "ABCDEFG"},
        {"ABCDEFG\x88\x9fX.TXT", "ABCDEFG.TXT"},
        {"ABCDEF\x88\x9f", "ABCDEF\x88\x9f"},
        // a second byte 0x5C is no separator
        {"\x83\x5c.TXT", "\x83\x5c.TXT"},
        {"AB\x83\x5c", "AB\x83\x5c"},
        {"a.\x88\x9f\x88\x9f", "a.\x88\x9f"},
        {"a.b\x88\x9f", "a.b\x88\x9f"},
        {"AB\x88", nullptr},  // a lead byte at the end
        {"\xe0\x40\xfc\x40", "\xe0\x40\xfc\x40"},
        {"\xb0\xb1.x", "\xb0\xb1.x"},  // 0xB0 is a single byte: two name bytes
        {"X:", "X:"},
        {"X:FOO", "X:FOO"},
        // Control bytes and DEL: DOS refuses them, and ESC would reach the screen.
        {"E\x1b[31mX.TXT", nullptr},
        {"A\x07.TXT", nullptr},
        {"A.TX\x7f", nullptr},
        {"\x01", nullptr},
        {"AB.TXT\r", nullptr},
        {"\x88\x1b", nullptr},  // not even as a second byte
        {"A\x1f", nullptr},
        {"A ~.TXT", "A.TXT"},  // the bytes around them are no control bytes
        {"A~.TXT", "A~.TXT"},
    };
    for (const Case& c : cases) {
        // Cleared for every case, so that nothing left by an earlier name can make this one pass.
        char buffer[NAME_LIMIT + 1] = {};
        const int16_t n = convert_dos_name(c.name, buffer, 0);
        // Only the sign of a failure is fixed. On success the result is the length, so callers
        // have to test for a negative value and not for nonzero.
        if (c.dos == nullptr) {
            EXPECT_LT(n, 0) << '"' << c.name << '"' << " gave " << buffer;
        } else {
            EXPECT_EQ(n, static_cast<int16_t>(std::string(c.dos).size())) << c.name;
            EXPECT_STREQ(buffer, c.dos) << c.name;
        }
    }
}

TEST(DosFileName, UpperCaseAndEightDotThreeWhereTheNameAllows) {
    struct Case {
        std::string name;
        std::string dos;
    };
    // The upper-casing has to go by characters: in \x83\x61 the second byte equals 'a', and
    // changing it to 0x41 would give another character. A name without an 8.3 form is still put in
    // upper case, but not cut.
    const Case cases[] = {
        {"f.bin", "F.BIN"},
        {"readme.text", "README.TEX"},
        {"my file.txt", "MY.TXT"},
        {"LongFileName.Txt", "LONGFILE.TXT"},
        {"a\\b.txt", "A_B.TXT"},             // a local name's backslash is no path
        {"\x83\x61x.txt", "\x83\x61X.TXT"},  // the second byte 'a' of a two-byte character stays
        {".profile", ".PROFILE"},            // no 8.3 form: as it is
        {"a.b.c", "A.B.C"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(dos_file_name(c.name), c.dos) << c.name;
}

TEST(ConvertDosName, APathPastTwoHundredFiftyFiveCharactersIsUnusable) {
    char buffer[NAME_LIMIT + 1] = {};
    std::fill(buffer, buffer + 243, 'd');
    // The third argument is where the name is appended, and the result is the length of the whole
    // path: 243 + 12 = 255 just fits. With 244 bytes in front it would be 256, and the name is
    // refused, not shortened.
    EXPECT_EQ(convert_dos_name("abcdefgh.txt", buffer, 243), 255);
    std::fill(buffer, buffer + 244, 'd');
    EXPECT_LT(convert_dos_name("abcdefgh.txt", buffer, 244), 0);
}

// --- host names -----------------------------------------------------------------------------

class HostNames : public test_support::InTempDir {
protected:
    // The base class goes first, because "dl" is created relative to the current directory that it
    // prepares.
    void SetUp() override {
        InTempDir::SetUp();
        fs::create_directory("dl");
        a.transfer.settings.directory = "dl";
    }
    // m and a refer into rig, and members are initialised in the order of their declaration, so
    // rig has to stay above them.
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
};

TEST_F(HostNames, GoIntoTheDirectory) {
    struct Case {
        const char* host;
        const char* local;
    };
    // The host's backslashes become '/', and a leading ".\" disappears. dl/sub is not set up by
    // the fixture; only the path is under test here, not the opening of a file.
    const Case cases[] = {
        {"readme.text", "dl/readme.tex"},
        {"sub\\x.y", "dl/sub/x.y"},
        {".\\x", "dl/x"},
        {"LONGFILENAME.TXT", "dl/LONGFILE.TXT"},
        {"\x83\x5c.TXT", "dl/\xe3\x82\xbd.TXT"},  // ソ: whole, then UTF-8 for Linux
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_local_path(a.transfer, c.host, NameOrigin::host), 0) << c.host;
        EXPECT_EQ(path_of(a), c.local) << c.host;
    }
    EXPECT_EQ(m.errors(), "");
}

TEST_F(HostNames, TheDirectorysSeparatorIsNotDoubled) {
    a.transfer.settings.directory = "dl/";
    EXPECT_EQ(build_local_path(a.transfer, "x", NameOrigin::host), 0);
    EXPECT_EQ(path_of(a), "dl/x");
    // The root is the case that simple joining gets wrong: it would give "//x".
    a.transfer.settings.directory = "/";
    EXPECT_EQ(build_local_path(a.transfer, "x", NameOrigin::host), 0);
    EXPECT_EQ(path_of(a), "/x");
    // Without a directory the name stays relative to the current one, with no separator in front;
    // a '/' added here would point to the root.
    a.transfer.settings.directory = nullptr;
    EXPECT_EQ(build_local_path(a.transfer, "x", NameOrigin::host), 0);
    EXPECT_EQ(path_of(a), "x");
}

TEST_F(HostNames, ThatLeaveTheDirectoryGetATemporaryNameAndAWarning) {
    // The conversion itself accepts "..\x", so leaving the directory has to be recognised apart
    // from it. Leading spaces are dropped by the conversion, which turns " ..\x" into a climb
    // although it does not begin with a dot. In "\x81/../x" a lead byte stands before the '/',
    // which must still count as a separator. "sub\..\x.y" is refused as well, though it would end
    // up inside.
    const char* hostile[] = {
        "/etc/passwd",
        "a/../../x",
        "..\\x",
        "C:FOO",
        "X:",
        "\\x",
        "sub\\..\\x.y",
        "../x",
        "a/..",
        " ..\\x",
        "a\\ ..\\x",
        "..",
        "\x81/../x",
        "\\\\server\\share\\x",
        "/",
        "c:\\autoexec.bat",
    };
    fs::create_directory("inner");
    // Working one level down makes an escape visible: a file written through ".." would land in
    // the outer temporary directory, which the walk at the end covers. The second dl keeps the
    // relative download directory valid here.
    ASSERT_EQ(chdir("inner"), 0);
    fs::create_directory("dl");
    for (const char* name : hostile) {
        m.clear_console();
        const int16_t result = build_local_path(a.transfer, name, NameOrigin::host);
        // 1 reports that the name was replaced with a warning. A name that is merely unusable in
        // DOS gives 0 and no message, as the test after this one shows.
        EXPECT_EQ(result, 1) << name;
        const std::string p = path_of(a);
        EXPECT_TRUE(is_temp_name(p)) << name << " gave " << p;
        EXPECT_NE(m.errors().find("ホストのファイル名 ("), std::string::npos) << name;
        EXPECT_NE(m.errors().find(p), std::string::npos) << name;
        // Opening creates the file, so the next name in the list must get another number, and the
        // final walk has real files to judge.
        std::FILE* f = open_local(a.transfer, "wb");
        ASSERT_NE(f, nullptr) << name;
        std::fclose(f);
    }
    // The host named a file with '/' in it: the warning shows it.
    m.clear_console();
    (void)build_local_path(a.transfer, "/etc/passwd", NameOrigin::host);
    EXPECT_NE(m.errors().find("/etc/passwd"), std::string::npos);
    // Its control bytes are shown, not obeyed.
    m.clear_console();
    (void)build_local_path(a.transfer, "../\x1b[2J\x7f", NameOrigin::host);
    // Control bytes are shown in caret form, the byte with bit 0x40 flipped: 0x1B becomes 0x5B,
    // '[', and 0x7F becomes 0x3F, '?'.
    EXPECT_NE(m.errors().find("(../^[[2J^?)"), std::string::npos) << m.errors();
    EXPECT_EQ(m.errors().find('\x1b'), std::string::npos);
    // Everything made is a temporary file here; nothing outside, nothing in dl.
    ASSERT_EQ(chdir(".."), 0);
    // The paths begin with "./", as the walk starts from ".", and the allowed names below are
    // written the same way.
    std::vector<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator(".")) made.push_back(e.path().string());
    for (const std::string& p : made) {
        // "./inner/" is 8 characters long, so the search from position 8 finds only a '/' after
        // the TMP name, that is, something made deeper down.
        EXPECT_TRUE(p == "./inner" || p == "./dl" || p == "./inner/dl" ||
                    (p.rfind("./inner/TMP", 0) == 0 && p.find('/', 8) == std::string::npos))
            << p;
    }
}

TEST_F(HostNames, ThatDosCannotUseGetATemporaryNameSilently) {
    for (const char* name :
         {".x", "a.b.c", "abc\\", "", ".", "./x", "AB\x88", "a\\.y", "E\x1b[31mX.TXT"}) {
        // 0, unlike the 1 for names that try to leave the directory: nobody has to be warned about
        // a name that is only malformed.
        EXPECT_EQ(build_local_path(a.transfer, name, NameOrigin::host), 0) << name;
        EXPECT_TRUE(is_temp_name(path_of(a))) << name;
        EXPECT_TRUE(a.transfer.names.temporary) << name;
    }
    EXPECT_EQ(m.errors(), "");
    EXPECT_EQ(m.console(), "");
    // A usable name after them is no temporary name.
    EXPECT_EQ(build_local_path(a.transfer, "x", NameOrigin::host), 0);
    // The flag must not outlast its name. The collision check and the opens treat a temporary name
    // differently, and a leftover flag would make them do so for an ordinary file.
    EXPECT_FALSE(a.transfer.names.temporary);
}

TEST_F(HostNames, TemporaryNamesCountUpAndNameNoExistingFile) {
    make_file("TMP2.$$$", "keep");
    EXPECT_EQ(build_local_path(a.transfer, ".x", NameOrigin::host), 0);
    EXPECT_EQ(path_of(a), here() + "TMP1.$$$");
    // Nothing was created as TMP1, yet the number is not given out again. The count goes on to 2,
    // finds that file present and settles on 3.
    EXPECT_EQ(build_local_path(a.transfer, ".x", NameOrigin::host), 0);
    EXPECT_EQ(path_of(a), here() + "TMP3.$$$");
}

TEST_F(HostNames, ADirectoryOf255CharactersIsIgnored) {
    // One character below the limit is already too many here, since a separator and a name still
    // have to follow. The directory is dropped with a notice, and the file goes to the current
    // one.
    const std::string dir(255, 'd');
    a.transfer.settings.directory = dir.c_str();
    a.shell.options.message_bits = 1;
    EXPECT_EQ(build_local_path(a.transfer, "x", NameOrigin::host), 0);
    EXPECT_EQ(path_of(a), "x");
    EXPECT_NE(m.console().find("指定のディレクトリ名が長すぎるので無視します\n"),
              std::string::npos);
    // 254 passes the directory's own check, but with '/' and "x" the path has 254 + 1 + 1 = 256
    // characters, one too many. This time the directory is kept and the name gives way.
    const std::string shorter(254, 'd');
    a.transfer.settings.directory = shorter.c_str();
    m.clear_console();
    EXPECT_EQ(build_local_path(a.transfer, "x", NameOrigin::host), 0);  // 256 characters: too long
    EXPECT_TRUE(is_temp_name(path_of(a)));
    EXPECT_EQ(m.errors(), "");
}

TEST_F(HostNames, ANewPathReplacesTheOld) {
    EXPECT_EQ(build_local_path(a.transfer, "one", NameOrigin::host), 0);
    EXPECT_EQ(build_local_path(a.transfer, "two", NameOrigin::host), 0);
    EXPECT_EQ(path_of(a), "dl/two");
}

// --- user names ---------------------------------------------------------------------------

TEST_F(HostNames, UserNamesAreLocalPathsUsedAsWritten) {
    struct Case {
        const char* name;
        const char* local;
    };
    // None of the host's rules apply: no cut to 8.3, no refusal of "..", and a backslash is an
    // ordinary character. An absolute path stands alone, without the download directory in front.
    const Case cases[] = {
        {"my file.txt", "dl/my file.txt"},
        {"LONGFILENAME.TXT", "dl/LONGFILENAME.TXT"},
        {"a.b.c", "dl/a.b.c"},
        {".x", "dl/.x"},
        {"sub/x", "dl/sub/x"},
        {"../up", "dl/../up"},
        {"/abs/x", "/abs/x"},
        {"back\\slash", "dl/back\\slash"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_local_path(a.transfer, c.name, NameOrigin::user), 0) << c.name;
        EXPECT_EQ(path_of(a), c.local) << c.name;
    }
    EXPECT_EQ(m.errors(), "");
}

// --- collisions -----------------------------------------------------------------------------

class Collisions : public HostNames {
protected:
    // Every test of this fixture starts with dl/f.txt present, its path already built and a
    // keyboard attached. Without the keyboard the check could not ask and would refuse.
    void SetUp() override {
        HostNames::SetUp();
        make_file("dl/f.txt", "old");
        ASSERT_EQ(build_local_path(a.transfer, "f.txt", NameOrigin::host), 0);
        m.set_keyboard(true);
    }
};

TEST_F(Collisions, ANewFileIsNew) {
    // Replaces the path that SetUp built; the check looks only at the current one.
    ASSERT_EQ(build_local_path(a.transfer, "g.txt", NameOrigin::host), 0);
    EXPECT_EQ(collision_check(a.transfer), ResumeMode::new_file);
    EXPECT_EQ(m.console(), "");
}

TEST_F(Collisions, SettingsDecideWithoutAsking) {
    struct Case {
        int16_t append;
        int16_t dr;
        bool overwrite;
        int16_t level;
        ResumeMode mode;
    };
    // The rows show the precedence: append wins over dr, dr over overwrite, and overwrite over the
    // question. In the last row nothing allows a change and level 0 rules out asking, so the file
    // is refused.
    const Case cases[] = {
        {1, 1, false, 1, ResumeMode::append},  {1, 0, true, 0, ResumeMode::append},
        {0, 1, true, 1, ResumeMode::resume},   {0, 0, true, 1, ResumeMode::new_file},
        {0, 0, false, 0, ResumeMode::refused},
    };
    for (const Case& c : cases) {
        a.transfer.settings.append = c.append != 0;
        a.transfer.in_force.dr = c.dr;
        a.transfer.settings.overwrite = c.overwrite;
        a.shell.options.message_bits = c.level;
        m.clear_console();
        EXPECT_EQ(collision_check(a.transfer), c.mode)
            << c.append << c.dr << c.overwrite << c.level;
        EXPECT_EQ(m.console(), "");
        // The check only decides. Even where the answer is new_file, the old content is still
        // there when it returns.
        EXPECT_EQ(read_file("dl/f.txt"), "old");
    }
}

TEST_F(Collisions, TheOperatorMayReplace) {
    // Queued beforehand, because the question is asked and answered within the one call below.
    m.push_keys("y");
    EXPECT_EQ(collision_check(a.transfer), ResumeMode::new_file);
    EXPECT_EQ(m.console(),
              "dl/f.txt は、既に存在します。\n削除して処理を続行しますか (y/n)  Yes\n");
    EXPECT_EQ(path_of(a), "dl/f.txt");
    // After a yes the old file is still in place and under its own name; the flag passes the
    // decision on to the later steps.
    EXPECT_TRUE(a.transfer.names.replacing) << "once the new one is whole";
}

// A regular file that is to be replaced (option f, or the operator's yes) is replaced only once
// the new one is whole, by the download beside it; a link, a FIFO or a device is written as it
// is. A partial file beside it, left by a replacement that failed, is where a resume goes on.
TEST_F(Collisions, AReplacedFileGivesWayOnlyToAWholeDownload) {
    a.transfer.settings.overwrite = true;
    EXPECT_EQ(collision_check(a.transfer), ResumeMode::new_file);
    EXPECT_TRUE(a.transfer.names.replacing);
    // From here the path names the .part file, and the real target waits in names.replaced.
    // Writing therefore cannot touch the old file, and a broken download leaves it as it was.
    ASSERT_EQ(download_beside(a.transfer), 0);
    EXPECT_EQ(path_of(a), "dl/f.txt.part");
    EXPECT_STREQ(a.transfer.names.replaced.path.get(), "dl/f.txt");
    // Plays the part of the download that would fill the file beside the old one.
    make_file("dl/f.txt.part", "new");
    // Puts the finished file in the old one's place, sets the path back to the target and clears
    // names.replaced, so that the exchange cannot happen a second time.
    ASSERT_EQ(replace_with_download(a.transfer), 0);
    EXPECT_EQ(path_of(a), "dl/f.txt");
    EXPECT_EQ(read_file("dl/f.txt"), "new");
    EXPECT_FALSE(fs::exists("dl/f.txt.part"));
    EXPECT_EQ(a.transfer.names.replaced.path, nullptr);

    // The link's target is relative to dl, so it leads to an existing regular file. The check must
    // look at the link itself, or it would take it for something it may replace.
    ASSERT_EQ(symlink("f.txt", "dl/link.txt"), 0);
    ASSERT_EQ(build_local_path(a.transfer, "link.txt", NameOrigin::host), 0);
    EXPECT_EQ(collision_check(a.transfer), ResumeMode::new_file);
    EXPECT_FALSE(a.transfer.names.replacing) << "a link is written through, as before";

    make_file("dl/f.txt.part", "par");
    a.transfer.in_force.dr = 2;
    ASSERT_EQ(build_local_path(a.transfer, "f.txt", NameOrigin::host), 0);
    // Both f.txt and f.txt.part exist here. The resume takes the partial file, as f.txt is the old
    // version and not the beginning of the new one.
    EXPECT_EQ(collision_check(a.transfer), ResumeMode::resume);
    EXPECT_EQ(path_of(a), "dl/f.txt.part");
    EXPECT_STREQ(a.transfer.names.replaced.path.get(), "dl/f.txt");
    // A new path has to drop the waiting target. Otherwise the next finished download would be
    // moved over a file that belonged to the one before.
    ASSERT_EQ(build_local_path(a.transfer, "f.txt", NameOrigin::host), 0);
    EXPECT_EQ(a.transfer.names.replaced.path, nullptr) << "a new name replaces nothing yet";
}

TEST_F(Collisions, TheOperatorMayRefuse) {
    // The 'n' answers the question, and the return alone is an empty file name, which ends the
    // transfer.
    m.push_keys("n\r");
    EXPECT_EQ(collision_check(a.transfer), ResumeMode::refused);
    EXPECT_NE(m.console().find("ファイル名（リターンのみで処理中止）\n"), std::string::npos);
}

TEST_F(Collisions, TheOperatorMayNameAnotherFile) {
    make_file("dl/g.txt", "other");
    // g.txt exists too: asked again, then h.txt is free.
    m.push_keys("ng.txt\rnh.txt\r");
    // The keys run as two rounds: 'n' for f.txt, then the name g.txt, which exists and brings the
    // question back; 'n' again, then h.txt. A typed name goes through the same directory and the
    // same check as the first.
    EXPECT_EQ(collision_check(a.transfer), ResumeMode::new_file);
    EXPECT_EQ(path_of(a), "dl/h.txt");
    EXPECT_EQ(read_file("dl/g.txt"), "other");
}

TEST_F(Collisions, WithoutAKeyboardTheFileIsKept) {
    m.set_keyboard(false);
    // With nobody to ask, the answer is the one that loses nothing.
    EXPECT_EQ(collision_check(a.transfer), ResumeMode::refused);
}

TEST_F(Collisions, AFileThatCannotBeReadStillExists) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    // Mode 0200 allows writing but not reading. A check that tried to open the file for reading
    // would take it for absent, and the download would then overwrite it.
    ASSERT_EQ(chmod("dl/f.txt", 0200), 0);
    a.shell.options.message_bits = 0;
    EXPECT_EQ(collision_check(a.transfer), ResumeMode::refused);
}

// --- opening, temporary files, deleting ------------------------------------------------------

TEST_F(HostNames, AFailedWriteOpenFallsBackToATemporaryFile) {
    // Built while dl is still the directory, then again with one that does not exist: building a
    // path succeeds either way, and the lack shows only at the open.
    ASSERT_EQ(build_local_path(a.transfer, "x", NameOrigin::user), 0);
    a.transfer.settings.directory = "missing";
    ASSERT_EQ(build_local_path(a.transfer, "x", NameOrigin::user), 0);
    std::FILE* f = open_local(a.transfer, "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // The open itself has changed the path. Code that reports or deletes the file afterwards must
    // read the path again and not keep a copy from before.
    EXPECT_EQ(path_of(a), here() + "TMP1.$$$");
    EXPECT_TRUE(fs::exists("TMP1.$$$"));
    // The notice names the directory: the download directory may be another.
    EXPECT_EQ(m.errors(), "ファイルが作成できないので、" + here() +
                              "TMP1.$$$ という名前の一時ファイルにダウンロードします\n");
}

TEST_F(HostNames, WriteOpensKeepTheFileAndNeverBlockOnAFifo) {
    ASSERT_EQ(build_local_path(a.transfer, "keep.txt", NameOrigin::user), 0);
    const std::string kept = path_of(a);
    make_file(kept, "abc");
    // Opening for append must not cut the file. The "wb" below does, so "new" alone is left at the
    // end.
    std::FILE* f = open_local(a.transfer, "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("def", f);
    std::fclose(f);
    f = open_local(a.transfer, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    std::fclose(f);
    std::ifstream in(kept);
    std::string got;
    std::getline(in, got);
    EXPECT_EQ(got, "new") << "append kept, then replaced";
    // A FIFO nobody reads would block an ordinary open for writing until a reader comes.
    ASSERT_EQ(build_local_path(a.transfer, "pipe", NameOrigin::user), 0);
    ASSERT_EQ(mkfifo(path_of(a).c_str(), 0600), 0);
    f = open_local(a.transfer, "wb");
    // A non-blocking open for writing fails at once on a FIFO without a reader, and the failure
    // leads to a temporary file like any other. If the open did block, the test would hang here.
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(path_of(a), here() + "TMP1.$$$");
}

TEST_F(HostNames, AFailedReadOpenGivesNone) {
    a.transfer.settings.directory = "missing";
    ASSERT_EQ(build_local_path(a.transfer, "x", NameOrigin::user), 0);
    // Reading has no fallback, as a fresh temporary file would hold nothing to read. The path
    // stays as built, so a message can still name the missing file.
    EXPECT_EQ(open_local(a.transfer, "rb"), nullptr);
    EXPECT_EQ(path_of(a), "missing/x");
    EXPECT_EQ(m.errors(), "");
}

TEST_F(HostNames, ATemporaryFileNeverTakesOverAnExistingName) {
    make_file("TMP1.$$$", "keep");
    ASSERT_EQ(symlink("target", "TMP2.$$$"), 0);  // dangling: following it would create target
    std::FILE* f = open_temp_file(a.transfer);
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    std::fclose(f);
    // TMP1 is a file and TMP2 a link that leads nowhere. A test for existence that follows links
    // would call TMP2 free, so the name has to be taken by a creation that fails if anything at
    // all stands there.
    EXPECT_EQ(path_of(a), here() + "TMP3.$$$");
    EXPECT_EQ(read_file("TMP1.$$$"), "keep");
    EXPECT_FALSE(fs::exists("target"));
    EXPECT_EQ(read_file("TMP3.$$$"), "new");
}

// A temporary name is chosen as naming no file; whatever appears under it before the download
// opens it is passed by, never followed, appended to or read.
TEST_F(HostNames, ATemporaryNameIsCreatedExclusively) {
    // Both write modes are tried because a resume or an append could otherwise reach the planted
    // link with "ab", which would create its target.
    for (const char* mode : {"wb", "ab"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(build_local_path(a.transfer, "a.b.c", NameOrigin::host), 0);
        const std::string planted = path_of(a);
        ASSERT_TRUE(is_temp_name(planted));
        // Planted after the name was chosen: this is the gap between choosing a name and opening
        // it, and looking beforehand cannot close it.
        ASSERT_EQ(symlink("target", planted.c_str()), 0);
        EXPECT_EQ(collision_check(a.transfer),
                  ResumeMode::new_file);  // nothing asked, nothing resumed
        // Until the transfer has created the file, whatever stands under a temporary name is not
        // its own, so even a read is refused.
        EXPECT_EQ(open_local(a.transfer, "rb"), nullptr);
        m.clear_console();
        m.clear_errors();
        std::FILE* f = open_local(a.transfer, mode);
        ASSERT_NE(f, nullptr);
        std::fputs("new", f);
        std::fclose(f);
        // The obstructed name is given up and the next free one is created. The notice on the
        // error output then carries the new path.
        EXPECT_NE(path_of(a), planted);
        EXPECT_TRUE(is_temp_name(path_of(a)));
        EXPECT_EQ(read_file(path_of(a)), "new");
        EXPECT_FALSE(fs::exists("target"));
        EXPECT_NE(m.errors().find("ファイルが作成できないので、" + path_of(a)), std::string::npos);
        EXPECT_EQ(m.console(), "");
    }
    // With nothing in the way the name itself is created, and is ours from then on.
    ASSERT_EQ(build_local_path(a.transfer, ".x", NameOrigin::host), 0);
    const std::string name = path_of(a);
    std::FILE* f = open_local(a.transfer, "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(path_of(a), name);
    // The flag stands for a name that is chosen but not yet created. Once the file exists it is
    // treated as an ordinary one, which lets the read below succeed where the read in the loop was
    // refused.
    EXPECT_FALSE(a.transfer.names.temporary);
    f = open_local(a.transfer, "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

TEST_F(HostNames, AReadOpenDoesNotWaitForAWriterOfAFifo) {
    ASSERT_EQ(mkfifo("dl/pipe", 0600), 0);
    ASSERT_EQ(build_local_path(a.transfer, "pipe", NameOrigin::host), 0);
    // The counterpart to the write case: a non-blocking open for reading succeeds at once on a
    // FIFO, even with no writer. No temporary file is involved.
    std::FILE* f = open_local(a.transfer, "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

// Local paths are in the console's charset already: on a code page 932 console they are shown
// byte for byte, and only our own texts around them are converted.
TEST_F(HostNames, LocalPathsReachANonUtf8ConsoleUnchanged) {
    // Set before any path is built, because the charset decides whether a host's name is
    // converted. On the UTF-8 console the same bytes became three-byte UTF-8; here they stay as
    // they are.
    a.shell.machine.text_edge().set_console_charset("CP932");
    // Applied only to the program's own texts. Passing a path through it as well would convert
    // bytes that are already in the console's charset.
    const auto cp = [this](const char* utf8) {
        return a.shell.machine.text_edge().to_console(utf8);
    };
    const std::string so = "\x83\x5c.TXT";  // ソ, a second byte 0x5C
    ASSERT_EQ(build_local_path(a.transfer, so.c_str(), NameOrigin::host), 0);
    const std::string path = "dl/" + so;
    ASSERT_EQ(path_of(a), path);
    m.set_keyboard(true);
    a.shell.options.message_bits = 1;

    show_file_name(a.transfer);
    EXPECT_EQ(m.console(), cp("処理ファイル名: ") + path + "\n");

    m.clear_console();
    say_cannot_open(a.transfer);
    EXPECT_EQ(m.console(), cp("ファイル (") + path + cp(") はオープンできません\n"));

    m.clear_console();
    make_file(path, "x");
    m.push_keys("y");
    EXPECT_EQ(collision_check(a.transfer), ResumeMode::new_file);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // what follows the sentence is left open.
    EXPECT_EQ(m.console().rfind(path + cp(" は、既に存在します。"), 0), 0u) << m.console();

    m.clear_console();
    // Set by hand, as the delete question is asked only for a file that this transfer began.
    a.transfer.names.resume_mode = ResumeMode::new_file;
    m.push_keys("n");
    offer_delete_partial(a.transfer);
    EXPECT_EQ(m.console().rfind(cp("受信途中のファイル (") + path + cp(") を削除しますか？"), 0),
              0u);

    m.clear_console();
    const std::string hostile = "..\\" + so;
    // The refused name is shown as the host sent it, in the same bytes, while the path beside it
    // is the temporary name chosen in its place.
    EXPECT_EQ(build_local_path(a.transfer, hostile.c_str(), NameOrigin::host), 1);
    EXPECT_EQ(m.errors(), cp("ホストのファイル名 (") + hostile + cp(") は使用できないので、") +
                              path_of(a) + cp(" という一時ファイル名を使います\n"));
}

TEST_F(HostNames, APartialFileIsDeletedOnlyWhenNewAndConfirmed) {
    m.set_keyboard(true);
    make_file("dl/p", "part");
    ASSERT_EQ(build_local_path(a.transfer, "p", NameOrigin::host), 0);

    // A file that was appended to or resumed held data before this transfer, and deleting it would
    // lose more than the broken part. No key is queued, as no question may come.
    a.transfer.names.resume_mode = ResumeMode::append;
    offer_delete_partial(a.transfer);
    a.transfer.names.resume_mode = ResumeMode::resume;
    offer_delete_partial(a.transfer);
    EXPECT_EQ(m.console(), "");
    EXPECT_TRUE(fs::exists("dl/p"));

    a.transfer.names.resume_mode = ResumeMode::new_file;
    m.push_keys("n");
    offer_delete_partial(a.transfer);
    EXPECT_TRUE(fs::exists("dl/p"));
    // A refusal is confirmed with the path, so the operator knows which incomplete file stays
    // behind.
    EXPECT_EQ(m.console(),
              "受信途中のファイル (dl/p) を削除しますか？ (y/n)  No\n"
              "ファイル (dl/p) は受信途中のまま残します\n");

    m.clear_console();
    m.push_keys("y");
    offer_delete_partial(a.transfer);
    EXPECT_FALSE(fs::exists("dl/p"));
    EXPECT_EQ(m.console(), "受信途中のファイル (dl/p) を削除しますか？ (y/n)  Yes\n削除しました\n");
}

// A device or a FIFO named as the target (/dev/full, a pipe) is never removed, whatever the
// answer.
TEST_F(HostNames, APartialThatIsNoRegularFileIsNeverRemoved) {
    m.set_keyboard(true);
    ASSERT_EQ(mkfifo("dl/pipe", 0600), 0);
    ASSERT_EQ(build_local_path(a.transfer, "pipe", NameOrigin::user), 0);
    a.transfer.names.resume_mode = ResumeMode::new_file;
    // Yes is the answer that would delete a regular file, so only the kind of file can be what
    // keeps the FIFO.
    m.push_keys("y");
    offer_delete_partial(a.transfer);
    EXPECT_TRUE(fs::exists("dl/pipe"));
    EXPECT_EQ(m.console().find("削除しました"), std::string::npos);
}

TEST_F(HostNames, ReplacingASameNameFile) {
    m.set_keyboard(true);
    a.transfer.settings.overwrite = true;
    // With overwrite set the answer is 1 without any key, and a notice takes the place of the
    // question.
    EXPECT_EQ(ask_replace_same_name(a.transfer), 1);
    EXPECT_EQ(m.console(), "同名のファイルを削除して作業を続けます\n");
    a.transfer.settings.overwrite = false;
    // In the second row 'x' is no answer: it is passed over, and the question waits for the 'n'
    // behind it. The result is 1 for going on and 0 for keeping the file.
    for (const auto& [keys, answer] : {std::pair{"y", 1}, std::pair{"xn", 0}}) {
        m.clear_console();
        m.push_keys(keys);
        EXPECT_EQ(ask_replace_same_name(a.transfer), answer) << keys;
        EXPECT_EQ(
            m.console().rfind("同名のファイルがあります。\n削除して作業を続けますか？ (y/n) ", 0),
            0u);
    }
}

TEST_F(HostNames, CannotOpenNamesThePath) {
    ASSERT_EQ(build_local_path(a.transfer, "x", NameOrigin::host), 0);
    // The path is shown with its directory, as it was built, and the file need not exist for that.
    say_cannot_open(a.transfer);
    EXPECT_EQ(m.console(), "ファイル (dl/x) はオープンできません\n");
}

TEST_F(HostNames, AskFileNameTakesTheTypedLine) {
    m.set_keyboard(true);
    char buffer[80] = {};
    m.push_keys("abc\r");
    // 0 means that a name is in the buffer, without the return that ended it; the console shows
    // that return as a line feed. An empty line gives -1, so a caller must check the result before
    // it uses the buffer.
    EXPECT_EQ(ask_file_name(a.transfer, buffer), 0);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(m.console(), "ファイル名（リターンのみで処理中止）\nabc\n");
    m.push_keys("\r");
    EXPECT_EQ(ask_file_name(a.transfer, buffer), -1);
    m.push_keys("\n\r");
    EXPECT_EQ(ask_file_name(a.transfer, buffer), -1);  // a typed line feed ends the name
}

}  // namespace
