// The caller's session: what each command shows at 40 and 80 columns in each charset, the
// description files, the area's listing rules and its paths beneath DIR, and the callers that try
// to hurt the host: paths out, symlinks out, long lines, control bytes, silence, a transfer left
// in the middle, an upload that would fill the disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "serve/caller_text.h"
#include "serve/file_area.h"
#include "serve_rig.h"
#include "support/temp_dir.h"

namespace serve_test {

// Each LF closes a line and the CR before it is dropped, so "a\r\nb" gives "a" and "b".
// EXPECT_TRUE reports a bare LF without stopping the scan.
std::vector<std::string> screen_lines(const std::string& screen) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\n') {
            EXPECT_TRUE(i > 0 && screen[i - 1] == '\r') << "a bare LF at " << i;
            lines.push_back(screen.substr(start, i - 1 - start));
            start = i + 1;
        }
    }
    // Whatever follows the last LF is kept as a line of its own, so a screen that ends in CR LF
    // yields a final empty string, and an empty screen yields one empty line.
    lines.push_back(screen.substr(start));
    return lines;
}

}  // namespace serve_test

namespace {

using kovhost::AreaListing;
using kovhost::CallerCharset;
using kovhost::CallerText;
using kovhost::FileArea;
using kovhost::SessionEnd;
using kovhost::SessionSettings;
using serve_test::run_session;
using serve_test::screen_lines;
using serve_test::Terminal;
using serve_test::write_file;

// 34 characters with no space among them, so a wrap has to break between characters. Each takes
// two columns where the charset has it, 68 in all, and becomes a single "?" where it does not, 34
// in all.
const char* const JAPANESE = "日本語の説明です。長い説明がここに続きますので画面の端で折り返します";

// An area with a bit of everything: descriptions from both files, a Japanese one, a long name,
// two names that clash as DOS names, a sub-area, and what must never be listed.
struct Area {
    // Declared first so that it is destroyed last, after the FileArea that was opened on a path
    // inside it.
    test_support::TempDir dir;
    std::string root;
    std::string outside;
    FileArea area;

    // The served root and "outside" are siblings under one temporary directory.
    // "../outside/secret" therefore names a real file, and a refusal to open it cannot be put down
    // to the file not being there.
    Area() {
        root = dir.path() + "/files";
        outside = dir.path() + "/outside";
        std::filesystem::create_directories(root + "/GAMES/PC98");
        std::filesystem::create_directories(outside);
        // Nine bytes with the CR LF; the listing's size column and the "0 of 9 bytes" of the
        // cancelled download depend on this length.
        write_file(root + "/README.TXT", "read me\r\n");
        write_file(root + "/long file name.dat", std::string(300, 'x'));
        // This name and the next both shorten to LONGFI with the extension BIN, so they must be
        // told apart as ~1 and ~2. "long file name.dat" also gets ~1, since its extension differs.
        write_file(root + "/longfile1.bin", "a");
        write_file(root + "/longfile2.bin", "b");
        // The name is in capitals while the file on disk is longfile1.bin, so the description is
        // found only if the match ignores case. LONGFILE2.BIN is left out on purpose: one file
        // must show with no description.
        write_file(root + "/FILES.BBS",
                   "README.TXT What this area holds, and how to call again later in the week\n"
                   "LONGFILE1.BIN First of two\n"
                   " | and its second line\n");
        // The quotes are needed because the name itself holds spaces; without them the name would
        // end at "long".
        write_file(root + "/DESCRIPT.ION",
                   std::string("\"long file name.dat\" ") + JAPANESE + "\n");
        write_file(root + "/GAMES/TETRIS.LZH", std::string(5000, 't'));
        // The description file's own name is in small letters here and in capitals at the top, so
        // both spellings have to be recognised. The search for "blocks" finds TETRIS.LZH only
        // through this line.
        write_file(root + "/GAMES/files.bbs", "TETRIS.LZH Falling blocks\n");
        write_file(root + "/.hidden", "no");
        write_file(root + "/HALF.BIN.part", "no");
        write_file(outside + "/secret", "secret");
        (void)symlink((outside + "/secret").c_str(), (root + "/LINK.TXT").c_str());
        (void)symlink(outside.c_str(), (root + "/OUT").c_str());
        (void)mkfifo((root + "/FIFO").c_str(), 0600);
        // A control byte in a name would reach the caller's screen if the file were listed.
        write_file(root + "/bad\x01name", "no");
        // An empty string back means the area opened; the empty second argument means no upload
        // folder is to be hidden. EXPECT is used because a gtest ASSERT returns a value and does
        // not compile in a constructor.
        EXPECT_EQ(area.open(root, ""), "");
    }
};

SessionSettings settings(unsigned columns, CallerCharset charset) {
    SessionSettings s;
    s.area_name = "files";
    s.columns = columns;
    s.charset = charset;
    // Zero turns paging off. Terminal answers only text that ends in "> ", so a "-- More --" would
    // leave it waiting; a test of paging sets its own page length.
    s.lines = 0;
    return s;
}

// Terminal sends script entries byte for byte, so the CR that ends each line is added here. Tests
// that need an unfinished line or raw control bytes fill the script themselves.
Terminal typing(std::vector<std::string> lines) {
    Terminal t;
    for (std::string& l : lines) t.script.push_back(l + "\r");
    return t;
}

// ---- the caller's text ----

TEST(CallerText, EachCharsetShowsWhatItHasAndAQuestionMarkForTheRest) {
    // An expected value is split into two literals where a letter such as b follows a hex escape,
    // because the compiler would otherwise read that letter as another hex digit.
    struct Row {
        CallerCharset charset;
        const char* utf8;
        std::string expected;
    } rows[] = {
        {CallerCharset::ascii, "A日b", "A?b"},
        {CallerCharset::cp437, "A日b", "A?b"},
        {CallerCharset::cp437, "é", "\x82"},
        {CallerCharset::cp932, "A日b",
         "A\x93\xfa"
         "b"},
        {CallerCharset::cp932, "é", "?"},
        {CallerCharset::utf8, "A日b", "A日b"},
        {CallerCharset::ascii, "\xff", "?"},  // no UTF-8 at all
        {CallerCharset::utf8, "\xff", "?"},
    };
    // The last rows matter for UTF-8 callers too: bytes that are not valid UTF-8 are replaced even
    // when no conversion to another charset takes place.
    for (const Row& r : rows) {
        CallerText t(r.charset);
        EXPECT_EQ(t.to_caller(r.utf8), r.expected) << r.utf8;
    }
}

TEST(CallerText, WrappedLinesNeverPassTheWidthInAnyCharset) {
    const std::string text =
        std::string("FILES.BBS says: ") + JAPANESE + " and then some more words";
    for (const CallerCharset c :
         {CallerCharset::ascii, CallerCharset::cp437, CallerCharset::cp932, CallerCharset::utf8}) {
        CallerText t(c);
        // 39 and 79 are the usable widths of 40 and 80 column screens. Odd widths also catch a
        // two-column character placed across the edge: at 35 only 17 of them fit, in 34 columns,
        // and the next must start a new line.
        for (const size_t width : {10u, 35u, 39u, 79u}) {
            const auto lines = t.wrap(text, width);
            std::string joined;
            for (const auto& l : lines) {
                // The width is measured by the same CallerText that wrapped the line, since one
                // character counts differently by charset: 日 is two columns in UTF-8 but one "?"
                // in ASCII.
                EXPECT_LE(t.width(l), width) << l;
                joined += l;
            }
            // Nothing but spaces is lost.
            std::string squeezed = text;
            // A wrap may swallow the space it breaks at, so spaces are removed from both sides
            // before comparing. What remains must match in content and order, which also shows
            // that wrap() returns UTF-8 and leaves conversion to to_caller().
            std::erase(squeezed, ' ');
            std::erase(joined, ' ');
            EXPECT_EQ(joined, squeezed);
        }
    }
    CallerText utf8(CallerCharset::utf8);
    EXPECT_EQ(utf8.width("日本"), 4u);
    CallerText cp932(CallerCharset::cp932);
    EXPECT_EQ(cp932.width("日本ｱ"), 5u);  // the half-width katakana takes one column
}

// ---- description files ----

TEST(Descriptions, FilesBbsAndDescriptIon) {
    // Both parsers key their map by the name in capitals, so "readme.txt" comes back as README.TXT
    // and a lookup need not care how the file's author typed it.
    struct Row {
        bool files_bbs;
        const char* text;
        std::map<std::string, std::string> expected;
    } rows[] = {
        {true,
         "GAME.LZH  A game\r\nreadme.txt\tRead me\r\n",
         {{"GAME.LZH", "A game"}, {"README.TXT", "Read me"}}},
        {true,
         "A.TXT First\n  second line\n|third\n+fourth\n",
         {{"A.TXT", "First second line third fourth"}}},
        {true, "; a comment\nNODESC\n\nB.TXT b\n", {{"NODESC", ""}, {"B.TXT", "b"}}},
        {true, " | continuation before any name\n", {}},
        {false,
         "\"long name.txt\" Quoted name\nplain.txt Plain\n",
         {{"LONG NAME.TXT", "Quoted name"}, {"PLAIN.TXT", "Plain"}}},
        {false,
         "x.txt Text\x04\xc2"
         "binary\n",
         {{"X.TXT", "Text"}}},
        {false, "\"unclosed name\n", {}},
        {false,
         "a.txt has\x07"
         "bell\n",
         {{"A.TXT", "has bell"}}},
    };
    // The odd rows fix how bad input is read: a continuation with no name before it and an
    // unclosed quote add nothing, a name alone gets an empty description, byte 0x04 ends the text
    // so the bytes after it are dropped, and a bell turns into a space.
    for (const Row& r : rows) {
        const auto got =
            r.files_bbs ? kovhost::parse_files_bbs(r.text) : kovhost::parse_descript_ion(r.text);
        EXPECT_EQ(got, r.expected) << r.text;
    }
}

// ---- the area ----

TEST(FileArea, ListsRegularFilesAndFoldersOnlyWithDosNamesAndDescriptions) {
    Area a;
    AreaListing l;
    ASSERT_TRUE(a.area.list({}, l));
    std::vector<std::string> names;
    for (const auto& f : l.files) names.push_back(f.name + "=" + f.shown);
    // Comparing whole vectors checks the order as well as the names. Callers pick files by their
    // place in this list, as in "D 1", so a change of order changes what a number means.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "README.TXT=README.TXT", "long file name.dat=LONGFI~1.DAT",
                         "longfile1.bin=LONGFI~1.BIN", "longfile2.bin=LONGFI~2.BIN"}));
    // ASSERT rather than EXPECT, because the next lines index folders[0].
    ASSERT_EQ(l.folders.size(), 1u);  // OUT, a symlink out, is no area
    EXPECT_EQ(l.folders[0].name, "GAMES");
    // GAMES also holds files.bbs and the folder PC98; the count of 1 takes in neither, only
    // TETRIS.LZH.
    EXPECT_EQ(l.folders[0].files, 1u);
    EXPECT_EQ(l.files[0].description,
              "What this area holds, and how to call again later in the week");
    EXPECT_EQ(l.files[1].description, JAPANESE);
    // The continuation's leading " | " is dropped and the two lines are joined by one space.
    EXPECT_EQ(l.files[2].description, "First of two and its second line");
    EXPECT_EQ(l.files[3].description, "");
}

// The bound is tried at three levels in turn: folder paths given to list(), file names given to
// open_file(), and raw relative paths given to open_beneath(). Each has to refuse by itself,
// without counting on an earlier one.
TEST(FileArea, NothingOutsideDirCanBeOpened) {
    Area a;
    // The symlinked folder and anything through it.
    AreaListing l;
    EXPECT_FALSE(a.area.list({"OUT"}, l));
    EXPECT_FALSE(a.area.list({".."}, l));
    // Going down one level and up two ends above the root, so a check of the first path component
    // alone would miss it.
    EXPECT_FALSE(a.area.list({"GAMES", "..", ".."}, l));
    // A file symlink that leads out, named as if it had been listed.
    kovhost::AreaFile link;
    // The AreaFile is filled by hand, skipping list(), so open_file() cannot rely on the listing
    // having left the link out.
    link.name = "LINK.TXT";
    EXPECT_LT(a.area.open_file({}, link), 0);
    // A plain blocking open of a FIFO for reading waits until a writer comes. The call has to
    // return a failure here rather than hang the session.
    link.name = "FIFO";
    EXPECT_LT(a.area.open_file({}, link), 0);
    // openat2 itself refuses every way out.
    const int root = open(a.root.c_str(), O_RDONLY | O_DIRECTORY);
    for (const char* path :
         {"../outside/secret", "OUT/secret", "/etc/passwd", "GAMES/../../outside/secret"}) {
        EXPECT_LT(kovhost::open_beneath(root, path, O_RDONLY), 0) << path;
    }
    // The counterpart to the refusals: an ordinary path under the same root opens, so the failures
    // above are not just open_beneath() failing on everything.
    const int fd = kovhost::open_beneath(root, "GAMES/TETRIS.LZH", O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
    close(root);
}

// The second argument of open() names the upload folder to keep out of sight. Hidden means both
// absent from the parent's listing, leaving only GAMES, and refused when asked for by name; with
// an empty argument both folders show.
TEST(FileArea, AnUploadFolderInsideIsHiddenUnlessPublished) {
    Area a;
    std::filesystem::create_directories(a.root + "/UPLOADS");
    write_file(a.root + "/UPLOADS/NEW.TXT", "new");
    FileArea hidden;
    ASSERT_EQ(hidden.open(a.root, a.root + "/UPLOADS"), "");
    AreaListing l;
    ASSERT_TRUE(hidden.list({}, l));
    EXPECT_EQ(l.folders.size(), 1u);
    EXPECT_FALSE(hidden.list({"UPLOADS"}, l));
    FileArea published;
    ASSERT_EQ(published.open(a.root, ""), "");
    ASSERT_TRUE(published.list({}, l));
    EXPECT_EQ(l.folders.size(), 2u);
}

// ---- the screens ----

// Every command's screen, in every charset and width: CR LF line ends, no line wider than the
// screen's width less one, and what it must say.
TEST(Screens, EachCommandAtFortyAndEightyColumnsInEachCharset) {
    Area a;
    struct Row {
        const char* command;
        std::vector<std::string> shows;
    } rows[] = {
        {"L", {"Files in /: 4", "README.TXT", "LONGFI~1.DAT", "300", "1 area below"}},
        {"list *.bin", {"Files in /: 2", "LONGFI~1.BIN", "LONGFI~2.BIN"}},
        {"L nothing", {"No files in / match nothing."}},
        {"A", {"Areas in /:", "GAMES", "1 file"}},
        {"a games", {"Now in /GAMES: 1 file."}},
        {"A 1", {"Now in /GAMES"}},
        {"A OUT", {"No area OUT here."}},
        {"A ..", {"Now in /."}},
        {"S blocks", {"In /GAMES:", "TETRIS.LZH", "Falling blocks"}},
        {"search zzz", {"Nothing matches zzz."}},
        {"N", {"In /:", "README.TXT", "In /GAMES:"}},
        {"N x", {"N takes a number of days"}},
        {"H", {"Commands", " L [PATTERN]", " B or G"}},
        {"?", {"Commands"}},
        {"HELP", {"goodbye"}},
        {"U X.TXT", {"Uploads are not taken here."}},
        {"D", {"D needs file numbers or names"}},
        {"D 99", {"No file 99 in /: nothing sent."}},
        {"XYZZY", {"Unknown command. Type H for help."}},
    };
    for (const unsigned columns : {40u, 80u}) {
        for (const CallerCharset c : {CallerCharset::ascii, CallerCharset::cp437,
                                      CallerCharset::cp932, CallerCharset::utf8}) {
            for (const Row& r : rows) {
                // Each row gets a session of its own, starting at the top of the area, so "A 1"
                // does not depend on the "a games" row before it. The B that follows must end the
                // session as bye, which shows the command left the prompt working.
                Terminal t = typing({r.command, "B"});
                const auto run = run_session(a.area, settings(columns, c), t);
                EXPECT_EQ(run.end, SessionEnd::bye);
                CallerText text(c);
                // Converted back to UTF-8, so one set of expected texts serves all four charsets.
                const std::string shown = text.from_caller(run.screen);
                for (const std::string& want : r.shows) {
                    // The expected texts are kept short enough to fit on one line at 40 columns. A
                    // longer one could be split by the wrap's CR LF and would not be found.
                    EXPECT_NE(shown.find(want), std::string::npos)
                        << r.command << " at " << columns << " columns"
                        << " in charset " << static_cast<int>(c) << ": no \"" << want << "\" in\n"
                        << shown;
                }
                // The split is done on the raw bytes and each line is converted afterwards. That
                // holds in code page 932 as well, where the second byte of a character is never CR
                // or LF.
                for (const std::string& line : screen_lines(run.screen)) {
                    EXPECT_LE(text.width(text.from_caller(line)), columns - 1)
                        << r.command << ": " << text.from_caller(line);
                }
            }
        }
    }
}

TEST(Screens, AJapaneseDescriptionInEachCharset) {
    Area a;
    struct Row {
        CallerCharset charset;
        std::string has;
    } rows[] = {
        {CallerCharset::ascii, "LONGFI~1.DAT        300"},
        {CallerCharset::cp437, "LONGFI~1.DAT        300"},
        {CallerCharset::cp932, "\x93\xfa\x96\x7b\x8c\xea"},  // 日本語 in code page 932
        {CallerCharset::utf8, "日本語の説明です"},
    };
    for (const Row& r : rows) {
        for (const unsigned columns : {40u, 80u}) {
            Terminal t = typing({"L LONGFI~1.DAT", "B"});
            const auto run = run_session(a.area, settings(columns, r.charset), t);
            EXPECT_NE(run.screen.find(r.has), std::string::npos) << run.screen;
            if (r.charset == CallerCharset::ascii || r.charset == CallerCharset::cp437) {
                // One "?" stands for each character, not for each UTF-8 byte, and the run of them
                // shows the description was converted rather than left out.
                EXPECT_NE(run.screen.find("?????"), std::string::npos);
                // 日 is E6 97 A5 in UTF-8, so E6 on the screen would mean the description went out
                // unconverted.
                EXPECT_EQ(run.screen.find("\xe6"), std::string::npos);  // no UTF-8 byte
            }
        }
    }
    // 80 columns: the description beside the file; 40: below it, indented.
    Terminal wide = typing({"L LONGFI~1.DAT", "B"});
    const auto at80 =
        screen_lines(run_session(a.area, settings(80, CallerCharset::utf8), wide).screen);
    Terminal narrow = typing({"L LONGFI~1.DAT", "B"});
    const auto at40 =
        screen_lines(run_session(a.area, settings(40, CallerCharset::utf8), narrow).screen);
    // Gives the index of the first line that holds the text, or lines.size() when none does.
    auto line_with = [](const std::vector<std::string>& lines, const std::string& what) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(what) != std::string::npos) return i;
        }
        return lines.size();
    };
    // The leading "  2 " is part of the search so that the listing's row is found and not the echo
    // of the typed command, which also contains LONGFI~1.DAT.
    EXPECT_EQ(line_with(at80, "  2 LONGFI~1.DAT"), line_with(at80, "日本語"));
    EXPECT_EQ(line_with(at40, "  2 LONGFI~1.DAT") + 1, line_with(at40, "日本語"));
    // rfind() with position 0 can match only at the start, so this is a prefix test: exactly four
    // spaces come before the description.
    EXPECT_EQ(at40[line_with(at40, "日本語")].rfind("    日本語", 0), 0u);
}

// The listing's layout to the byte, at both widths: what a caller's screen holds.
TEST(Screens, TheListingsLayoutAtEachWidth) {
    Area a;
    tm day{};
    // tm_year counts from 1900 and tm_mon from 0, so 126, 10 and 2 make 2 November 2026. Noon with
    // tm_isdst at -1 lets mktime() settle summer time and keeps an hour's shift from moving the
    // date.
    day.tm_year = 126;
    day.tm_mon = 10;
    day.tm_mday = 2;
    day.tm_hour = 12;
    day.tm_isdst = -1;
    const time_t when = mktime(&day);
    // The first entry is the access time and the second the modification time. Both are fixed
    // because the listing prints a date, which would otherwise be the day the test runs.
    const timespec times[2] = {{when, 0}, {when, 0}};
    for (const char* name :
         {"README.TXT", "long file name.dat", "longfile1.bin", "longfile2.bin"}) {
        ASSERT_EQ(utimensat(AT_FDCWD, (a.root + "/" + name).c_str(), times, 0), 0);
    }
    // At 80 columns the number, name, size and date take 39 columns, which leaves 40 of the usable
    // 79 for the description. "What this area holds, and how to call" is 37 wide and " again"
    // would make it 43, so the rest goes to a line indented by 39.
    Terminal wide = typing({"L", "B"});
    EXPECT_EQ(run_session(a.area, settings(80, CallerCharset::ascii), wide).screen,
              "Welcome to files: files by B Plus.\r\n"
              "Type H for help.\r\n"
              "/> L\r\n"
              "Files in /: 4\r\n"
              "  1 README.TXT            9 2026-11-02 What this area holds, and how to call\r\n"
              "                                       again later in the week\r\n"
              "  2 LONGFI~1.DAT        300 2026-11-02 " +
                  std::string(34, '?') +
                  "\r\n"
                  "  3 LONGFI~1.BIN          1 2026-11-02 First of two and its second line\r\n"
                  "  4 LONGFI~2.BIN          1 2026-11-02\r\n"
                  "1 area below: A lists them.\r\n"
                  "/> B\r\n"
                  "Goodbye.\r\n");
    // The pattern matches the small-letter names, and the rows keep the numbers 3 and 4 they have
    // in the full listing, so a number means the same file whether or not a pattern was given.
    Terminal narrow = typing({"L *.BIN", "B"});
    EXPECT_EQ(run_session(a.area, settings(40, CallerCharset::cp437), narrow).screen,
              "Welcome to files: files by B Plus.\r\n"
              "Type H for help.\r\n"
              "/> L *.BIN\r\n"
              "Files in /: 2\r\n"
              "  3 LONGFI~1.BIN          1 26-11-02\r\n"
              "    First of two and its second line\r\n"
              "  4 LONGFI~2.BIN          1 26-11-02\r\n"
              "1 area below: A lists them.\r\n"
              "/> B\r\n"
              "Goodbye.\r\n");
}

TEST(Screens, PagesStopWithMoreAndQEndsTheListing) {
    test_support::TempDir dir;
    for (int i = 0; i < 30; ++i) write_file(dir.path() + "/F" + std::to_string(i) + ".TXT", "x");
    FileArea area;
    ASSERT_EQ(area.open(dir.path(), ""), "");
    SessionSettings s = settings(80, CallerCharset::ascii);
    s.lines = 10;
    // A space goes on once, Q stops the rest.
    Terminal t;
    t.script = {"L\r", " ", "q", "B\r"};
    // The terminal answers "-- More --" as it answers a prompt: make it end with "> "? It does
    // not; so the More prompt is answered by the script's next entry when it shows.
    struct PagingTerminal : Terminal {
        // Answers "-- More --" itself and passes all else to Terminal. The comparison is with the
        // whole chunk, so it depends on the host sending that prompt as one write with nothing
        // joined to it.
        void receive(host_test::MemoryLine& line, std::string_view bytes) override {
            if (bytes == "-- More --") {
                ++pages;
                // A space asks for the second page and q ends the listing there, so a third "--
                // More --" would show up in pages.
                line.to_host(pages == 1 ? " " : "q");
                screen.append(bytes);
                return;
            }
            Terminal::receive(line, bytes);
        }
        int pages = 0;
    } pt;
    pt.script = {"L\r", "B\r"};
    const auto run = run_session(area, s, pt);
    EXPECT_EQ(pt.pages, 2);
    const auto lines = screen_lines(run.screen);
    size_t files = 0;
    for (const auto& l : lines) files += l.find(".TXT") != std::string::npos ? 1 : 0;
    // With lines at 10, each page has nine lines of text. The first is the header and 8 files, the
    // second 9 files: 8 + 9 = 17 of the 30.
    EXPECT_EQ(files, 17u);  // two pages of nine lines, the header among the first
    EXPECT_EQ(run.end, SessionEnd::bye);
}

// ---- hostile callers ----

TEST(HostileCallers, PathsOutAreNoFiles) {
    Area a;
    for (const char* command : {"D ../../etc/passwd", "D /etc/passwd", "D LINK.TXT", "D FIFO",
                                "D .hidden", "D HALF.BIN.part", "A OUT", "A ../..", "L ../*"}) {
        Terminal t = typing({command, "B"});
        host_test::ModelAgent agent;
        // Terminal counts transfers only when it has an agent. Without one, the zero expected
        // below would hold even if the host had offered a file.
        t.agent = &agent;
        const auto run = run_session(a.area, settings(80, CallerCharset::ascii), t);
        EXPECT_EQ(t.transfers, 0) << command;
        // "secret" is the content of the file that LINK.TXT points to.
        EXPECT_EQ(run.screen.find("secret"), std::string::npos);
        EXPECT_EQ(run.end, SessionEnd::bye) << command;
    }
    // "A .." at the top stays at the top.
    Terminal t = typing({"A ..", "A ..", "L", "B"});
    const auto run = run_session(a.area, settings(80, CallerCharset::ascii), t);
    // Four files is the root's own count, so after two "A .." the caller is still at the top and
    // not in the directory above it.
    EXPECT_NE(run.screen.find("Files in /: 4"), std::string::npos);
}

TEST(HostileCallers, ALongLineIsCutAndControlBytesAreDropped) {
    Area a;
    Terminal t;
    // The second entry gives its length because it holds a NUL, at which a plain string literal
    // would be cut. Its ESC [ A is a cursor key: the whole sequence has to go, since dropping only
    // the ESC would leave "[A" in the line.
    t.script = {std::string(10000, 'L') + "\r",
                std::string("\x01\x02L\x00\x1f\xff\x07\x1b[A\r", 12), "B\r"};
    const auto run = run_session(a.area, settings(80, CallerCharset::ascii), t);
    EXPECT_EQ(run.end, SessionEnd::bye);
    // The echo of the long line stops at 160 bytes, with one bell.
    EXPECT_NE(run.screen.find("/> " + std::string(160, 'L') + "\a\r\n"), std::string::npos);
    EXPECT_EQ(run.screen.find(std::string(161, 'L')), std::string::npos);
    // The cut line is still run as a command once its CR arrives, and the bytes past the limit do
    // not spill over into the next one.
    EXPECT_NE(run.screen.find("Unknown command"), std::string::npos);
    // Only the L came through from the second line: it lists.
    EXPECT_NE(run.screen.find("/> L\r\nFiles in /: 4"), std::string::npos);
    // Of the control bytes only CR, LF, bell and backspace may reach the screen, so an ESC the
    // caller typed must never be echoed back to its terminal.
    for (const char c : run.screen) {
        const auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b >= 0x20 || b == '\r' || b == '\n' || b == '\a' || b == '\b') << int(b);
    }
}

TEST(HostileCallers, EveryByteInEveryCharsetKeepsTheSessionWhole) {
    Area a;
    std::string all;
    // CR and LF are left out as line ends and NUL is sent with the next line, which makes 253
    // bytes in one line, more than the 160 the host keeps.
    for (int b = 1; b < 256; ++b) {
        if (b != '\r' && b != '\n') all += static_cast<char>(b);
    }
    for (const CallerCharset c :
         {CallerCharset::ascii, CallerCharset::cp437, CallerCharset::cp932, CallerCharset::utf8}) {
        Terminal t;
        // The NUL before H has to be dropped and nothing of the line before may linger, or H would
        // not be recognised and "Commands" would not show.
        t.script = {all + "\r", std::string(1, '\0') + "H\r", "B\r"};
        const auto run = run_session(a.area, settings(40, c), t);
        EXPECT_EQ(run.end, SessionEnd::bye);
        EXPECT_NE(run.screen.find("Commands"), std::string::npos);
    }
}

TEST(HostileCallers, ACallerWhoNeverSendsAByteIsGoneAfterTheIdleTime) {
    Area a;
    SessionSettings s = settings(80, CallerCharset::ascii);
    s.idle_s = 300;
    Terminal t;
    // With an empty script the terminal would otherwise hang up at the first prompt, and the
    // session would end before the idle bound could.
    t.hang_up_at_end = false;
    const auto run = run_session(a.area, s, t);
    EXPECT_EQ(run.end, SessionEnd::idle);
    // The time can be compared exactly because it is read from the line's own clock, which moves
    // on without real waiting.
    EXPECT_EQ(run.took_ms, 300000);
    EXPECT_NE(run.screen.find("Nothing typed for 300 seconds. Goodbye."), std::string::npos);
}

TEST(HostileCallers, TheSessionTimeEndsItAfterAWarning) {
    Area a;
    SessionSettings s = settings(80, CallerCharset::ascii);
    // Set far above session_s so that the idle bound cannot fire first and only the session bound
    // can end this run.
    s.idle_s = 100000;
    s.session_s = 600;
    Terminal t;
    t.hang_up_at_end = false;
    t.script = {"L"};  // typed, never ended: the warning shows the line again
    const auto run = run_session(a.area, s, t);
    EXPECT_EQ(run.end, SessionEnd::time_up);
    EXPECT_EQ(run.took_ms, 600000);
    const size_t warning = run.screen.find("*** One minute left in this session. ***\r\n/> L");
    EXPECT_NE(warning, std::string::npos) << run.screen;
    // The search starts at the warning's position, so the closing message has to come after it.
    EXPECT_NE(run.screen.find("The session's time is up. Goodbye.", warning), std::string::npos);
}

// ---- transfers ----

TEST(Transfers, ADownloadArrivesAndTheResultShowsBeforeThePrompt) {
    Area a;
    host_test::ModelAgent agent;
    Terminal t = typing({"A GAMES", "D TETRIS.LZH", "B"});
    t.agent = &agent;
    const auto run = run_session(a.area, settings(80, CallerCharset::ascii), t);
    EXPECT_EQ(agent.downloads_done, 1);
    EXPECT_EQ(agent.received, std::string(5000, 't'));
    // This text is on the screen because the agent counts its download as done before the host
    // writes the result; Terminal then leaves transfer mode and sends what follows to the screen
    // again.
    EXPECT_NE(run.screen.find("TETRIS.LZH: 5000 bytes sent, whole.\r\n/GAMES> "), std::string::npos)
        << run.screen;
    EXPECT_EQ(run.end, SessionEnd::bye);
}

TEST(Transfers, ACallerWhoStopsMidTransferCostsOnlyItsOwnSession) {
    Area a;
    host_test::ModelAgent agent;
    agent.silent_after_packets = 4;  // the '+' reply's ack, TD, TI, one data packet
    SessionSettings s = settings(80, CallerCharset::ascii);
    Terminal t = typing({"A GAMES", "D 1", "L", "B"});
    t.agent = &agent;
    const auto run = run_session(a.area, s, t);
    EXPECT_EQ(agent.downloads_done, 0);
    // Read from raw, not screen: the silent agent never reports an end, so Terminal stays in
    // transfer mode and hands the host's message to the agent until the prompt returns.
    EXPECT_NE(t.raw.find("TETRIS.LZH: not sent whole ("), std::string::npos) << t.raw;
    EXPECT_NE(t.raw.find("your side stopped answering"), std::string::npos);
    // The session goes on: the L after it listed, and BYE ended it.
    EXPECT_NE(t.raw.find("Files in /GAMES: 1"), std::string::npos);
    EXPECT_EQ(run.end, SessionEnd::bye);
    // Bounds the retries: the host's waits for a silent agent must add up to less than five
    // minutes on the line's clock.
    EXPECT_LT(run.took_ms, 5 * 60 * 1000);
}

TEST(Transfers, NoBPlusAnswerLeavesThePromptBackAndEndsTheBatch) {
    Area a;
    SessionSettings s = settings(80, CallerCharset::ascii);
    s.wait_s = 9;
    Terminal t = typing({"D 1 2 3", "B"});  // no agent: the ENQs reach a plain terminal
    const auto run = run_session(a.area, s, t);
    EXPECT_NE(run.screen.find("README.TXT: not sent: no B Plus answered.\r\n"
                              "The other 2 files were not sent.\r\n/> "),
              std::string::npos)
        << run.screen;
    // The ENQ and one every three seconds of the nine, for the one file, and nothing else of
    // the protocol: no failure packet for a terminal to show.
    EXPECT_EQ(std::count(run.screen.begin(), run.screen.end(), '\x05'), 4);
    // 0x10 is DLE, the byte that opens a B Plus packet.
    EXPECT_EQ(run.screen.find('\x10'), std::string::npos);
    EXPECT_EQ(run.end, SessionEnd::bye);
}

TEST(Transfers, ACallerWhoCancelsIsNotAskedForTheRestOfTheBatch) {
    Area a;
    host_test::ModelAgent agent;
    // The leading A is a code and not text: the message the host shows starts at "Transfer", and
    // the code is what makes it say "cancelled on your side".
    agent.fail_with = "ATransfer cancelled";
    Terminal t = typing({"D 1 2", "B"});
    t.agent = &agent;
    const auto run = run_session(a.area, settings(80, CallerCharset::ascii), t);
    EXPECT_EQ(t.transfers, 1);
    // The break after "Transfer" is the wrap at 79: the line is 75 wide there, and " cancelled."
    // would bring it to 86.
    EXPECT_NE(t.raw.find("README.TXT: not sent whole (0 of 9 bytes): cancelled on your side: "
                         "Transfer\r\ncancelled.\r\nThe other file was not sent.\r\n/> "),
              std::string::npos)
        << t.raw;
}

// The upload folder lies beside the served root, so what is stored there does not show in the
// area. The base is constructed first, which is why dir can be used here.
struct Uploads : Area {
    std::string up;
    Uploads() {
        up = dir.path() + "/up";
        std::filesystem::create_directories(up);
    }
    SessionSettings with_uploads() const {
        SessionSettings s = settings(80, CallerCharset::ascii);
        s.uploads = up;
        return s;
    }
};

TEST(Transfers, AnUploadTakesItsNameWhenWholeAndNeverOverwrites) {
    Uploads u;
    write_file(u.up + "/NEW.TXT", "old");
    host_test::ModelAgent agent;
    agent.upload = std::string(3000, 'u');
    Terminal t = typing({"U NEW.TXT", "B"});
    t.agent = &agent;
    const auto run = run_session(u.area, u.with_uploads(), t);
    EXPECT_EQ(agent.uploads_done, 1);
    // NEW.TXT is taken, so the number goes before the extension. The caller is told the new name,
    // and the old file is read back below to show it was left as it was.
    EXPECT_NE(t.raw.find("yours is stored as NEW-1.TXT"), std::string::npos) << t.raw;
    EXPECT_NE(t.raw.find("NEW-1.TXT: 3000 bytes received, whole. It is listed once"),
              std::string::npos);
    std::ifstream old(u.up + "/NEW.TXT");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");
    std::ifstream got(u.up + "/NEW-1.TXT", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), agent.upload);
    // The bytes are collected under a .part name, which must be gone once the upload has its final
    // name.
    EXPECT_FALSE(std::filesystem::exists(u.up + "/NEW-1.TXT.part"));
}

TEST(Transfers, UploadNamesThatAreNoFileNamesAreRefused) {
    Uploads u;
    // These cover a path, an absolute path, a dot file, a backslash, no name and two names.
    // "X.part" is refused because that ending marks unfinished uploads.
    for (const char* command :
         {"U ../x", "U /etc/x", "U .profile", "U a\\b", "U X.part", "U", "U A B"}) {
        host_test::ModelAgent agent;
        agent.upload = "x";
        Terminal t = typing({command, "B"});
        t.agent = &agent;
        const auto run = run_session(u.area, u.with_uploads(), t);
        EXPECT_EQ(t.transfers, 0) << command;
        EXPECT_NE(run.screen.find("U needs one file name"), std::string::npos) << command;
    }
    // The one folder serves all the rows, so this shows that no refused name left even a .part
    // behind.
    EXPECT_TRUE(std::filesystem::is_empty(u.up));
}

TEST(Transfers, AnUploadThatWouldFillTheDiskEndsWithThePartKeptAndGoesOnLater) {
    Uploads u;
    SessionSettings s = u.with_uploads();
    s.max_upload = 2500;  // the disk's room as the bound sees it
    host_test::ModelAgent agent;
    agent.upload = std::string(6000, 'z');
    Terminal t = typing({"U BIG.BIN", "B"});
    t.agent = &agent;
    (void)run_session(u.area, s, t);
    EXPECT_NE(t.raw.find("BIG.BIN: not received whole: it is larger than this host takes."),
              std::string::npos)
        << t.raw;
    // The final name appears only for a whole file, so one stopped at the bound must not have it.
    EXPECT_FALSE(std::filesystem::exists(u.up + "/BIG.BIN"));

    // No room at all under the free-space floor: refused before a byte.
    SessionSettings full = u.with_uploads();
    // More free space than any disk has, yet halved so that adding a file's size to it stays
    // within int64_t.
    full.min_free = INT64_MAX / 2;
    Terminal t2 = typing({"U OTHER.BIN", "B"});
    host_test::ModelAgent agent2;
    agent2.upload = "abc";
    t2.agent = &agent2;
    const auto run2 = run_session(u.area, full, t2);
    EXPECT_NE(run2.screen.find("No room for uploads now."), std::string::npos);
    EXPECT_EQ(t2.transfers, 0);
}

TEST(Transfers, APartialUploadIsResumedAndAnOldOneStartsAgain) {
    Uploads u;
    const std::string whole(4000, 'r');
    // The part is the first 1500 of the same 4000 bytes, so 2500 are left to send. As the bytes
    // are all alike, it is the length of the result that shows none were repeated or skipped at
    // the join.
    write_file(u.up + "/RES.BIN.part", whole.substr(0, 1500));
    host_test::ModelAgent agent;
    agent.upload = whole;
    Terminal t = typing({"U RES.BIN", "B"});
    t.agent = &agent;
    (void)run_session(u.area, u.with_uploads(), t);
    EXPECT_NE(t.raw.find("Going on after the 1500 bytes"), std::string::npos) << t.raw;
    std::ifstream got(u.up + "/RES.BIN", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), whole);

    // A part older than --keep-partial is dropped, not resumed.
    write_file(u.up + "/OLD.BIN.part", "stale");
    // Ten days is older than both the keep time a session has by default and the 7 days given to
    // expire_parts() below.
    const time_t long_ago = std::time(nullptr) - 10 * 86400;
    const timespec times[2] = {{long_ago, 0}, {long_ago, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (u.up + "/OLD.BIN.part").c_str(), times, 0), 0);
    host_test::ModelAgent agent2;
    agent2.upload = "fresh";
    Terminal t2 = typing({"U OLD.BIN", "B"});
    t2.agent = &agent2;
    (void)run_session(u.area, u.with_uploads(), t2);
    EXPECT_EQ(t2.raw.find("Going on after"), std::string::npos);
    std::ifstream fresh(u.up + "/OLD.BIN", std::ios::binary);
    // "stale" and "fresh" are both five bytes, so the size would not tell them apart; only the
    // content shows the old part was dropped.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fresh), {}), "fresh");
    // expire_parts removes only old parts.
    write_file(u.up + "/A.part", "a");
    write_file(u.up + "/B.part", "b");
    ASSERT_EQ(utimensat(AT_FDCWD, (u.up + "/B.part").c_str(), times, 0), 0);
    // The result is the number of parts removed. B.part alone counts: it was given the old time,
    // while A.part has just been written.
    EXPECT_EQ(kovhost::expire_parts(u.up, 7), 1u);
    EXPECT_TRUE(std::filesystem::exists(u.up + "/A.part"));
}

TEST(Transfers, PublishedUploadsAreListedAtOnce) {
    Uploads u;
    const std::string inside = u.root + "/UPLOADS";
    std::filesystem::create_directories(inside);
    for (const bool publish : {false, true}) {
        FileArea area;
        // The area and the session must agree: when uploads are not published, the folder is
        // passed here to be hidden and publish_uploads is false.
        ASSERT_EQ(area.open(u.root, publish ? "" : inside), "");
        SessionSettings s = settings(80, CallerCharset::ascii);
        s.uploads = inside;
        s.publish_uploads = publish;
        host_test::ModelAgent agent;
        agent.upload = "hello";
        // Both rounds store into the same folder, so the names differ; otherwise the second upload
        // would be renamed to avoid the first.
        const std::string name = publish ? "PUB.TXT" : "HID.TXT";
        // The search comes in the same session as the upload, with no reopening of the area, so
        // the listing has to pick up the new file by itself.
        Terminal t = typing({"U " + name, "S " + name.substr(0, 3), "B"});
        t.agent = &agent;
        (void)run_session(area, s, t);
        // Only what follows the echo of the search counts, so nothing printed during the upload
        // can pass for its result.
        const size_t after = t.raw.find("/> S ");
        ASSERT_NE(after, std::string::npos);
        EXPECT_EQ(t.raw.find("In /UPLOADS:", after) != std::string::npos, publish) << t.raw;
    }
}

}  // namespace
