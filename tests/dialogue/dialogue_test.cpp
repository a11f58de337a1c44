/*
 * Plays the host against the dialogue and compares the bytes sent to it, the text on the
 * operator's console and the state left behind. Stepper begins a session and then runs the
 * terminal and after-DLE states one step at a time. The whole-dialogue tests first queue host
 * bytes and key presses on a ScriptedHost, many of them held back until given bytes are on the
 * wire, and then call host_dialogue once, so the order of the queue is part of the test.
 * find_frame picks the agent's packets out of the wire from a given position, which also shows
 * whether anything was sent between them.
 */
#include "dialogue/dialogue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "codec/quote.h"
#include "dialogue/host_script.h"
#include "link/link_fixture.h"
#include "shell/agent.h"
#include "support/temp_dir.h"

namespace {

using dialogue_test::DLE;
using dialogue_test::find_frame;
using dialogue_test::Frame;
using dialogue_test::host_frame;
using dialogue_test::ScriptedHost;
using dialogue_test::XON;

// The literal is split because a hex escape takes every hex digit that follows, and "\x100" would
// be one character. The reply is five bytes long, which is where the 5 in the frame positions
// below comes from.
constexpr const char* ENQ_REPLY_BYTES =
    "\x10++\x10"
    "0";

// A session stepped by hand, state by state.
struct Stepper : dialogue_test::Session {
    // The dialogue as host_dialogue starts it (dialogue_begin: link_init and the first reset).
    void begin() { ASSERT_EQ(Session::begin(), 0); }
    // Runs `count` steps of the terminal and after-DLE states; each must give 0.
    void run_steps(int count) {
        // A fatal assertion leaves only this function, so after a failure here the calling test
        // still goes on to its own checks.
        for (int i = 0; i < count; ++i) {
            const int16_t r = a.dialogue.state == DialogueState::terminal
                                  ? terminal_step(a.dialogue)
                                  : after_dle_step(a.dialogue);
            ASSERT_EQ(r, 0) << "step " << i;
            // The choice above knows two states only; without this check a packet state would be
            // handed to after_dle_step in the next round.
            ASSERT_NE(a.dialogue.state, DialogueState::packet) << "step " << i;
        }
    }
};

// Each TEST_F gets a session of its own through Stepper, while the table tests make a new one for
// every row so that no row sees another's state.
class DialogueTest : public ::testing::Test, public Stepper {};

// ---- identification -----------------------------------------------------------------------

TEST_F(DialogueTest, IdentificationCarriesTheSumOfTheBytesSent) {
    begin();
    m.host_send("\x1AI");
    ASSERT_EQ(terminal_step(a.dialogue), 0);
    const std::string sent = host.wire();
    // 18 bytes of identification, four digits and a CR make 23.
    ASSERT_EQ(sent.size(), 23u);
    // The length is given because the 18th byte is a NUL, at which a string built from the bare
    // literal would stop.
    EXPECT_EQ(sent.substr(0, 18), std::string("#XXX,CA,RU7r,PB,+\0", 18));
    int sum = 0;
    for (int i = 0; i < 18; ++i) {
        sum += static_cast<uint8_t>(sent[static_cast<size_t>(i)]);
    }
    char digits[16] = {};
    std::snprintf(digits, sizeof digits, "%04d", sum);
    EXPECT_EQ(sent.substr(18, 4), digits);
    // The fixed number guards the loop above, which would follow along if the identification
    // changed. The NUL adds nothing to 1132, so it is the size and the first comparison that show
    // it was sent.
    EXPECT_EQ(sent.substr(18, 4), "1132");
    EXPECT_EQ(sent[22], '\r');
    EXPECT_EQ(m.console(), "");
    EXPECT_EQ(a.dialogue.state, DialogueState::terminal);
}

// ---- the terminal and after-DLE states ------------------------------------------------------

struct TerminalCase {
    const char* name;
    std::string input;
    // Plain text takes one step for each byte, and SUB takes the byte after it in the same step. A
    // DLE takes one step to leave the terminal state, and the byte after it takes another, so "DLE
    // ;" needs 2.
    int steps;
    // In UTF-8, so the two bytes 0x82 0xA0 of code page 932 are expected as the three bytes of one
    // character.
    std::string console;
    DialogueState state;
};

TEST(DialogueSteps, TerminalStateShowsTextAndDropsPairs) {
    const std::vector<TerminalCase> cases = {
        {"host text", "Hello\r\n", 7, "Hello\r\n", DialogueState::terminal},
        {"code page 932 text", "\x82\xA0", 2, "\xE3\x81\x82", DialogueState::terminal},
        {"SUB x", "\x1Ax", 1, "\x1Ax", DialogueState::terminal},
        {"SUB ENQ is shown, not answered", "\x1A\x05", 1, "\x1A\x05", DialogueState::terminal},
        {"SUB DLE is text", std::string("\x1A\x10", 2), 1, std::string("\x1A\x10", 2),
         DialogueState::terminal},
        {"SUB then silence", "\x1A", 1, "\x1A", DialogueState::terminal},
        {"silence", "", 1, "", DialogueState::terminal},
        {"DLE ;", "\x10;", 2, "", DialogueState::terminal},
        {"stray acknowledgement",
         "\x10"
         "3",
         2, "", DialogueState::terminal},
        {"DLE alone", "\x10", 1, "", DialogueState::after_dle},
        {"DLE DLE", "\x10\x10", 2, "", DialogueState::after_dle},
    };
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stepper s;
        s.begin();
        s.m.host_send(c.input);
        s.run_steps(c.steps);
        EXPECT_EQ(s.m.console(), c.console);
        EXPECT_EQ(s.a.dialogue.state, c.state);
        EXPECT_EQ(s.host.wire(), "") << "nothing goes to the host";
    }
}

TEST_F(DialogueTest, HostLineGoesToTheLogAsOneStampedLine) {
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    a.shell.options.log_file = log;
    a.shell.output.log_enable(1);
    begin();
    m.host_send("Hello\r\n");
    run_steps(7);
    // The log is turned off and its pointer taken back before the file is read and closed, so the
    // session does not keep a closed file.
    a.shell.output.log_enable(0);
    a.shell.options.log_file = nullptr;
    std::rewind(log);
    char text[64] = {};
    const size_t length = std::fread(text, 1, sizeof text - 1, log);
    std::fclose(log);
    const std::string logged(text, length);
    constexpr size_t STAMP_SIZE = 21;  // "1995-03-07 21:05:09> "
    // The size allows one stamp of 21 bytes and the 7 bytes of the line; a stamp for each step, or
    // a second one at the line's end, would make it longer. The date and time differ from run to
    // run and are not compared.
    ASSERT_EQ(logged.size(), STAMP_SIZE + 7) << logged;
    EXPECT_EQ(logged.substr(STAMP_SIZE - 2, 2), "> ");
    EXPECT_EQ(logged.substr(STAMP_SIZE), "Hello\r\n");
}

TEST_F(DialogueTest, DleDleBReachesThePacketState) {
    begin();
    // Split because B is a hex digit and would be drawn into the escape before it.
    m.host_send(
        "\x10\x10"
        "B");
    ASSERT_EQ(terminal_step(a.dialogue), 0);
    ASSERT_EQ(after_dle_step(a.dialogue), 0);
    // The second DLE does not end the wait: the state stays as it is and the next byte is judged
    // as if it followed the first DLE.
    EXPECT_EQ(a.dialogue.state, DialogueState::after_dle);
    ASSERT_EQ(after_dle_step(a.dialogue), 0);
    EXPECT_EQ(a.dialogue.state, DialogueState::packet);
    EXPECT_EQ(m.console(), "");
}

TEST(DialogueSteps, AbortKeyInTheTerminalStateEndsWithMinusTwo) {
    // In the second round the key comes while the byte after SUB is awaited, a read of its own
    // that has to end the same way.
    for (const std::string before : {"", "\x1A"}) {
        SCOPED_TRACE(before.empty() ? "plain" : "after SUB");
        Stepper s;
        s.begin();
        s.m.host_send(before);
        s.host.press_abort();
        EXPECT_EQ(terminal_step(s.a.dialogue), -2);
    }
}

TEST_F(DialogueTest, EachEnqIsAnsweredAndResetsTheExchange) {
    begin();
    // Set once before both rounds and looked at after them, unlike the values that are spoiled
    // anew in each round.
    a.link.sender.send_ahead = 2;
    m.host_send("\x05\x05");
    QuoteTable preset1;
    quote_preset(preset1, 1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // These values all differ from what the reset has to leave, so one that it passed over
        // would show. The second round proves that an ENQ resets again and not only the first
        // time.
        a.link.sender.current_seq = 4;
        a.link.sender.last_acked = 3;
        a.link.check.method = CheckMethod::fcs16;
        a.transfer.in_force.block_units = 8;
        a.link.block_bytes = 256;  // an earlier exchange agreed BS 2
        quote_preset(a.link.quote, 3);
        // The wire keeps everything sent so far; the mark cuts out what this round adds.
        const size_t mark = host.wire().size();
        ASSERT_EQ(terminal_step(a.dialogue), 0);
        EXPECT_EQ(host.wire().substr(mark), ENQ_REPLY_BYTES);
        EXPECT_EQ(a.link.sender.current_seq, 0);
        EXPECT_EQ(a.link.sender.last_acked, 0);
        EXPECT_EQ(a.link.check.method, CheckMethod::checksum);
        EXPECT_EQ(a.transfer.in_force.block_units, 4);
        // A block unit is 128 bytes: 4 units give 512, as 2 gave the 256 set above.
        EXPECT_EQ(a.link.block_bytes, 512) << "the receiver takes what BS 4 sends";
        EXPECT_EQ(a.link.quote.entry, preset1.entry);
    }
    // What the reset leaves alone.
    EXPECT_EQ(a.link.sender.send_ahead, 2);
}

// ---- link_init and the release at the end ------------------------------------------------------

TEST(DialogueSteps, LinkInitTakesTheOptionsAndMakesTheBuffers) {
    struct Case {
        const char* name;
        uint16_t flags;
        uint8_t block_units;
        uint8_t own_resume;
    };
    // The flags of the two rows differ only in bit 0x0010, and with it the expected resume value
    // goes from 0 to 2.
    for (const Case& c : {Case{"default", 0x100C, 16, 0}, Case{"w8 and r", 0x101C, 8, 2}}) {
        SCOPED_TRACE(c.name);
        dialogue_test::Session s;
        Agent& b = s.a;
        b.shell.options.flags = c.flags;
        b.shell.options.block_units = c.block_units;
        // No preset has these eight bytes, so a table or default taken in place of the option
        // could not pass the comparison below.
        b.shell.options.quote_mask = {0x94, 0x01, 0xD4, 0x00, 0x00, 0x00, 0x80, 0x00};
        // The options are changed first and handed down after that, before the dialogue begins.
        // The option tests below keep the same order.
        hand_down_settings(b);
        // Stands for what an earlier transfer left; link_init has to clear it.
        b.transfer.file_info.valid = true;
        ASSERT_EQ(link_init(b.dialogue), 0);
        EXPECT_EQ(b.dialogue.params.own_params[PARAM_BS], c.block_units);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(b.dialogue.params.own_params[PARAM_Q1 + i], b.shell.options.quote_mask[i])
                << i;
        }
        EXPECT_EQ(b.dialogue.params.own_params[PARAM_DR], c.own_resume);
        EXPECT_EQ(b.dialogue.params.own_params[PARAM_UR], c.own_resume);
        EXPECT_EQ(b.transfer.in_force.dr, c.own_resume);
        EXPECT_EQ(b.transfer.in_force.ur, c.own_resume);
        EXPECT_FALSE(b.transfer.file_info.valid);
        ASSERT_NE(b.link.packet.bytes, nullptr);
        // The size is the same for 16 units and for 8: the buffer has room for the largest block
        // here, 16 times 128 bytes, and does not shrink with the option.
        EXPECT_EQ(b.link.packet.size, 2048 + 16);
        ASSERT_NE(b.transfer.echo.bytes, nullptr);
        EXPECT_EQ(b.transfer.echo.write_pos, 0);
        EXPECT_EQ(b.transfer.echo.limit, 2048 - 4);
        EXPECT_EQ(b.link.sender.cached_seq, -1);
        EXPECT_EQ(s.host.wire(), "") << "link_init sends nothing";
    }
}

TEST_F(DialogueTest, EndReleasesEveryBuffer) {
    begin();
    // begin has already made the packet and echo buffers. These three are put in by hand so that
    // all five checked below exist before the end.
    a.transfer.names.local_path.path = std::make_unique<char[]>(8);
    a.transfer.host_name.name = std::make_unique<char[]>(8);
    a.transfer.file_info.name = std::make_unique<uint8_t[]>(8);
    dialogue_end(a.dialogue, 0);
    EXPECT_EQ(a.link.packet.bytes, nullptr);
    EXPECT_EQ(a.transfer.names.local_path.path, nullptr);
    EXPECT_EQ(a.transfer.host_name.name, nullptr);
    EXPECT_EQ(a.transfer.file_info.name, nullptr);
    EXPECT_EQ(a.transfer.echo.bytes, nullptr);
    EXPECT_EQ(host.wire(), "") << "a good end sends nothing and does not drain";
}

// ---- whole dialogues --------------------------------------------------------------------------

TEST(Dialogue, EnqReplyGoesOutAtOnceUnlessOptionE) {
    struct Case {
        const char* name;
        uint16_t flags;
        std::string at_first_wait;
    };
    // The rows differ in flag bit 0x0004, which decides whether the reply goes out before the host
    // has asked for it.
    for (const Case& c : {Case{"default", 0x100C, ENQ_REPLY_BYTES}, Case{"option e", 0x1008, ""}}) {
        SCOPED_TRACE(c.name);
        dialogue_test::Session s;
        Agent& b = s.a;
        ScriptedHost& h = s.host;
        b.shell.options.flags = c.flags;
        hand_down_settings(b);
        std::string first;
        // Queued ahead of the ENQ, this notes what is on the wire at the first wait; placed after
        // it, the note could already contain the answer to the ENQ.
        h.then("", [&] { first = h.wire(); });
        h.send("\x05");
        h.press_abort(ENQ_REPLY_BYTES + std::string());
        const int16_t r = host_dialogue(b.dialogue);
        EXPECT_EQ(r, -2);
        EXPECT_EQ(first, c.at_first_wait);
        const std::string& wire = h.wire();
        // By default the reply is there twice, once unasked and once for the ENQ, so the failure
        // packet begins at byte 10; with option e it begins at byte 5.
        const std::string replies = c.at_first_wait + ENQ_REPLY_BYTES;
        ASSERT_EQ(wire.substr(0, replies.size()), replies);
        const Frame f = find_frame(wire, replies.size(), CheckMethod::checksum);
        ASSERT_TRUE(f.found);
        EXPECT_EQ(f.begin, replies.size());
        EXPECT_EQ(f.digit, '0');
        EXPECT_EQ(f.bytes, "FATransfer cancelled");
        EXPECT_TRUE(f.check_ok);
        // Nothing but one XON follows the failure packet, although the host sent no more.
        EXPECT_EQ(wire.substr(f.end), XON);
    }
}

TEST(Dialogue, FailedReadAfterDleEndsWithMinusTwo) {
    struct Case {
        const char* name;
        std::string host_bytes;
        bool press_abort;
        std::string reason;  // on the console
    };
    const std::vector<Case> cases = {
        {"silence after DLE", "\x10", false, "DLE の後にホストから何も来ません\n"},
        {"abort key after DLE", "\x10", true, ""},
        {"the host's four-DLE abort", "\x10\x10\x10\x10", false,
         "ホストが DLE を 4 個送って中止しました\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogue_test::Session s;
        Agent& b = s.a;
        ScriptedHost& h = s.host;
        h.send(c.host_bytes);
        if (c.press_abort) {
            h.press_abort();
        }
        const int16_t r = host_dialogue(b.dialogue);
        EXPECT_EQ(r, -2);
        // A process can hand back only the low byte of its result, and the low byte of -2 is 254.
        EXPECT_EQ(static_cast<uint8_t>(r), 254) << "the exit code";
        // The operator's own key has no reason listed, and that row makes no demand on the console
        // text.
        if (!c.reason.empty()) {
            EXPECT_NE(s.m.console().find(c.reason), std::string::npos);
        }
        const std::string& wire = h.wire();
        const Frame f = find_frame(wire, 0, CheckMethod::checksum);
        ASSERT_TRUE(f.found);
        // The ENQ reply takes bytes 0 to 4, so a packet at 5 follows it directly.
        EXPECT_EQ(f.begin, 5u) << "nothing between the ENQ reply and the failure";
        EXPECT_EQ(f.bytes, "FATransfer cancelled");
        EXPECT_TRUE(f.check_ok);
        EXPECT_EQ(wire.substr(f.end), XON);
        // The buffers have to be released on this way out too, not only after a good end.
        EXPECT_EQ(b.link.packet.bytes, nullptr);
    }
}

TEST_F(DialogueTest, DrainSendsXonAfterEachBurst) {
    host.send("\x10");
    // Each burst is held back until the agent has answered the one before: the first waits for the
    // failure packet and the second for the first XON, so they cannot run together into one.
    host.send("noise", "Transfer cancelled");
    host.send("more noise", XON);
    const int16_t r = host_dialogue(a.dialogue);
    EXPECT_EQ(r, -2);
    const Frame f = find_frame(host.wire(), 0, CheckMethod::checksum);
    ASSERT_TRUE(f.found);
    EXPECT_EQ(host.wire().substr(f.end), XON + XON);
    // Shows that both bursts were really used; the wire alone does not tell what was left in the
    // script.
    EXPECT_TRUE(host.done());
}

TEST_F(DialogueTest, UnknownPacketGetsNotImplementedAndNoAcknowledgement) {
    host.send(host_frame(1, "Nsome data"));
    host.press_abort("Not implemented");
    const int16_t r = host_dialogue(a.dialogue);
    EXPECT_EQ(r, -2);
    const std::string& wire = host.wire();
    ASSERT_EQ(wire.substr(0, 5), ENQ_REPLY_BYTES);
    const Frame f = find_frame(wire, 5, CheckMethod::checksum);
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.begin, 5u) << "no acknowledgement before the failure";
    // The failure packet carries the number of the packet it refuses and not the next one. Where
    // no packet has come yet, as in the cancelled dialogues above, it is '0'.
    EXPECT_EQ(f.digit, '1');
    EXPECT_EQ(f.bytes, "FNNot implemented");
    EXPECT_TRUE(f.check_ok);
    // The end drains without a second failure packet.
    EXPECT_EQ(wire.substr(f.end), XON);
    EXPECT_EQ(a.link.failure_state, FailureState::sent);
}

// A second packet of an unknown type, once the run's one failure packet has gone: it cannot be
// refused with another, and was left unanswered for the host's time-outs. It is acknowledged.
TEST_F(DialogueTest, AnUnknownPacketAfterTheFailureIsAcknowledged) {
    host.send(host_frame(1, "Nsome data"));
    // Held back until the refusal is on the wire, so that the second packet surely meets a run
    // whose failure packet has gone.
    host.send(host_frame(2, "Nmore"), "Not implemented");
    host.press_abort(DLE + "2");
    const int16_t r = host_dialogue(a.dialogue);
    EXPECT_EQ(r, -2);
    const std::string& wire = host.wire();
    const Frame f = find_frame(wire, 5, CheckMethod::checksum);
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.bytes, "FNNot implemented");
    EXPECT_EQ(wire.substr(f.end, 2), DLE + "2") << "acknowledged, no second failure packet";
    EXPECT_EQ(find_frame(wire, f.end, CheckMethod::checksum).found, false);
}

TEST(Dialogue, HostPacketInPlaceOfTheReplysAcknowledgementIsCarriedOut) {
    // The host's acknowledgement of the '+' reply is lost; its next packet comes while the agent
    // waits for it. That packet shows the reply arrived, and it is taken as if it had come to the
    // terminal state: a TI is acknowledged (and ends the dialogue as a finished transfer), an 'N'
    // is refused once.
    const std::string offer("+\x01\x01\x08\x01\x01\x00\x14\x00\xD4\x00\x00\x00\x00\x00\x00\x00\x01",
                            18);
    // The count of 4 keeps the NUL after TIB. The byte 0x05 is the length of "A.TXT", and it
    // stands apart because A is a hex digit and would join the escape.
    const std::string file_info = std::string("TIB\0", 4) + "100 0 0 0 0 0 " + "\x05" + "A.TXT";
    struct Case {
        const char* name;
        std::string next;  // the host's packet 3, with the agreed CRC-16
        int16_t result;
        std::string answer;  // what the agent sends after its reply
    };
    const std::vector<Case> cases = {
        {"TI", file_info, 0, DLE + "3"},
        {"N", "Nstray", -2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogue_test::Session s;
        s.host.send(host_frame(1, offer));
        // Framed with the agreed quoting, which leaves the TI's NUL raw: the host took the
        // reply and quotes as agreed from then on.
        QuoteTable agreed;
        // These are the eight mask bytes within the offer, beginning at its 0x14. That byte lacks
        // the top bit which 0x94 has, so 0x00 is not quoted.
        quote_table_build(agreed, {0x14, 0x00, 0xD4, 0, 0, 0, 0, 0});
        // DLE B 2 is the start of the agent's reply, so packet 3 comes after the reply and the
        // host's DLE 2 is never sent.
        s.host.send(link_test::frame(3, c.next, CheckMethod::crc16, agreed), DLE + "B2");
        // A refusal does not end the dialogue, so this row needs the key to finish; the TI row
        // ends by itself.
        if (c.result < 0) s.host.press_abort("Not implemented");
        EXPECT_EQ(host_dialogue(s.a.dialogue), c.result);
        const std::string& wire = s.host.wire();
        // The reply is still framed with the checksum. The CRC-16 holds only for the packets after
        // it, which is why the refusal below is looked for with another method.
        const Frame reply = find_frame(wire, 0, CheckMethod::checksum);
        ASSERT_TRUE(reply.found);
        ASSERT_EQ(reply.digit, '2');
        const std::string after = wire.substr(reply.end);
        if (c.result == 0) {
            // The comparison takes in all that follows the reply, so it also shows that a good end
            // adds no XON.
            EXPECT_EQ(after, c.answer) << "no enquiry, no resend";
            continue;
        }
        const Frame refused = find_frame(wire, reply.end, CheckMethod::crc16);
        ASSERT_TRUE(refused.found);
        EXPECT_EQ(refused.begin, reply.end) << "neither an enquiry nor an acknowledgement first";
        EXPECT_EQ(refused.digit, '3');
        EXPECT_EQ(refused.bytes, "FNNot implemented");
        EXPECT_EQ(wire.substr(refused.end), XON) << "refused once";
    }
}

TEST(Dialogue, AfterAFailurePacketTheHostsNextCommandIsCarriedOut) {
    // A TI outside a download is taken and counts as a finished transfer: it ends the dialogue.
    const std::string file_info = std::string("TIB\0", 4) + "100 0 0 0 0 0 " + "\x05" + "A.TXT";
    struct Case {
        const char* name;
        std::string first;  // packet 1
        std::string after;  // what the agent sends for it
    };
    const std::vector<Case> cases = {
        {"our Not implemented", "Nxyz", "Not implemented"},
        {"the host's failure", "FAGave up", DLE + "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogue_test::Session s;
        s.host.send(host_frame(1, c.first));
        // In the first row the DLE 1 acknowledges the agent's failure packet. In the second the
        // agent has sent no packet, and the same two bytes are a stray acknowledgement that must
        // not disturb packet 2.
        s.host.send(DLE + "1" + host_frame(2, file_info), c.after);
        // The key is a way out if the dialogue should go on after the TI; the result would then be
        // -2 and not 0.
        s.host.press_abort(DLE + "2");
        EXPECT_EQ(host_dialogue(s.a.dialogue), 0) << s.m.console();
        const std::string& wire = s.host.wire();
        // Acknowledged; a failure has passed, so the end drains the line.
        EXPECT_EQ(wire.substr(wire.size() - 3), DLE + "2" + XON) << "the TI acknowledged";
        EXPECT_EQ(s.m.console().find("TIB"), std::string::npos) << "not taken for text";
    }
}

TEST_F(DialogueTest, HostFailurePacketIsAcknowledgedAndTheDialogueGoesOn) {
    host.send(host_frame(1, "FAUser abort"));
    host.press_abort(DLE + "1");
    const int16_t r = host_dialogue(a.dialogue);
    EXPECT_EQ(r, -2);
    // The whole wire is compared, so a failure packet in answer to the host's would show.
    EXPECT_EQ(host.wire(), ENQ_REPLY_BYTES + DLE + "1" + XON)
        << "acknowledged with its digit, no failure packet of ours, drained";
    EXPECT_NE(m.console().find("User abort: 中断要求を受け取りました\n"), std::string::npos)
        << m.console();
    EXPECT_EQ(a.link.failure_state, FailureState::received);
}

TEST_F(DialogueTest, TransferPacketGoesToTheTransferCommands) {
    // A letter that no transfer takes: the transfer commands refuse it and fail, and that
    // result ends the dialogue; the dialogue's own refusal is not sent.
    host.send(host_frame(1, "TZ"));
    const int16_t r = host_dialogue(a.dialogue);
    // The transfer commands' own -1 comes through unchanged, where the cancelled dialogues give
    // -2.
    EXPECT_EQ(r, -1);
    const std::string& wire = host.wire();
    EXPECT_EQ(wire.find("Not implemented"), std::string::npos);
    const Frame f = find_frame(wire, 0, CheckMethod::checksum);
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.bytes[0], 'F');
    // The search starts behind the first failure packet, so the dialogue's end may not add
    // "Transfer cancelled" to it.
    EXPECT_FALSE(find_frame(wire, f.end, CheckMethod::checksum).found)
        << "at most one failure packet";
    EXPECT_EQ(wire.substr(f.end), XON);
}

TEST(Dialogue, FinishedTransferEndsTheDialogueUnlessOptionC) {
    // A host TI outside a download counts as a finished transfer.
    const std::string file_info = std::string("TIB\0", 4) + "100 0 0 0 0 0 " +
                                  "\x05"
                                  "A.TXT";
    struct Case {
        const char* name;
        uint16_t flags;
        int16_t result;
        std::string wire_start;
        bool cancelled;
    };
    // The rows differ in flag bit 0x0008: with it set, the first finished transfer ends the
    // dialogue.
    const std::vector<Case> cases = {
        {"default: one transfer", 0x100C, 0, ENQ_REPLY_BYTES + DLE + "1", false},
        {"option c: the next command", 0x1004, -2, ENQ_REPLY_BYTES + DLE + "1" + DLE + "2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogue_test::Session s;
        s.a.shell.options.flags = c.flags;
        hand_down_settings(s.a);
        s.host.send(host_frame(1, file_info));
        // Queued for both rows, but by default the dialogue has ended before it is read; the exact
        // wire comparison below shows that DLE 2 was not sent.
        s.host.send(host_frame(2, file_info), DLE + "1");
        s.host.press_abort(DLE + "2");
        EXPECT_EQ(host_dialogue(s.a.dialogue), c.result);
        const std::string& wire = s.host.wire();
        ASSERT_EQ(wire.substr(0, c.wire_start.size()), c.wire_start);
        if (!c.cancelled) {
            EXPECT_EQ(wire, c.wire_start) << "a good end sends nothing more and does not drain";
            continue;
        }
        const Frame f = find_frame(wire, c.wire_start.size(), CheckMethod::checksum);
        ASSERT_TRUE(f.found);
        EXPECT_EQ(f.begin, c.wire_start.size());
        EXPECT_EQ(f.digit, '2') << "the transfers share one sequence";
        EXPECT_EQ(f.bytes, "FATransfer cancelled");
        EXPECT_EQ(wire.substr(f.end), XON);
    }
}

TEST(Dialogue, FailedPacketGoesBackToTheTerminalState) {
    struct Step {
        std::string bytes;  // empty: the operator presses the abort key
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        // The key abandons only the packet; the second press, in the terminal state, ends.
        {"abort key during the packet", {{DLE + "B1+ab"}, {""}, {"\x03"}, {""}}},
        // Every later byte gives the host's abort again; the terminal state shows none of them.
        {"the host's abort while the packet is awaited",
         {{DLE + "B" + DLE + DLE + DLE + DLE}, {"abc"}, {""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogue_test::Session s;
        // In the first case the packet has no ETX when the key is pressed. The 0x03 that would
        // have closed it arrives late, back in the terminal state, and must not complete anything.
        for (const Step& step : c.steps) {
            if (step.bytes.empty()) {
                s.host.press_abort();
            } else {
                s.host.send(step.bytes);
            }
        }
        EXPECT_EQ(host_dialogue(s.a.dialogue), -2);
        // Without this, a first press that ended the whole dialogue would give the same result and
        // leave the later steps unused.
        EXPECT_TRUE(s.host.done());
        EXPECT_EQ(s.m.console().find("abc"), std::string::npos) << s.m.console();
        const Frame f = find_frame(s.host.wire(), 5, CheckMethod::checksum);
        ASSERT_TRUE(f.found);
        // The broken packet had the number 1 but was never taken, so the count has not moved from
        // 0.
        EXPECT_EQ(f.digit, '0');
        EXPECT_EQ(f.bytes, "FATransfer cancelled");
        EXPECT_EQ(s.host.wire().substr(f.end), XON);
    }
}

// The upload names its file without a directory, so the test needs a working directory of its own.
class DialogueFiles : public test_support::InTempDir {};

TEST_F(DialogueFiles, StrayAcknowledgementsDuringAnUploadNeverReachAClosedFile) {
    // With option a, TU names a file of 700 bytes (two packets of 512 at most): TI 2, data 3
    // and 4. The host acknowledges 2, then 4 before 4 has gone out, 2 again, refuses with NAK
    // and answers the enquiry with 2 twice: 3 is resent from its file, which must still be open.
    {
        std::ofstream up("UP.TXT", std::ios::binary);
        // 700 bytes make one packet of 512 and one of 188.
        up << std::string(700, 'u');
    }
    dialogue_test::Session s;
    s.a.shell.options.append = 1;
    hand_down_settings(s.a);
    s.host.send(host_frame(1, "TUAUP.TXT"));
    // The answers are queued without a condition, so they can come before the packet they speak
    // of; that is how the 4 arrives too early.
    for (const std::string& answer :
         {DLE + "2", DLE + "4", DLE + "2", std::string("\x15"), DLE + "2" + DLE + "2"}) {
        s.host.send(answer);
    }
    s.host.press_abort();
    EXPECT_LT(host_dialogue(s.a.dialogue), 0);
    // No slot may keep a file after the end, not even that of packet 3, which was never
    // acknowledged.
    for (const SendSlot& slot : s.a.link.window) EXPECT_EQ(slot.file, nullptr);
    const std::string& wire = s.host.wire();
    Frame f = find_frame(wire, 0, CheckMethod::checksum);
    std::vector<std::string> data;
    // Each search goes on from the end of the last frame, so a resent packet is listed again and
    // the order on the wire is kept.
    for (; f.found; f = find_frame(wire, f.end, CheckMethod::checksum)) {
        if (!f.bytes.empty() && f.bytes[0] == 'N') data.push_back(std::string(1, f.digit));
    }
    EXPECT_EQ(data, (std::vector<std::string>{"3", "3"})) << "3 resent; 4 never made room";
}

TEST(Dialogue, ClosedLineEndsTheDialogueThroughItsNormalPath) {
    dialogue_test::Session s;
    // The line is closed before the dialogue starts, yet the reply, the failure packet and the XON
    // are still written as they are when the key is pressed.
    s.m.close_line();
    EXPECT_EQ(host_dialogue(s.a.dialogue), -2);
    const Frame f = find_frame(s.host.wire(), 0, CheckMethod::checksum);
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.begin, 5u);
    EXPECT_EQ(f.bytes, "FATransfer cancelled");
    EXPECT_EQ(s.host.wire().substr(f.end), XON);
    EXPECT_EQ(s.a.link.packet.bytes, nullptr);
}

// The agent's '+' reply waits for its acknowledgement: the abort key there, or a line that dies
// there, ends the run as the abort key does in the terminal state (exit code 254), never with
// the low byte of the key's own value (32).
TEST(Dialogue, TheAbortKeyOrADeadLineDuringTheParameterExchangeEndsWithMinusTwo) {
    // 18 is the full length of the offer: its NULs would cut off a string built from the bare
    // literal.
    const std::string offer("+\x01\x01\x08\x01\x01\x00\x14\x00\xD4\x00\x00\x00\x00\x00\x00\x00\x01",
                            18);
    for (const bool dead_line : {false, true}) {
        SCOPED_TRACE(dead_line ? "a dead line" : "the abort key");
        dialogue_test::Session s;
        s.host.send(host_frame(1, offer));
        if (dead_line) {
            // The start of the reply on the wire sets this off, so the line closes while its
            // acknowledgement is awaited and not earlier, in the terminal state.
            s.host.then(DLE + "B2", [&s] { s.m.close_line(); });
        } else {
            s.host.press_abort(DLE + "B2");
        }
        const int16_t result = host_dialogue(s.a.dialogue);
        EXPECT_EQ(result, -2);
        // The low byte is checked as well because it is what the calling process sees: -2 & 0xFF
        // is 254.
        EXPECT_EQ(result & 0xFF, 254);
    }
}

}  // namespace
