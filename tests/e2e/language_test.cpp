// kov's messages in the user's language: the same runs in Japanese (the C locale, the source's
// texts) and in English (an en_* locale, whether or not this machine has it installed), with
// the catalog found in the build tree. The protocol's bytes are the same in both. Which language
// each setting of the locale variables gives, for kov and for kovterm, and a kovterm screen in
// one language.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "e2e/bphost_harness.h"
#include "e2e/pty_session.h"

namespace {

using e2e::contains;
using e2e::hex;

struct Language {
    const char* name;
    std::vector<std::string> env;
};

const Language JAPANESE{"Japanese", {}};  // the harness's C locale
const Language ENGLISH{"English", {"LC_ALL=en_US.UTF-8"}};

struct Row {
    std::string name;
    std::vector<std::string> host_args;
    std::vector<std::string> kov_args;
    bool file_exists;  // DATA.BIN is there before the run
    int exit_code;
    bool same_bytes;  // the agent's bytes alike to the byte (a paced run's acknowledgements vary)
    std::vector<std::string> japanese;  // on the console (and in the log with -log)
    std::vector<std::string> english;
};

std::vector<Row> rows() {
    return {
        {"help",
         {},
         {"-h"},
         false,
         1,
         true,
         {"使い方: kov [-オプション...] [ファイル名...]",
          "  -v         詳しいメッセージを表示する\n"},
         {"Usage: kov [-options...] [file names...]", "  -v         detailed messages\n"}},
        {"download",
         {"--identify", "--ti", "B", "--download", "src:DATA.BIN"},
         {"-v", "-log"},
         false,
         0,
         true,
         {"－KOV 処理開始－\n", "処理ファイル名: DATA.BIN\n", "*** ファイル情報 ***\n",
          "・ファイルサイズ: 5000 バイト\n", "総サイズ: 5000 バイト\n", "5000 bytes",
          "\n－転送終了－\n", "－KOV 処理終了－\n"},
         {"-- kov starts --\n", "File: DATA.BIN\n", "*** File information ***\n",
          "- Size: 5000 bytes\n", "Total size: 5000 bytes\n", "5000 bytes",
          "\n-- transfer finished --\n", "-- kov ends --\n"}},
        {"collision",
         {"--download", "src:DATA.BIN"},
         {},
         true,
         255,
         true,
         {"DATA.BIN は、既に存在します。\n削除して処理を続行しますか (y/n)  No\n",
          "ファイル名（リターンのみで処理中止）\n"},
         {"DATA.BIN already exists.\nReplace it and go on? (y/n)  No\n",
          "File name (Return alone gives up)\n"}},
        {"host's failure",
         {"--params", e2e::full_offer(1, 1, 4, 1), "--fail-after", "3", "--fail-text",
          "AHost abort", "--download", "src:DATA.BIN"},
         {},
         false,
         255,
         true,
         {"Host abort: 中断要求を受け取りました\n", "処理を中断します\n"},
         {"Host abort: the host stopped the transfer\n", "The transfer is abandoned\n"}},
        {"slow line",
         {"--params", e2e::full_offer(0, 0, 1, 1), "--ti", "B", "--pace", "300", "--download",
          "src:DATA.BIN"},
         {"-x100", "-i1"},
         false,
         254,
         false,
         {" バイト／秒、あと 00:00:", " で終了)", "転送速度が遅いので処理を中断します\n"},
         {" bytes/s, 00:00:", " left)", "The transfer is too slow and is abandoned\n"}},
    };
}

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

struct Outcome {
    e2e::Run run;
    std::string log;
};

Outcome run_in(const Row& row, const Language& language) {
    e2e::TempDir dir;
    dir.write("src", e2e::random_bytes(5000, 11));
    if (row.file_exists) dir.write("DATA.BIN", "old");
    e2e::RunPlan plan;
    plan.host_args = row.host_args;
    plan.kov_args = row.kov_args;
    plan.env = language.env;
    Outcome o{e2e::run(dir, plan), ""};
    if (dir.exists("kovlog.log")) o.log = dir.read("kovlog.log");
    return o;
}

class SameRun : public testing::TestWithParam<Row> {};

TEST_P(SameRun, InJapaneseAndInEnglish) {
    const Row& row = GetParam();
    const Outcome ja = run_in(row, JAPANESE);
    const Outcome en = run_in(row, ENGLISH);
    for (const Outcome* o : {&ja, &en}) {
        EXPECT_EQ(o->run.exit_code, row.exit_code) << o->run.host_report << o->run.console;
    }
    for (const std::string& text : row.japanese) {
        EXPECT_TRUE(contains(ja.run.console, text)) << text << "\n--- console:\n" << ja.run.console;
    }
    for (const std::string& text : row.english) {
        EXPECT_TRUE(contains(en.run.console, text)) << text << "\n--- console:\n" << en.run.console;
    }
    // Nothing of the English run is left in Japanese: it is plain ASCII.
    EXPECT_TRUE(std::all_of(en.run.console.begin(), en.run.console.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
    })) << en.run.console;
    // What the host sees (the identification, acknowledgements, failure texts) never changes
    // with the language.
    if (row.same_bytes) {
        EXPECT_EQ(hex(ja.run.from_agent), hex(en.run.from_agent));
    }
    // The log takes the console's texts, in the same language.
    if (!ja.log.empty() || !en.log.empty()) {
        EXPECT_TRUE(contains(ja.log, "処理ファイル名: DATA.BIN\n")) << ja.log;
        EXPECT_TRUE(contains(en.log, "File: DATA.BIN\n")) << en.log;
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, SameRun, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// The settings of the locale variables a user may have, and the language each gives (the
// harnesses start from LC_ALL=C, no LANGUAGE): Japanese under a Japanese locale and under C and
// POSIX, English under every other named locale, LANGUAGE first but not under C or POSIX.
struct LocaleRow {
    std::vector<std::string> env;
    bool english;
};

const std::vector<LocaleRow>& locale_rows() {
    static const std::vector<LocaleRow> rows = {
        {{}, false},
        {{"LC_ALL=C"}, false},
        {{"LC_ALL=C.UTF-8"}, false},  // a fresh Debian's setting
        {{"LC_ALL=POSIX"}, false},
        {{"LC_ALL=ja_JP.UTF-8"}, false},
        {{"LC_ALL=en_US.UTF-8"}, true},
        {{"LC_ALL=de_DE.UTF-8"}, true},  // no German catalog: English, not Japanese
        {{"LC_ALL=fr_FR.UTF-8"}, true},
        {{"LC_ALL=en_ZZ.UTF-8"}, true},  // a locale no machine has: its language still counts
        {{"LC_ALL=", "LANG=en_GB.UTF-8"}, true},
        {{"LC_ALL=", "LANG=de_DE.UTF-8"}, true},
        {{"LC_ALL=", "LC_MESSAGES=en_US.UTF-8", "LANG=ja_JP.UTF-8"}, true},
        {{"LC_ALL=", "LC_MESSAGES=ja_JP.UTF-8", "LANG=en_US.UTF-8"}, false},
        {{"LANGUAGE=en"}, false},  // gettext ignores LANGUAGE under the C locale
        {{"LC_ALL=POSIX", "LANGUAGE=en"}, false},
        {{"LC_ALL=C.UTF-8", "LANGUAGE=en"}, true},
        {{"LC_ALL=ja_JP.UTF-8", "LANGUAGE=en"}, true},  // LANGUAGE comes first
        {{"LC_ALL=en_US.UTF-8", "LANGUAGE=ja"}, false},
        {{"LC_ALL=de_DE.UTF-8", "LANGUAGE=ja"}, false},
        {{"LC_ALL=de_DE.UTF-8", "LANGUAGE=de:ja"}, false},  // the first of ja and en
        {{"LC_ALL=C.UTF-8", "LANGUAGE=fr"}, true},
        {{"LC_ALL=en_US.UTF-8", "KOVCHARSET=CP932"}, true},  // English passes any charset as is
    };
    return rows;
}

std::string shown(const std::vector<std::string>& env) {
    std::string text;
    for (const std::string& e : env) text += e + " ";
    return text.empty() ? "(nothing set)" : text;
}

TEST(Languages, TheLocaleChoosesKovsLanguage) {
    for (const LocaleRow& c : locale_rows()) {
        SCOPED_TRACE(shown(c.env));
        e2e::TempDir dir;
        e2e::RunPlan plan;
        plan.kov_args = {"-h"};
        plan.env = c.env;
        const e2e::Run r = e2e::run(dir, plan);
        EXPECT_EQ(r.exit_code, 1) << r.host_report;
        const bool english = r.console.rfind("Usage: kov [-options...]", 0) == 0;
        const bool japanese = contains(r.console, "使い方: kov [-オプション...]") ||
                              contains(r.console, "\x8e\x67\x82\xa2\x95\xfb");  // CP932
        EXPECT_EQ(english, c.english) << r.console;
        EXPECT_EQ(japanese, !c.english) << r.console;
    }
}

// A tool's --help under every row of the locale table, in the language kov would choose: its
// help begins with english or holds japanese (or the same in code page 932).
void expect_help_chosen_as_kovs(const char* binary, const char* english_head,
                                const char* japanese_head) {
    for (const LocaleRow& c : locale_rows()) {
        SCOPED_TRACE(shown(c.env));
        e2e::PtySession tool({binary, "--help"}, c.env);
        ASSERT_TRUE(tool.started());
        EXPECT_EQ(tool.wait_exit(10), 0) << tool.screen();
        const bool english = tool.screen().rfind(english_head, 0) == 0;
        const bool japanese = contains(tool.screen(), japanese_head) ||
                              contains(tool.screen(), "\x8e\x67\x82\xa2\x95\xfb");
        EXPECT_EQ(english, c.english) << tool.screen();
        EXPECT_EQ(japanese, !c.english) << tool.screen();
    }
}

// kovterm chooses as kov does, from the same catalog.
TEST(Languages, TheLocaleChoosesKovtermsLanguageAsKovs) {
    expect_help_chosen_as_kovs(KOVTERM_BINARY, "Usage: kovterm [options] LINE",
                               "使い方: kovterm [オプション] 回線");
}

// kovhost likewise: a BBS's caller in Germany has its messages in English.
TEST(Languages, TheLocaleChoosesKovhostsLanguageAsKovs) {
    expect_help_chosen_as_kovs(KOVHOST_BINARY, "Usage: kovhost send [OPTIONS]",
                               "使い方: kovhost send [オプション]");
}

// One kovterm screen, one language: kovterm's own lines and kov's, started on the host's ENQ,
// ended by the line's hang-up.
TEST(Languages, AKovtermScreenIsInOneLanguage) {
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> texts;  // kovterm's and kov's, in the order they come
        bool ascii;                      // nothing but ASCII on the screen
    };
    const std::vector<Case> cases = {
        {{"LC_ALL=C.UTF-8"},
         {"kovterm: 回線 ", "kovterm: ホストの ENQ を受けたので kov を起動します",
          "－KOV 処理開始－", "回線が切れました。", "kovterm: kov 終了: ", "(終了コード 254)",
          "kovterm: 回線が切れました"},
         false},
        {{"LC_ALL=de_DE.UTF-8"},
         {"kovterm: on ", "kovterm: the host's ENQ, kov starts", "-- kov starts --",
          "The line has closed.", "kovterm: kov ended: ", "(exit code 254)",
          "kovterm: the line has closed"},
         true},
        {{"LC_ALL=ja_JP.UTF-8", "LANGUAGE=en"},
         {"kovterm: on ", "kovterm: the host's ENQ, kov starts", "-- kov starts --",
          "kovterm: the line has closed"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.env));
        int host = -1, line = -1;
        char line_name[256] = {};
        ASSERT_EQ(openpty(&host, &line, line_name, nullptr, nullptr), 0);
        termios raw{};
        ASSERT_EQ(tcgetattr(line, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(line, TCSANOW, &raw), 0);
        std::vector<std::string> env = c.env;
        env.push_back(std::string("PATH=") + e2e::directory_of(KOV_BINARY));
        e2e::PtySession term({KOVTERM_BINARY, line_name}, env);
        ASSERT_TRUE(term.started());
        close(line);  // kovterm and kov open it by its name
        ASSERT_TRUE(term.wait_for(c.texts[0])) << term.screen();
        ASSERT_EQ(write(host, "Hello\r\n\x05", 8), 8);
        ASSERT_TRUE(term.wait_for(c.texts[2])) << term.screen();
        close(host);  // the host hangs up
        EXPECT_EQ(term.wait_exit(20), 0) << term.screen();
        size_t at = 0;
        for (const std::string& text : c.texts) {
            const size_t found = term.screen().find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\n--- screen:\n" << term.screen();
            if (found != std::string::npos) at = found + text.size();
        }
        if (c.ascii) {
            EXPECT_TRUE(std::all_of(term.screen().begin(), term.screen().end(), [](char ch) {
                return static_cast<unsigned char>(ch) < 0x80;
            })) << term.screen();
        }
    }
}

}  // namespace
