// A run that nobody may be able to end: the terminal state's wait is bounded (KOVWAIT) when no
// key can end it, counted from the start, the last packet or the last transfer; the host's text
// and ENQs do not count. Text alone is no host: until the protocol begins (an ENQ, a DLE, SUB 'I')
// the run ends as one nobody answered. A signal before that ends the run without telling a host
// that is not there. The sim's clock moves one second at every wait.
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
const std::string NO_PACKET_TEXT = "秒の間パケットが届かないので処理を中断します（KOVWAIT）\n";
constexpr uint64_t LINE_CLOSES_AT = 100;  // waits: long after every bound below

struct Start {
    int16_t result = 0;
    uint64_t waits = 0;
    uint64_t ended_at = 0;  // the first wait after the run was given up (its drain's)
    std::string console;
    std::string wire;
};

// What the host sends at the wait n: nothing when empty.
using HostBytes = std::function<std::string(uint64_t n)>;

// The host sends `text` at the wait `text_at` (0: never), or what `host` gives at each wait (the
// clock moving on all the same), and closes the line at LINE_CLOSES_AT; `sig` is raised at the
// wait `sig_at`.
Start run(bool keyboard, int16_t wait_s, const std::string& text = "", uint64_t text_at = 0,
          int sig = 0, uint64_t sig_at = 0, const HostBytes& host = {}, bool one_transfer = true,
          uint64_t closes_at = LINE_CLOSES_AT) {
    test_support::AgentRig rig;
    rig.m.set_keyboard(keyboard);
    rig.open();
    rig.a.dialogue.settings.first_byte_wait_s = wait_s;
    rig.a.dialogue.settings.one_transfer = one_transfer;
    SimMachine& m = rig.m;
    Start r;
    m.on_idle = [&] {
        const uint64_t n = m.idle_count();
        if (r.ended_at == 0 && m.console().find("処理を中断します") != std::string::npos)
            r.ended_at = n;
        if (n == text_at) m.host_send(text);
        if (n == sig_at) m.raise_signal(sig);
        if (n == closes_at) m.close_line();
        const std::string bytes = host ? host(n) : "";
        if (!bytes.empty()) {
            m.host_send(bytes);
            m.advance_seconds(1);
        }
    };
    r.result = host_dialogue(rig.a.dialogue);
    r.waits = m.idle_count();
    r.console = m.console();
    r.wire = m.take_sent();
    m.on_idle = nullptr;
    return r;
}

// How a run without a packet from the host ends: not at all (the dead line ends it), as one that
// nobody answered, or as one whose host began the protocol and then sent no packet.
enum class Bound { none, no_host, no_packet };

TEST(FirstByteWait, BoundedOnlyWhenNoKeyCanEndItTextAloneIsNoHost) {
    struct Row {
        const char* name;
        bool keyboard;
        int16_t wait_s;
        std::string text;
        Bound bound;
    };
    const Row rows[] = {
        {"no keyboard, a silent host", false, 3, "", Bound::no_host},
        {"a bound longer than one time-out", false, 40, "", Bound::no_host},
        {"0 waits for ever", false, 0, "", Bound::none},
        {"a keyboard can end the wait", true, 3, "", Bound::none},
        // kov typed at a shell prompt, then q and Enter: a person, not a host.
        {"text alone", false, 3, "q\r", Bound::no_host},
        {"a banner without the protocol", false, 3, "Host ready\r\n", Bound::no_host},
        {"SUB and text", false, 3,
         "\x1a"
         "x",
         Bound::no_host},
        {"SUB and an ENQ: text", false, 3, "\x1a\x05", Bound::no_host},
        {"the host's ENQ", false, 3, "\x05", Bound::no_packet},
        {"text, then the host's ENQ", false, 3, "Host ready\x05", Bound::no_packet},
        {"SUB I", false, 3, "\x1aI", Bound::no_packet},
        {"the host's ENQ with a keyboard", true, 3, "\x05", Bound::none},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Start got = run(r.keyboard, r.wait_s, r.text, 1);
        if (r.bound == Bound::no_packet) {
            // The host began: it is told, and the line drained.
            EXPECT_EQ(got.result, DIALOGUE_NO_HOST);
            EXPECT_LE(got.ended_at, static_cast<uint64_t>(r.wait_s) + 2);
            EXPECT_NE(got.console.find(NO_PACKET_TEXT), std::string::npos) << got.console;
            EXPECT_EQ(got.console.find(NO_HOST_TEXT), std::string::npos) << got.console;
            EXPECT_NE(got.wire.find("FATransfer cancelled"), std::string::npos);
        } else if (r.bound == Bound::no_host) {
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

// Once the host has begun the bound still holds: a host that sends text, or ENQ after ENQ (kov
// answering each), but never a packet, ended nothing before. A packet starts the count again.
// The host is told with a failure packet, and the line drained.
TEST(FirstByteWait, AHostThatSendsNoPacketEndsTheRunToo) {
    constexpr int16_t BOUND_S = 20;
    const std::string ti = dialogue_test::host_frame(1, std::string("TIB\0") + "5 0 0 0 0 0 ");
    struct Row {
        const char* name;
        HostBytes host;
        uint64_t ends_after;  // waits
    };
    const Row rows[] = {
        {"an ENQ, then text",
         [](uint64_t n) { return n == 2 ? std::string("\x05Host ready\r\n") : ""; }, BOUND_S},
        {"an ENQ at every wait", [](uint64_t) { return std::string("\x05"); }, BOUND_S},
        {"a packet at the tenth wait",
         [&ti](uint64_t n) { return n == 10      ? ti
                                    : n % 3 == 0 ? "\x05"
                                                 : ""; }, 10 + BOUND_S},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Start got = run(false, BOUND_S, "", 0, 0, 0, r.host, false);
        EXPECT_EQ(got.result, DIALOGUE_NO_HOST);
        EXPECT_LE(got.ended_at, r.ends_after + 2);
        EXPECT_GE(got.ended_at, r.ends_after - 2);
        EXPECT_NE(got.console.find("ホストから 20 " + NO_PACKET_TEXT), std::string::npos)
            << got.console;
        EXPECT_EQ(got.console.find(NO_HOST_TEXT), std::string::npos) << got.console;
        size_t at = 0;
        dialogue_test::Frame f;
        do {
            f = find_frame(got.wire, at, CheckMethod::checksum);
            at = f.end;
        } while (f.found && f.bytes != "FATransfer cancelled");
        EXPECT_TRUE(f.found) << "the host is told";
    }
}

// The receiver gives up on a packet outside a transfer (16 NAKs, 16 s apart, and the host silent):
// the terminal state then ended nothing, no failure packet went, and the run waited for ever.
// KOVWAIT has long passed by then: the run ends at once.
TEST(FirstByteWait, TheTerminalStateAfterTheReceiverGaveUpEndsAtOnce) {
    std::string bad = dialogue_test::host_frame(1, std::string("+\x01\x01\x04\x01\x01", 6));
    bad.back() = static_cast<char>(bad.back() ^ 0x01);  // its check fails
    const Start got = run(false, 60, bad, 1, 0, 0, {}, true, 1000);
    EXPECT_EQ(got.result, DIALOGUE_NO_HOST);
    EXPECT_NE(got.console.find("再送を 16 回求めても正しいパケットが届きません"), std::string::npos)
        << got.console;
    EXPECT_NE(got.console.find("ホストから 60 " + NO_PACKET_TEXT), std::string::npos)
        << got.console;
    EXPECT_LT(got.ended_at, 17u * 16u + 4u) << "right after the receiver gave up";
    EXPECT_NE(got.wire.find("FATransfer cancelled"), std::string::npos);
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
        const dialogue_test::Frame f = find_frame(began.wire, 0, CheckMethod::checksum);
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
