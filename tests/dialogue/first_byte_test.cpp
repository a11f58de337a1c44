// The start of a run that nobody may be able to end: the wait for the host's first byte is
// bounded when no key can end it, and a signal before that byte ends the run without telling a
// host that is not there. The sim's clock moves one second at every wait.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>

#include "dialogue/dialogue.h"
#include "dialogue/host_script.h"
#include "support/agent_rig.h"

namespace {

using dialogue_test::find_frame;
using dialogue_test::XON;

const std::string ENQ_REPLY_BYTES = ENQ_REPLY;
const std::string NO_HOST_TEXT = "ホストから応答がないので処理を中断します\n";
constexpr uint64_t LINE_CLOSES_AT = 100;  // waits: long after every bound below

struct Start {
    int16_t result = 0;
    uint64_t waits = 0;
    std::string console;
    std::string wire;
};

// The host sends `text` at the wait `text_at` (0: never) and closes the line at LINE_CLOSES_AT;
// `sig` is raised at the wait `sig_at`.
Start run(bool keyboard, int16_t wait_s, const std::string& text = "", uint64_t text_at = 0,
          int sig = 0, uint64_t sig_at = 0) {
    test_support::AgentRig rig;
    rig.m.set_keyboard(keyboard);
    rig.open();
    rig.a.dialogue.settings.first_byte_wait_s = wait_s;
    SimMachine& m = rig.m;
    m.on_idle = [&] {
        const uint64_t n = m.idle_count();
        if (n == text_at) m.host_send(text);
        if (n == sig_at) m.raise_signal(sig);
        if (n == LINE_CLOSES_AT) m.close_line();
    };
    Start r;
    r.result = host_dialogue(rig.a.dialogue);
    r.waits = m.idle_count();
    r.console = m.console();
    r.wire = m.take_sent();
    m.on_idle = nullptr;
    return r;
}

TEST(FirstByteWait, BoundedOnlyWhenNoKeyCanEndItAndTheProtocolHasNotBegun) {
    struct Row {
        const char* name;
        bool keyboard;
        int16_t wait_s;
        std::string text;
        bool bounded;
    };
    const Row rows[] = {
        {"no keyboard, a silent host", false, 3, "", true},
        {"a bound longer than one time-out", false, 40, "", true},
        {"0 waits for ever", false, 0, "", false},
        {"a keyboard can end the wait", true, 3, "", false},
        // kov typed at a shell prompt, then q and Enter: a person, not a host.
        {"text alone", false, 3, "q\r", true},
        {"a banner without the protocol", false, 3, "Host ready\r\n", true},
        {"SUB and text", false, 3,
         "\x1a"
         "x",
         true},
        {"SUB and an ENQ: text", false, 3, "\x1a\x05", true},
        {"the host's ENQ", false, 3, "\x05", false},
        {"text, then the host's ENQ", false, 3, "Host ready\x05", false},
        {"SUB I", false, 3, "\x1aI", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Start got = run(r.keyboard, r.wait_s, r.text, 1);
        if (r.bounded) {
            EXPECT_EQ(got.result, DIALOGUE_NO_HOST);
            EXPECT_EQ(got.result & 0xFF, 4) << "its exit code";
            EXPECT_LE(got.waits, static_cast<uint64_t>(r.wait_s) + 1);
            EXPECT_GE(got.waits, static_cast<uint64_t>(r.wait_s) - 1);
            EXPECT_NE(got.console.find(NO_HOST_TEXT), std::string::npos) << got.console;
            EXPECT_EQ(got.wire, ENQ_REPLY_BYTES) << "no failure packet for nobody, no drain";
        } else {
            EXPECT_EQ(got.result, -2) << "the dead line ends it";
            EXPECT_GE(got.waits, LINE_CLOSES_AT);
            EXPECT_EQ(got.console.find(NO_HOST_TEXT), std::string::npos) << got.console;
        }
    }
}

// Text that keeps coming (a person typing at kov's own terminal) does not hold the bound off:
// it counts from the wait's start.
TEST(FirstByteWait, TextThatKeepsComingDoesNotHoldTheBound) {
    test_support::AgentRig rig;
    rig.m.set_keyboard(false);
    rig.open();
    rig.a.dialogue.settings.first_byte_wait_s = 5;
    SimMachine& m = rig.m;
    // A key every other wait: the sim's clock stands still at a wait that brings a byte.
    m.on_idle = [&] {
        if (m.idle_count() % 2 == 0) m.host_send("x");
        if (m.idle_count() == LINE_CLOSES_AT) m.close_line();
    };
    EXPECT_EQ(host_dialogue(rig.a.dialogue), DIALOGUE_NO_HOST);
    EXPECT_LE(m.idle_count(), 12u);
    m.on_idle = nullptr;
}

// A signal is the abort key at the next wait; the host is told only when it has begun the
// protocol. Text alone is no host: a person typing at kov's own terminal.
TEST(FirstByteWait, ASignalEndsTheRunAndTellsOnlyAHostThatBegan) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const Start silent = run(false, 0, "", 0, sig, 2);
        EXPECT_EQ(silent.result, -2);
        EXPECT_LT(silent.waits, 5u);
        EXPECT_EQ(silent.wire, ENQ_REPLY_BYTES);

        const Start typed = run(false, 0, "q\r", 1, sig, 2);
        EXPECT_EQ(typed.result, -2);
        EXPECT_LT(typed.waits, 5u);
        EXPECT_EQ(typed.wire, ENQ_REPLY_BYTES);

        const std::string cancel =
            std::string("操作者が中断しました（SIG") + sigabbrev_np(sig) + "）\n";
        EXPECT_NE(silent.console.find(cancel), std::string::npos) << silent.console;

        const Start began = run(false, 0, "Host ready\x05", 1, sig, 2);
        EXPECT_EQ(began.result, -2);
        EXPECT_NE(began.console.find(cancel), std::string::npos) << began.console;
        EXPECT_LT(began.waits, 8u) << "a short drain";
        const dialogue_test::Frame f = find_frame(began.wire, 0, 0);
        ASSERT_TRUE(f.found) << began.wire;
        EXPECT_EQ(f.bytes, "FATransfer cancelled");
        EXPECT_EQ(began.wire.substr(f.end), XON);

        // Right after a DLE: the operator cancelled, not a host that sent nothing after it.
        const Start after_dle = run(false, 0, "\x05\x10", 1, sig, 2);
        EXPECT_EQ(after_dle.result, -2);
        EXPECT_NE(after_dle.console.find(cancel), std::string::npos) << after_dle.console;
        EXPECT_EQ(after_dle.console.find("DLE の後"), std::string::npos) << after_dle.console;
    }
}

}  // namespace
