// kov typed at a shell prompt, as a new user does: its line is the terminal it was typed at (a
// pty that is its controlling terminal and its standard streams). Text typed there is a person,
// not a host: Ctrl-C and the first-byte bound still end the run, the reason is written on a line
// of its own once the terminal is back, and the terminal is as it was. Help and the version
// reach the screen too.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/bphost_harness.h"
#include "e2e/pty_session.h"

namespace {

using e2e::contains;

const std::string ENQ_REPLY_SHOWN =
    "\x10++\x10"
    "0";

struct Row {
    const char* name;
    std::vector<std::string> env;
    std::string typed;  // after the start reply has shown
    int exit_code;
    std::string reason;  // on a line of its own after the start reply
};

TEST(ShellPrompt, TypedTextIsNoHostAndTheReasonReachesThePerson) {
    const Row rows[] = {
        {"q, Enter, Ctrl-C", {}, "q\r\x03", 130, "操作者が中断しました（SIGINT）"},
        {"Esc, Ctrl-D, the space bar, then Ctrl-C",
         {},
         "\x1b\x04 \x03",
         130,
         "操作者が中断しました（SIGINT）"},
        {"q, Enter, and nothing more",
         {"KOVWAIT=2"},
         "q\r",
         4,
         "ホストから応答がないので処理を中断します"},
        {"in English",
         {"LC_ALL=de_DE.UTF-8", "KOVWAIT=2"},
         "q\r\x03",
         130,
         "Cancelled by the operator (SIGINT)"},
        {"in English, nobody answers",
         {"LC_ALL=de_DE.UTF-8", "KOVWAIT=2"},
         "q\r",
         4,
         "No answer from the host. The run is abandoned"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        e2e::TempDir dir;
        e2e::PtySession kov({KOV_BINARY}, r.env, dir.path());
        ASSERT_TRUE(kov.started());
        const termios before = kov.settings();
        ASSERT_TRUE(kov.wait_for(ENQ_REPLY_SHOWN)) << kov.screen();
        kov.type(r.typed);
        EXPECT_EQ(kov.wait_exit(20), r.exit_code) << kov.screen();
        EXPECT_TRUE(contains(kov.screen(), ENQ_REPLY_SHOWN + "\r\n" + r.reason + "\r\n"))
            << kov.screen();
        EXPECT_FALSE(contains(kov.screen(), "Transfer cancelled")) << "no failure packet";
        EXPECT_TRUE(e2e::same_terminal(kov.settings(), before)) << "the terminal as it was";
    }
}

// Once the host has begun (its ENQ), Ctrl-C is the host's byte: kov goes on (here until the
// host's four DLEs end it).
TEST(ShellPrompt, AfterTheHostsEnqCtrlCIsTheHosts) {
    e2e::TempDir dir;
    e2e::PtySession kov({KOV_BINARY}, {"KOVWAIT=2"}, dir.path());
    ASSERT_TRUE(kov.started());
    ASSERT_TRUE(kov.wait_for(ENQ_REPLY_SHOWN)) << kov.screen();
    kov.type("\x05\x03");
    ASSERT_TRUE(kov.wait_for(ENQ_REPLY_SHOWN, 10000, kov.screen().find(ENQ_REPLY_SHOWN) + 1))
        << kov.screen();
    kov.type("\x10\x10\x10\x10");
    EXPECT_EQ(kov.wait_exit(20), 254) << kov.screen();
}

TEST(ShellPrompt, HelpAndTheVersionReachTheScreen) {
    struct Help {
        std::vector<std::string> args;
        int exit_code;
        std::string shown;
    };
    const Help rows[] = {
        {{"-h"}, 1, "使い方: kov [-オプション...]"},
        {{"--help"}, 0, "使い方: kov [-オプション...]"},
        {{"--version"}, 0, "kov " KOV_TEST_VERSION "\r\n"},
        {{"-Z"}, 1, "オプション z は解釈できません"},
    };
    for (const Help& h : rows) {
        SCOPED_TRACE(h.args[0]);
        std::vector<std::string> argv = {KOV_BINARY};
        argv.insert(argv.end(), h.args.begin(), h.args.end());
        e2e::PtySession kov(argv, {});
        ASSERT_TRUE(kov.started());
        EXPECT_EQ(kov.wait_exit(10), h.exit_code) << kov.screen();
        EXPECT_TRUE(contains(kov.screen(), h.shown)) << kov.screen();
        EXPECT_FALSE(contains(kov.screen(), ENQ_REPLY_SHOWN)) << "nothing of the protocol";
    }
}

}  // namespace

namespace {

// Standard output of a command (standard error dropped), and its exit code.
std::string output_of(const std::string& command, int& code) {
    std::string out;
    FILE* p = popen((command + " 2>/dev/null </dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int status = pclose(p);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// kovterm, bphost and kovhost answer --version and --help as a Unix user expects, on standard
// output.
TEST(ShellPrompt, TheToolsTellTheirVersionAndHelp) {
    struct Tool {
        const char* binary;
        const char* name;
        const char* usage;
    };
    const Tool tools[] = {{KOVTERM_BINARY, "kovterm", "使い方: kovterm"},
                          {BPHOST_BINARY, "bphost", "usage: bphost"},
                          {KOVHOST_BINARY, "kovhost", "使い方: kovhost send"}};
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.name);
        int code = -1;
        EXPECT_EQ(output_of(std::string(t.binary) + " --version", code),
                  std::string(t.name) + " " KOV_TEST_VERSION "\n");
        EXPECT_EQ(code, 0);
        EXPECT_EQ(
            output_of(std::string("LC_ALL=C ") + t.binary + " --help", code).rfind(t.usage, 0), 0u);
        EXPECT_EQ(code, 0);
    }
}

}  // namespace
