/*
 * Checks where the shell's output goes: to the console, the error console and the log file. A
 * fixture test starts with an empty temporary log and logging on, sends text through the output
 * calls, then compares what the simulated machine showed with what was logged. Text for the log
 * gathers in a pending line and reaches the file, stamped from the machine's clock, at a line feed
 * or once it grows to 80 bytes, so the tests look at both the held text and the file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/sim_machine.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

// An agent logging into a temporary file, as the entry leaves it after opening the log.
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        log = std::tmpfile();
        ASSERT_NE(log, nullptr);
        a.shell.options.log_file = log;
        a.shell.output.log_enable(1);
    }
    void TearDown() override {
        // The agent lives on in the rig after this runs, so it must let go of the stream before
        // the stream is closed. This runs even when the assertion in SetUp failed, hence the null
        // test.
        a.shell.options.log_file = nullptr;
        if (log != nullptr) std::fclose(log);
    }

    // Returns the whole log from its first byte, so later expectations repeat the earlier lines.
    // The flush brings out what stdio still buffers; the last seek puts the stream back where the
    // next logged line must go.
    std::string logged() {
        std::fflush(log);
        std::string text;
        std::rewind(log);
        char buffer[512];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, log)) > 0) text.append(buffer, n);
        std::fseek(log, 0, SEEK_END);
        return text;
    }

    // The stamp for the sim clock's present time.
    std::string stamp() {
        const LocalDateTime t = m.local_time();
        char s[64];
        std::snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d> ", t.year, t.month, t.day,
                      t.hours, t.minutes, t.seconds);
        return s;
    }

    std::string held() const { return a.shell.output.pending_line.data(); }

    // Declared before the two references, which bind to its members.
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    std::FILE* log = nullptr;
};

}  // namespace

TEST_F(LogFixture, StampReadsTheDateAndTimeOfTheMachine) {
    m.set_time({1995, 3, 7, 21, 5, 9});
    a.shell.output.out_text("x\n");
    EXPECT_EQ(logged(), "1995-03-07 21:05:09> x\n");
    m.set_time({2026, 12, 20, 3, 4, 5});
    a.shell.output.out_text("y\n");
    EXPECT_EQ(logged(), "1995-03-07 21:05:09> x\n2026-12-20 03:04:05> y\n");
}

TEST_F(LogFixture, PiecesOfALineGetOneStamp) {
    a.shell.output.out_long(1024);
    a.shell.output.out_text(" bytes");
    EXPECT_EQ(logged(), "");
    a.shell.output.out_char('\n');
    EXPECT_EQ(m.console(), "1024 bytes\n");
    EXPECT_EQ(logged(), stamp() + "1024 bytes\n");
    EXPECT_EQ(held(), "");
}

TEST_F(LogFixture, EveryLineOfAPieceGetsItsStampAtItsStart) {
    a.shell.options.message_bits = 2;
    a.shell.output.out_text("abc");
    // The first line feed ends the held "abc"; the rest becomes a line of its own with a second
    // stamp. say_more needs message level 2 to show anything.
    a.shell.output.say_more("\nTimeout 1\n");
    EXPECT_EQ(logged(), stamp() + "abc\n" + stamp() + "Timeout 1\n");

    // The parameter display: "TL=0\nQ1=" then the numbers, in pieces.
    a.shell.output.out_text("TL=0\nQ1=");
    EXPECT_EQ(held(), "Q1=");
    a.shell.output.out_text("20");
    a.shell.output.out_text(", Q2=0\nDR=");
    a.shell.output.out_char('2');
    a.shell.output.out_char('\n');
    EXPECT_EQ(logged(), stamp() + "abc\n" + stamp() + "Timeout 1\n" + stamp() + "TL=0\n" + stamp() +
                            "Q1=20, Q2=0\n" + stamp() + "DR=2\n");
    EXPECT_EQ(held(), "");
}

TEST_F(LogFixture, EightyBytesEndTheLineInTheLogOnly) {
    const std::string seventy(70, 's');
    a.shell.output.out_text(seventy.c_str());
    a.shell.output.out_text("123456789");  // 79 held
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(held().size(), 79u);
    a.shell.output.out_char('x');  // 80: written at once, with a line feed the console never saw
    EXPECT_EQ(logged(), stamp() + seventy + "123456789x\n");
    EXPECT_EQ(held(), "");
    EXPECT_EQ(m.console(), seventy + "123456789x");

    const std::string long_text(100, 'l');  // longer than the held line alone
    // With nothing held, 100 bytes go out as one line under one stamp: the limit does not cut a
    // piece at 80.
    a.shell.output.out_text(long_text.c_str());
    EXPECT_EQ(logged(), stamp() + seventy + "123456789x\n" + stamp() + long_text + "\n");
}

TEST_F(LogFixture, ControlCharactersOtherThanLineFeedAreHeld) {
    a.shell.output.out_text("a\rb\x07");
    EXPECT_EQ(held(), "a\rb\x07");
    a.shell.output.out_text("\n");
    EXPECT_EQ(logged(), stamp() + "a\rb\x07\n");
}

TEST_F(LogFixture, WarningsAreMarkedInTheLogOnly) {
    a.shell.output.out_warning("ファイルが作成できないので、");
    a.shell.output.out_warning("送る");
    // The mark goes before each call's text, not each line's, so two calls on one line leave two
    // marks. This line feed ends the logged line but shows on the console, not among the errors.
    a.shell.output.out_text("\n");
    EXPECT_EQ(m.errors(), "ファイルが作成できないので、送る");
    EXPECT_EQ(m.console(), "\n");
    EXPECT_EQ(logged(), stamp() + "warning: ファイルが作成できないので、warning: 送る\n");
}

TEST_F(LogFixture, ErrCharGoesToTheErrorConsoleAndTheLog) {
    a.shell.output.err_char('z');
    a.shell.output.out_char('\n');
    EXPECT_EQ(m.errors(), "z");
    EXPECT_EQ(logged(), stamp() + "z\n");
}

TEST_F(LogFixture, GatedFormsFollowTheMessageLevel) {
    struct Row {
        int16_t message_bits;
        const char* console;  // what say, say_plain and say_more showed together
        const char* log;      // held for the log
    };
    // Level 1 lets say and say_plain through and level 2 adds say_more; the P of say_plain reaches
    // the console but not the log.
    const Row rows[] = {
        {0, "", ""},    {4, "", ""},  // the echo bit alone is level 0
        {1, "SP", "S"}, {2, "SPM", "SM"}, {3, "SPM", "SM"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message_bits);
        m.clear_console();
        // No row sends a line feed, so the text of the row before would still be held; a zero
        // first byte empties the line.
        a.shell.output.pending_line[0] = '\0';
        a.shell.options.message_bits = r.message_bits;
        a.shell.output.say("S");
        a.shell.output.say_plain("P");
        a.shell.output.say_more("M");
        EXPECT_EQ(m.console(), r.console);
        EXPECT_EQ(held(), r.log);
    }
    EXPECT_EQ(logged(), "");
}

TEST_F(LogFixture, NothingIsHeldWhileTheLogIsOff) {
    a.shell.output.out_text("ab");
    // Turning the log off neither writes nor drops the held "ab". The line feed in "prompt\n"
    // passes it by; the one sent after logging resumes ends it.
    a.shell.output.log_enable(0);
    a.shell.output.out_text("prompt\n");
    a.shell.output.out_char(0x07);
    EXPECT_EQ(held(), "ab");
    a.shell.output.log_enable(1);
    a.shell.output.out_char('\n');
    EXPECT_EQ(logged(), stamp() + "ab\n");
    EXPECT_EQ(m.console(), "abprompt\n\x07\n");
}

TEST_F(LogFixture, PlainTextStaysOutOfTheLog) {
    a.shell.output.out_plain("progress\r");
    a.shell.output.out_text("\n");
    // The line feed that ended the progress line on the console makes no empty log line.
    EXPECT_EQ(logged(), "");
    // The first line feed again finds nothing held and logs nothing; the second ends "end".
    a.shell.output.out_text("\nend\n");
    EXPECT_EQ(logged(), stamp() + "end\n");
    EXPECT_EQ(m.console(), "progress\r\n\nend\n");
}

TEST_F(LogFixture, Numbers) {
    struct Row {
        int32_t n;
        const char* shown;
    };
    const Row longs[] = {{-1, "-1"},
                         {0, "0"},
                         {INT32_MAX, "2147483647"},
                         {INT32_MIN, "-2147483648"},
                         {1024, "1024"}};
    for (const Row& r : longs) {
        m.clear_console();
        a.shell.output.out_long(r.n);
        EXPECT_EQ(m.console(), r.shown);
    }
    m.clear_console();
    a.shell.output.out_int(-32768);
    a.shell.output.out_char(' ');
    a.shell.output.out_int(32767);
    EXPECT_EQ(m.console(), "-32768 32767");
}

TEST_F(LogFixture, HostTextIsConvertedAndHoldsALeadByte) {
    a.shell.output.out_host_char(0x82);  // the lead byte of あ in code page 932
    EXPECT_EQ(m.console(), "");
    // Completes the pair 0x82 0xA0, so the character now comes out, in UTF-8 on this console.
    a.shell.output.out_host_char(0xA0);
    a.shell.output.out_host_text("ok\n");
    EXPECT_EQ(m.console(), "あok\n");
    EXPECT_EQ(logged(), stamp() + "あok\n");
}

TEST_F(LogFixture, TheLogGetsTheConsolesBytesAndCountsThem) {
    a.shell.machine.text_edge().set_console_charset("CP932");
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "あ";  // 90 bytes here, 60 on the console
    a.shell.output.out_text(thirty.c_str());
    const std::string shown = m.console();
    // 30 characters of 2 bytes make 60, under the limit of 80; counted before conversion, the 90
    // bytes would have ended the line early.
    EXPECT_EQ(shown.size(), 60u);
    EXPECT_EQ(shown.substr(0, 2), "\x82\xA0");
    EXPECT_EQ(held(), shown);  // 60 bytes are held, not written
    a.shell.output.out_char('\n');
    EXPECT_EQ(logged(), stamp() + shown + "\n");
}

// Text already in the console's charset (a local path on a code page 932 console) passes
// unconverted, and each form logs as its counterpart does.
TEST_F(LogFixture, LocalTextIsNotConverted) {
    a.shell.machine.text_edge().set_console_charset("CP932");
    const char* path = "dl/\x83\x5c.TXT";  // ソ in code page 932: no UTF-8
    a.shell.options.message_bits = 1;
    a.shell.output.out_local_text(path);
    a.shell.output.out_plain_local(path);
    a.shell.output.say_local(path);
    a.shell.output.out_warning_local(path);
    a.shell.output.out_char('\n');
    const std::string p = path;
    // The text, plain and say forms give the console its three copies, and the warning goes to the
    // errors. The log has the text and say copies and the marked warning, but not the plain one.
    EXPECT_EQ(m.console(), p + p + p + "\n");
    EXPECT_EQ(m.errors(), p);
    EXPECT_EQ(logged(), stamp() + p + p + "warning: " + p + "\n");
    m.clear_console();
    a.shell.options.message_bits = 0;
    a.shell.output.say_local(path);
    EXPECT_EQ(m.console(), "");
    EXPECT_EQ(held(), "");
}

TEST(Output, WithoutALogTheConsoleIsUnchanged) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    // No log file is set here, so even with logging switched on nothing gathers in the pending
    // line.
    a.shell.output.log_enable(1);
    a.shell.output.out_text("a");
    a.shell.output.out_warning("w");
    a.shell.output.out_char('\n');
    EXPECT_EQ(m.console(), "a\n");
    EXPECT_EQ(m.errors(), "w");
    EXPECT_STREQ(a.shell.output.pending_line.data(), "");
}
