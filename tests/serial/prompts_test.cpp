#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/sim_machine.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

// The search goes on two bytes after each find, the length of one keep-alive, so none is counted
// twice.
size_t keep_alives_in(const std::string& sent) {
    size_t n = 0;
    for (size_t at = sent.find(KEEP_ALIVE); at != std::string::npos;
         at = sent.find(KEEP_ALIVE, at + 2))
        ++n;
    return n;
}

// An agent with its port open, a keyboard, and the clock at a chosen second.
class PromptFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m.set_keyboard(true);
        m.set_time({1995, 3, 7, 21, 5, 0});
        rig.open();
        // Logging is on from the start, so a test can see whether a prompt has put it back.
        a.shell.output.log_enable(1);
    }
    void TearDown() override { rs_close(a.serial); }

    // The key arrives during the given idle wait; what was sent meanwhile is kept in `sent`.
    void key_at_idle(uint64_t idle, char key) {
        // The count starts again with each call, so `idle` is relative to this wait and not to the
        // machine's running total.
        idles = 0;
        m.on_idle = [this, idle, key] {
            // Sent bytes are taken out at every idle wait, and the caller adds those that come
            // after the last one.
            sent += m.take_sent();
            if (++idles == idle) m.push_keys(std::string(1, key));
        };
    }

    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    std::string sent;
    uint64_t idles = 0;
};

}  // namespace

TEST_F(PromptFixture, KeepAliveEveryEightSecondsWithoutAKey) {
    struct Row {
        uint64_t key_after_idles;  // one second passes at each idle wait
        size_t keep_alives;
    };
    // At each poll the key is looked for before the clock. A key typed in the eighth wait is found
    // at once and nothing is sent; with one wait more, the poll after eight seconds finds none and
    // sends the first keep-alive. The second needs 17 waits and the third 25.
    const Row rows[] = {{0, 0}, {7, 0}, {8, 0}, {9, 1}, {16, 1}, {17, 2}, {20, 2}, {25, 3}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key_after_idles);
        m.set_time({1995, 3, 7, 21, 5, 0});
        sent.clear();
        const uint64_t idles_before = m.idle_count();
        if (r.key_after_idles == 0) {
            m.push_keys("k");
        } else {
            key_at_idle(r.key_after_idles, 'k');
        }
        // The call with 1 returns 0 and leaves the key alone: in the first row 'k' is already
        // typed and still comes from the call with 0.
        EXPECT_EQ(key_wait(a.serial, 1), 0);
        EXPECT_EQ(key_wait(a.serial, 0), 'k');
        m.on_idle = nullptr;
        sent += m.take_sent();
        EXPECT_EQ(keep_alives_in(sent), r.keep_alives);
        EXPECT_EQ(sent.size(), 2 * r.keep_alives);  // nothing but keep-alives
        // Every poll that found no key slept in the machine.
        EXPECT_EQ(m.idle_count() - idles_before, r.key_after_idles);
    }
}

TEST_F(PromptFixture, KeepAliveCountsAcrossTheMinute) {
    struct Row {
        int start_second;
        int first_keep_alive_second;
    };
    // Eight seconds are counted modulo 60: 55 leads to 3, 52 to 0, and 51 just stays within the
    // minute at 59.
    const Row rows[] = {{0, 8}, {55, 3}, {52, 0}, {51, 59}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.start_second);
        m.set_time({1995, 3, 7, 21, 5, r.start_second});
        int at = -1;
        // The second is noted only at the first wait that finds something sent; the key typed then
        // ends the wait.
        m.on_idle = [&] {
            if (at < 0 && !m.take_sent().empty()) at = m.dos_time().seconds;
            if (at >= 0) m.push_keys("k");
        };
        EXPECT_EQ(key_wait(a.serial, 1), 0);
        EXPECT_EQ(key_wait(a.serial, 0), 'k');
        // The hook refers to the local `at`, so it must be gone before this turn of the loop ends.
        m.on_idle = nullptr;
        EXPECT_EQ(at, r.first_keep_alive_second);
    }
}

TEST_F(PromptFixture, AskLineEditsAndEnds) {
    struct Row {
        const char* keys;
        int16_t size;
        const char* stored;
        const char* shown;
    };
    // In the first row the backspace takes b out of the buffer, which leaves "ac", while the
    // screen gets the \b itself. On an empty line a backspace does nothing and is not shown. With
    // size 4, the third character ends the line; with size 1 there is room for the end mark only,
    // so x is neither stored nor shown.
    const Row rows[] = {
        // The line feed after the typing ends the line on the screen.
        {"ab\bc\r", 81, "ac", "ab\bc\n"},
        {"\ba\r", 81, "a", "a\n"},
        {"\r", 81, "", "\n"},
        {"a\nb\r", 81, "a\nb", "a\nb\n"},
        {"abcd", 4, "abc", "abc\n"},  // size - 1 characters end the line without CR
        {"\x82\xA0\b\r", 81, "\x82", "\x82\xA0\b\n"},  // a backspace takes back one byte
        {"x", 1, "", "\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.keys);
        m.clear_console();
        m.push_keys(r.keys);
        char buffer[100];
        // The filling proves that ask_line writes the end mark itself, even for an empty line.
        std::fill(std::begin(buffer), std::end(buffer), '#');
        EXPECT_EQ(ask_line(a.serial, buffer, r.size), 0);
        EXPECT_STREQ(buffer, r.stored);
        EXPECT_EQ(m.console(), r.shown);
        // Rows that end by size leave keys behind, such as the d of "abcd", which the next row
        // would otherwise read.
        while (dos_key(a.serial) > 0) {
        }
    }
}

TEST_F(PromptFixture, AskLineStopsAtEightyCharacters) {
    const std::string keys(85, 'x');
    m.push_keys(keys);
    char buffer[81];
    EXPECT_EQ(ask_line(a.serial, buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), std::string(80, 'x'));
    // 80 characters and the end mark fill the 81 bytes, so five of the 85 keys are left.
    EXPECT_EQ(dos_key(a.serial), 'x');  // the rest was not taken
}

TEST_F(PromptFixture, AskYesNo) {
    struct Row {
        const char* keys;
        int16_t result;
        const char* shown;
    };
    // Keys other than y and n, CR included, are skipped without a trace on the screen, and either
    // case counts. The answer is shown as a word.
    const Row rows[] = {
        {"xY", 1, "Replace? (y/n)  Yes\n"},
        {"y", 1, "Replace? (y/n)  Yes\n"},
        {"qN", 0, "Replace? (y/n)  No\n"},
        {"\rn", 0, "Replace? (y/n)  No\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.keys);
        m.clear_console();
        m.push_keys(r.keys);
        EXPECT_EQ(ask_yes_no(a.serial, "Replace?"), r.result);
        EXPECT_EQ(m.console(), r.shown);
    }
}

TEST_F(PromptFixture, NothingOfAPromptReachesTheLog) {
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    a.shell.options.log_file = log;
    // Without a line end this text waits in pending_line, where a prompt's output could get mixed
    // into it.
    a.shell.output.out_text("held");
    // ask_line takes "name" and the CR; ask_yes_no then skips x and takes y.
    m.push_keys("name\rxy");
    char buffer[20];
    EXPECT_EQ(ask_line(a.serial, buffer, sizeof buffer), 0);
    EXPECT_EQ(ask_yes_no(a.serial, "Delete?\n"), 1);
    EXPECT_STREQ(a.shell.output.pending_line.data(), "held");
    EXPECT_EQ(a.shell.output.log_enabled, 1);
    EXPECT_EQ(std::ftell(log), 0);
    // The pointer is cleared before the file is closed, because TearDown still closes the port
    // with this agent.
    a.shell.options.log_file = nullptr;
    std::fclose(log);
}

TEST_F(PromptFixture, WithoutAKeyboardPromptsDeclineAtOnce) {
    m.set_keyboard(false);
    // The keys are there but must not count: the question is answered with no, and the line comes
    // back empty.
    m.push_keys("y\r");
    EXPECT_EQ(ask_yes_no(a.serial, "Replace?"), 0);
    EXPECT_EQ(m.console(), "Replace? (y/n)  No\n");
    char buffer[20] = "junk";
    // "junk" must be gone afterwards, so a caller never finds old text in its buffer.
    EXPECT_EQ(ask_line(a.serial, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(m.idle_count(), 0u);
    EXPECT_EQ(m.take_sent(), "");
    EXPECT_EQ(a.shell.output.log_enabled, 1);
}

TEST(Prompts, CutLineEnd) {
    struct Row {
        const char* text;
        const char* cut;
    };
    // The cut is at the first CR or LF, whichever comes first, and not only at the end: "na\nme\r"
    // leaves "na".
    const Row rows[] = {
        {"name\r\n", "name"}, {"na\nme\r", "na"}, {"na\rme\n", "na"},
        {"name", "name"},     {"", ""},           {"\nname", ""},
    };
    for (const Row& r : rows) {
        char buffer[16];
        // cut_line_end shortens the text in place, so each literal is copied to a writable buffer
        // first.
        std::snprintf(buffer, sizeof buffer, "%s", r.text);
        cut_line_end(buffer);
        EXPECT_STREQ(buffer, r.cut);
    }
}
