// kov's messages in the user's language: the same runs in Japanese (the C locale, the source's
// texts) and in English (an en_* locale, whether or not this machine has it installed), with
// the catalog found in the build tree. The protocol's bytes are the same in both; which language
// each setting of the locale variables gives follows gettext.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "e2e/bphost_harness.h"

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

// Which language the locale variables give (the harness starts from LC_ALL=C, no LANGUAGE).
TEST(Languages, FollowTheLocaleAsGettextDoes) {
    struct Case {
        std::vector<std::string> env;
        bool english;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{"LANGUAGE=en"}, false},  // gettext ignores LANGUAGE under the C locale
        {{"LC_ALL=POSIX", "LANGUAGE=en"}, false},
        {{"LC_ALL=C.UTF-8"}, false},
        {{"LC_ALL=C.UTF-8", "LANGUAGE=en"}, true},
        {{"LC_ALL=en_US.UTF-8"}, true},
        {{"LC_ALL=en_ZZ.UTF-8"}, true},  // a locale no machine has: its language still counts
        {{"LC_ALL=", "LANG=en_GB.UTF-8"}, true},
        {{"LC_ALL=", "LC_MESSAGES=en_US.UTF-8", "LANG=ja_JP.UTF-8"}, true},
        {{"LC_ALL=", "LC_MESSAGES=ja_JP.UTF-8", "LANG=en_US.UTF-8"}, false},
        {{"LC_ALL=ja_JP.UTF-8"}, false},
        {{"LC_ALL=ja_JP.UTF-8", "LANGUAGE=en"}, true},  // LANGUAGE comes first
        {{"LC_ALL=en_US.UTF-8", "LANGUAGE=ja"}, false},
        {{"LC_ALL=fr_FR.UTF-8"}, false},  // no French catalog: the source's texts
        {{"LC_ALL=en_US.UTF-8", "KOVCHARSET=CP932"}, true},  // English passes any charset as is
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& e : c.env) shown += e + " ";
        SCOPED_TRACE(shown);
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

}  // namespace
