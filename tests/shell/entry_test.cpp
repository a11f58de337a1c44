/*
 * Runs the whole program through kov_run on a simulated machine and checks what comes out: the
 * result and exit code, the bytes sent to the line, the console and error text, and the log file.
 * SimRun does one complete run in its constructor, so a test builds it and then reads its members.
 * The line is closed beforehand, which lets the dialogue end by itself. The test that needs a live
 * line drives kov_run directly and scripts the host through the machine's idle hook. Tests that
 * write logs work in a temporary directory.
 */
#include "shell/entry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim_machine.h"
#include "shell/agent.h"
#include "support/agent_rig.h"
#include "support/temp_dir.h"

namespace {

// Both texts are compared as bytes, so their size() counts encoded bytes and not characters; the
// offsets in the log test depend on that.
const std::string START = "－KOV 処理開始－\n";
const std::string END = "－KOV 処理終了－\n";

// One whole run on the sim machine, whose line is closed: the dialogue ends by itself.
struct SimRun {
    // Performs the run during construction. The argument and environment strings belong to the
    // constructor's parameters and are gone afterwards, so a test must not follow an option that
    // points into argv; Parsed in the options tests keeps its strings for that purpose.
    explicit SimRun(std::vector<std::string> args, std::vector<std::string> env = {},
                    const std::function<void(SimMachine&)>& before = nullptr) {
        m.close_line();
        // An empty function means no extra setup. It runs after the line is closed and before
        // kov_run, so a signal raised here is already pending when the run starts.
        if (before) before(m);
        // The program name has to go in before any pointer is taken: inserting moves the strings,
        // and pointers collected earlier would dangle.
        args.insert(args.begin(), "kov");
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        result = kov_run(a, static_cast<int>(args.size()), argv.data(), envp.data());
        sent = m.take_sent();
    }
    // The rig must stay declared before m and a, because members are initialized in declaration
    // order and both references are bound to parts of it.
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    int16_t result = 0;
    std::string sent;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

constexpr size_t STAMP_SIZE = 21;  // "1995-03-07 21:05:09> "

// Checks the shape only: a 'd' stands for any digit and every other character must match itself,
// so month 99 would pass. The size test comes first because the loop indexes s up to STAMP_SIZE.
bool is_stamp(const std::string& s) {
    const char* shape = "dddd-dd-dd dd:dd:dd> ";
    if (s.size() != STAMP_SIZE) return false;
    for (size_t i = 0; i < STAMP_SIZE; ++i) {
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
    }
    return true;
}

// The size comparison must come first: with a tail longer than s the unsigned subtraction would
// wrap and compare would throw.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(Entry, RefusedOptionsEndBeforeThePortOpens) {
    test_support::TempDir dir;  // the refused run with -log leaves its reason there
    ASSERT_TRUE(dir.enter());
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    // The fourth row puts the bad word in KOV while the command line is good, so a refusal from
    // the environment alone ends the run. Each row needs at least one argument, since args[0]
    // names the trace.
    const Row rows[] = {{{"-h"}, {}},
                        {{"-y"}, {}},
                        {{"-Z"}, {}},
                        {{"-v"}, {"KOV=-9600v"}},
                        {{"-log=x.log", "-e=^J"}, {}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        SimRun run(r.args, r.env);
        EXPECT_EQ(run.result, 1);
        EXPECT_TRUE(run.m.port_writes().empty());
        EXPECT_EQ(run.sent, "");
        EXPECT_EQ(run.m.console(), "");
        EXPECT_NE(run.m.errors(), "");
        EXPECT_EQ(run.a.shell.options.log_file, nullptr);
    }
}

TEST(Entry, StartAndEndMessagesFollowTheOptions) {
    struct Row {
        const char* option;
        bool messages;
        bool bell;
    };
    // Option s keeps the messages but drops the bell, while t drops both. With the bell on, the
    // byte 0x07 stands on the line just before the end message.
    const Row rows[] = {
        {"-n", true, true}, {"-s", true, false}, {"-t", false, false}, {"-v", true, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.option);
        SimRun run({r.option});
        // The closed line makes the result negative, and exit_code must not turn that into 0,
        // which a caller would read as success.
        EXPECT_LT(run.result, 0);  // no transfer happened
        EXPECT_NE(exit_code(run.result), 0);
        const std::string shown = run.m.console();
        EXPECT_EQ(shown.rfind(START, 0) == 0, r.messages) << shown;
        EXPECT_EQ(ends_with(shown, "\x07\n" + END), r.messages && r.bell) << shown;
        EXPECT_EQ(ends_with(shown, "\n" + END), r.messages) << shown;
        EXPECT_EQ(shown.find("\x07") != std::string::npos, r.bell);
    }
}

// The exit codes of a run that cannot begin or is stopped: 3 when the line is refused (before
// anything is sent or shown), 128 + N after signal N, and 1 for a KOVWAIT or KOVWINDOW out of
// its range.
TEST(Entry, RefusedLinesSignalsAndBadSettingsHaveTheirOwnExitCodes) {
    struct Row {
        const char* name;
        std::vector<std::string> env;
        std::function<void(SimMachine&)> before;
        int code;
        bool runs;  // the dialogue ran (the banners are shown)
    };
    // Signal codes are 128 plus the number: SIGINT is 2, so 130; SIGTERM is 15, so 143; SIGHUP is
    // 1, so 129. An empty KOVWAIT is refused, but 0 is a valid wait: that run starts and ends with
    // 254.
    const Row rows[] = {
        {"refused line", {}, [](SimMachine& m) { m.refuse_line(); }, 3, false},
        {"SIGINT", {}, [](SimMachine& m) { m.raise_signal(SIGINT); }, 130, true},
        {"SIGTERM", {}, [](SimMachine& m) { m.raise_signal(SIGTERM); }, 143, true},
        {"SIGHUP", {}, [](SimMachine& m) { m.raise_signal(SIGHUP); }, 129, true},
        {"KOVWAIT=abc", {"KOVWAIT=abc"}, nullptr, 1, false},
        {"KOVWAIT=99999", {"KOVWAIT=99999"}, nullptr, 1, false},
        {"KOVWAIT=", {"KOVWAIT="}, nullptr, 1, false},
        {"KOVWAIT=0", {"KOVWAIT=0"}, nullptr, 254, true},
        {"KOVWINDOW=9", {"KOVWINDOW=9"}, nullptr, 1, false},
        {"KOVWINDOW=two", {"KOVWINDOW=two"}, nullptr, 1, false},
        {"KOVWINDOW=", {"KOVWINDOW="}, nullptr, 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SimRun run({"-v"}, r.env, r.before);
        EXPECT_EQ(exit_code(run.result), r.code);
        EXPECT_EQ(run.m.console().rfind(START, 0) == 0, r.runs) << run.m.console();
        if (!r.runs) {
            EXPECT_EQ(run.sent, "");
        }
        // The complaint quotes the whole environment entry, and the row's name is used as the
        // expected text. The name of a row with code 1 must therefore equal its entry exactly.
        if (r.code == 1) {
            EXPECT_NE(run.m.errors().find(std::string(r.name) + " は解釈できません"),
                      std::string::npos)
                << run.m.errors();
        }
    }
}

// With -log given, a run that ends before the log is opened (an option it cannot read, a KOVWAIT
// that is no number) still leaves its reason in the log: it left nothing, and a user who read the
// log could not learn why nothing happened. (A line that cannot be opened: tests/e2e.)
TEST(Entry, ARunThatEndsBeforeItsLogOpensLeavesItsReasonThere) {
    test_support::TempDir dir;
    ASSERT_TRUE(dir.enter());
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::function<void(SimMachine&)> before;
        int code;
        const char* reason;
    };
    const Row rows[] = {
        {"an option it cannot read", {"-log=a.log", "-Z"}, {}, nullptr, 1, " は解釈できません"},
        {"the log asked for in KOV", {"-Z"}, {"KOV=-log=b.log"}, nullptr, 1, " は解釈できません"},
        {"KOVWAIT", {"-log=c.log"}, {"KOVWAIT=abc"}, nullptr, 1, "KOVWAIT=abc"},
    };
    // Runs parallel to rows: entry i is the file that row i asks for. Separate names keep one
    // row's reason from satisfying the check of another, as logs are appended to.
    const char* logs[] = {"a.log", "b.log", "c.log"};
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        SimRun run(r.args, r.env, r.before);
        EXPECT_EQ(exit_code(run.result), r.code);
        EXPECT_EQ(run.a.shell.options.log_file, nullptr) << "closed again";
        const std::string log = read_file(logs[i]);
        ASSERT_GE(log.size(), STAMP_SIZE) << "the log holds the reason";
        EXPECT_TRUE(is_stamp(log.substr(0, STAMP_SIZE))) << log;
        EXPECT_NE(log.find(r.reason), std::string::npos) << log;
    }
}

// Before the host begins the protocol, why the run ends is kept for the person at kov's own
// terminal (the posix machine writes it there when the console could not reach them).
TEST(Entry, WhyItEndedIsKeptForThePersonUntilTheHostBegins) {
    struct Row {
        const char* name;
        std::string text;  // from the "host" at the first wait
        int sig;           // raised at the third wait
        int code;
        std::string person;
    };
    const Row rows[] = {
        {"nobody answers", "", 0, 4, "ホストから応答がないので処理を中断します\n"},
        {"a person types, then Ctrl-C", "q\r", SIGINT, 130, "操作者が中断しました（SIGINT）\n"},
        {"SIGTERM", "", SIGTERM, 143, "操作者が中断しました（SIGTERM）\n"},
        {"the host began", "\x05", SIGINT, 130, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        test_support::AgentRig rig;
        SimMachine& m = rig.m;
        m.set_keyboard(false);
        // Scripts the host by counting waits. The text arrives at the first, the signal at the
        // third, and the line closes at the hundredth so that a run which fails to stop still
        // ends. SimRun does not fit here because it closes the line before starting.
        m.on_idle = [&] {
            if (m.idle_count() == 1) m.host_send(r.text);
            if (m.idle_count() == 3 && r.sig != 0) m.raise_signal(r.sig);
            if (m.idle_count() == 100) m.close_line();
        };
        std::vector<std::string> args = {"kov"};
        std::vector<std::string> env = {"KOVWAIT=5"};
        std::vector<char*> argv = {args[0].data(), nullptr};
        std::vector<char*> envp = {env[0].data(), nullptr};
        const int16_t result = kov_run(rig.a, 1, argv.data(), envp.data());
        // The hook captures this pass's locals by reference, so it is removed before they go out
        // of scope.
        m.on_idle = nullptr;
        EXPECT_EQ(exit_code(result), r.code);
        EXPECT_EQ(m.person(), r.person);
    }
}

TEST(Entry, KovwaitIsTheFirstByteWait) {
    SimRun run({"-v"}, {"KOVWAIT=17"});
    EXPECT_EQ(run.a.dialogue.settings.first_byte_wait_s, 17);
    SimRun unset({"-v"});
    EXPECT_EQ(unset.a.dialogue.settings.first_byte_wait_s, FIRST_BYTE_WAIT_S);
}

// One setting feeds both the send and the receive window parameter. Here 0 and 8 are accepted, and
// the exit code test shows 9 refused, which fixes the upper edge of the range.
TEST(Entry, KovwindowIsTheOfferedWindow) {
    for (const int n : {0, 2, 8}) {
        SimRun run({"-v"}, {"KOVWINDOW=" + std::to_string(n)});
        EXPECT_EQ(run.a.dialogue.settings.window_offer, n);
        EXPECT_EQ(run.a.dialogue.params.own_params[PARAM_WS], n);
        EXPECT_EQ(run.a.dialogue.params.own_params[PARAM_WR], n);
    }
    SimRun unset({"-v"});
    EXPECT_EQ(unset.a.dialogue.params.own_params[PARAM_WS], WINDOW_OFFER_MAX);
    EXPECT_EQ(unset.a.dialogue.params.own_params[PARAM_WR], WINDOW_OFFER_MAX);
}

TEST(Entry, FirstByteGoesBeforeAnythingAndXonAfterTheDialogue) {
    struct Row {
        std::vector<std::string> args;
        char first;  // 0: not sent
        bool xon;
    };
    // "^j" means control-J, byte 10, and an empty value after "=" means carriage return, byte 13.
    // With -E no first byte is expected, so that row checks only the XONs.
    const Row rows[] = {
        {{"-e=^j", "-q"}, '\n', true},
        {{"-e="}, '\r', false},
        {{"-E", "-q"}, 0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        SimRun run(r.args);
        if (r.first != 0) {
            ASSERT_FALSE(run.sent.empty());
            EXPECT_EQ(run.sent.front(), r.first);
        }
        // The dead line ends the dialogue with a failure, whose drain sends one XON; option q
        // sends one more after the dialogue.
        const size_t last = run.sent.find_last_not_of('\x11');
        // Counts the XONs at the end as everything after the last other byte. If nothing but XONs
        // was sent, find_last_not_of gives npos and the whole length is the count.
        const size_t trailing_xons = run.sent.size() - (last == std::string::npos ? 0 : last + 1);
        EXPECT_EQ(trailing_xons, r.xon ? 2u : 1u) << run.sent;
    }
}

TEST(Entry, TheLogIsAppendedAndKeepsTheBellOut) {
    test_support::TempDir dir;
    ASSERT_TRUE(dir.made());
    const std::string path = dir.file("kov_entry_test.log");
    {
        // The inner scope closes the stream, so the old line is on disk before the run opens the
        // same file.
        std::ofstream old(path, std::ios::binary | std::ios::trunc);
        old << "earlier run\n";
    }
    SimRun run({"-log=" + path});
    EXPECT_EQ(run.a.shell.options.log_file, nullptr);  // closed
    const std::string log = read_file(path);
    // Must be an ASSERT: the substr below would throw if the log were shorter than the old line.
    ASSERT_EQ(log.rfind("earlier run\n", 0), 0u) << log;
    const std::string after = log.substr(std::string("earlier run\n").size());
    // The start message opens a stamped line; the end message is the last line, stamped.
    ASSERT_GT(after.size(), STAMP_SIZE);
    EXPECT_TRUE(is_stamp(after.substr(0, STAMP_SIZE))) << after;
    EXPECT_EQ(after.substr(STAMP_SIZE, START.size()), START) << after;
    ASSERT_TRUE(ends_with(after, END)) << after;
    // Finds where the last line starts. The search begins at the byte just before the end message,
    // which is the final blank of its stamp, and goes back to the newline of the previous line;
    // one past that is the first digit of the stamp.
    const size_t last_line = after.rfind('\n', after.size() - END.size() - 1) + 1;
    EXPECT_TRUE(is_stamp(after.substr(last_line, STAMP_SIZE))) << after;
    EXPECT_EQ(after.substr(last_line + STAMP_SIZE), END) << after;
    EXPECT_EQ(after.find('\x07'), std::string::npos);
    std::remove(path.c_str());
}

// Compares two runs that differ only in the log option. The failed open must change neither the
// result, the console, the errors nor the bytes sent.
TEST(Entry, ALogThatCannotBeOpenedIsSilent) {
    SimRun without({"-v"});
    SimRun with({"-v", "-log=/nonexistent-kov-dir/x.log"});
    EXPECT_EQ(with.result, without.result);
    EXPECT_EQ(with.m.console(), without.m.console());
    EXPECT_EQ(with.m.errors(), without.m.errors());
    EXPECT_EQ(with.sent, without.sent);
}

TEST(Entry, ExitCodes) {
    struct Row {
        int16_t result;
        int code;
    };
    // The code is the low byte of the result: -259 is 0xFEFD, giving 253, and -224 is 0xFF20,
    // giving 32. For -256 and -512 that byte is 0, so 255 stands in and a failure does not look
    // like success.
    const Row rows[] = {{0, 0},     {-1, 255},   {-2, 254},   {-259, 253}, {-260, 252},
                        {-224, 32}, {-256, 255}, {-512, 255}, {1, 1}};
    for (const Row& r : rows) EXPECT_EQ(exit_code(r.result), r.code) << r.result;
}
