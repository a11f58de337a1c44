/*
 * Checks how the agent sends packets to the host: framing and quoting, the window of ten numbered
 * slots, resends, and failure packets. A test sets the sender's counters and slots by hand, calls
 * the sending code, then compares the bytes that reached the simulated line with frames built
 * separately. Where the sender has to wait, the test's host callback looks at the fresh output and
 * puts the host's answers on the line. last_acked and current_seq are digits modulo 10 that bound
 * the outstanding packets, so both have to be set together with the slots between them.
 */
#include "link/sender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link/failure.h"
#include "link/link_fixture.h"
#include "link/receiver.h"

using namespace link_test;

namespace {

// Sets slots up by hand, so a test can start from a window state without sending its way there.
class Sender : public LinkTest {
protected:
    // Only state and kind change. File, length and kept bytes stay as they were, which is why a
    // text slot made this way in a fresh window has nothing to send again.
    void pend(int seq, SlotKind kind = SlotKind::text) {
        a.link.window[seq].state = SlotState::pending;
        a.link.window[seq].kind = kind;
    }
    // A send-ahead of 8 from last_acked 3: the nine texts T4 to T2 go out; their frames.
    std::string send_nine() {
        // A send-ahead of n lets n + 1 packets be outstanding, so 8 allows nine. With ten digits,
        // nine is also the largest count that the distance from last_acked to current_seq can
        // express.
        a.link.sender.send_ahead = 8;
        a.link.sender.current_seq = 3;
        a.link.sender.last_acked = 3;
        std::string nine;
        for (int i = 0; i < 9; ++i) {
            // Numbers wrap after 9: i = 5 gives 9, i = 6 gives 0 and i = 8 gives 2.
            const int seq = (4 + i) % 10;
            const std::string text = "T" + std::to_string(seq);
            // EXPECT rather than ASSERT, because a fatal assertion returns without a value and
            // cannot stand in a function that returns a string.
            EXPECT_EQ(send_text(a.link, text.c_str()), 0);
            nine += frame(seq, text);
        }
        return nine;
    }
};

// --- the frame ---------------------------------------------------------------------------------

struct MethodCase {
    CheckMethod method;
    std::string check_bytes;  // as on the wire, 0x1E included
};

// Sends the same packet under the four methods and compares whole frames: DLE, 'B', the digit, the
// packet, 0x03, then the check bytes. For the checksum, 0x31, 'T', 'C' and 0x03 are added with a
// one-bit rotation before each addition: 0x31, 0xB6, 0xB0, 0x64.
TEST_F(Sender, TcPacketGoesOutWithTheCheckBytesOfEachMethod) {
    const MethodCase cases[] = {
        {CheckMethod::checksum, "\x64"},
        {CheckMethod::crc16, "\x34\x6F"},
        {CheckMethod::fcs16, std::string("\x80\x12\x1E", 3)},
        {CheckMethod::crc32, std::string("\xC8\x8B\x3B\x40\x1E", 5)},
    };
    for (const MethodCase& c : cases) {
        a.link.check.method = c.method;
        // Both counters go back to 0 so that the packet is number 1 in each round. The check
        // covers the digit, so another number would change the expected check bytes.
        a.link.sender.current_seq = 0;
        a.link.sender.last_acked = 0;
        ASSERT_EQ(send_text(a.link, "TC"), 0) << "method " << c.method;
        // The literal is split after \x10 because a hex escape takes in as many hex digits as
        // follow, and B and 1 are hex digits too.
        const std::string expected = std::string(
                                         "\x10"
                                         "B1TC\x03",
                                         6) +
                                     c.check_bytes;
        EXPECT_EQ(hex(sent_new()), hex(expected)) << "method " << c.method;
        EXPECT_EQ(a.link.window[1].state, SlotState::pending);
        EXPECT_EQ(a.link.window[1].kind, SlotKind::text);
    }
}

TEST_F(Sender, SequenceSevenTcUnderMethodTwoEndsWith1E) {
    a.link.check.method = CheckMethod::fcs16;
    a.link.sender.current_seq = 6;
    a.link.sender.last_acked = 6;
    ASSERT_EQ(send_text(a.link, "TC"), 0);
    const std::string wire = sent_new();
    // Six bytes up to and including 0x03, two check bytes and the closing 0x1E make nine, so
    // neither check byte is quoted here.
    ASSERT_EQ(wire.size(), 9u);
    EXPECT_EQ(wire.substr(0, 6), std::string("\x10"
                                             "B7TC\x03",
                                             6));
    EXPECT_EQ(wire.back(), '\x1E');
}

// A DLE inside a frame would read as the start of a control sequence, so it travels as DLE 'P',
// 0x10 + 0x40 = 0x50. This has to hold in the packet and in the check byte, whichever preset is
// chosen.
TEST_F(Sender, DleInsidePacketAndCheckBytesIsQuotedUnderEveryPreset) {
    // A one-byte packet whose B checksum is DLE: found by trying the bytes.
    int data_for_dle_sum = -1;
    // Repeats the sum the sender forms over the digit, the packet byte and 0x03. The byte '$'
    // fits: 0x62 + 0x24 = 0x86, rotated 0x0D, plus 3 is 0x10. The digit is part of the sum, so the
    // byte found serves only for packet number 1.
    for (int b = 0x20; b < 0x7F && data_for_dle_sum < 0; ++b) {
        CheckState c;
        c.method = CheckMethod::checksum;
        check_start(c, '1');
        check_update(c, static_cast<uint8_t>(b));
        check_update(c, 0x03);
        if (c.reg.value16 == 0x10) data_for_dle_sum = b;
    }
    // Without this a failed search would leave -1, and the loop below would test an unrelated
    // byte.
    ASSERT_GE(data_for_dle_sum, 0);
    for (int preset = 0; preset < 4; ++preset) {
        quote_preset(a.link.quote, static_cast<int16_t>(preset));
        a.link.check.method = CheckMethod::crc16;
        a.link.sender.current_seq = 0;
        a.link.sender.last_acked = 0;
        ASSERT_EQ(send_text(a.link, "T\x10Z"), 0);
        // Only the first seven bytes are compared, up to the Z. What follows is 0x03 and the CRC,
        // which this half of the test leaves open.
        const std::string wire = sent_new();
        EXPECT_EQ(wire.substr(0, 7), std::string("\x10"
                                                 "B1T\x10PZ",
                                                 7))
            << "preset " << preset;

        a.link.check.method = CheckMethod::checksum;
        a.link.sender.current_seq = 0;
        a.link.sender.last_acked = 0;
        const char text[2] = {static_cast<char>(data_for_dle_sum), 0};
        ASSERT_EQ(send_text(a.link, text), 0);
        // The 0x03 that ends the packet goes out bare, while the check byte 0x10 after it becomes
        // the two bytes 0x10 'P'.
        const std::string expected = std::string(
                                         "\x10"
                                         "B1",
                                         3) +
                                     text[0] + "\x03\x10P";
        EXPECT_EQ(hex(sent_new()), hex(expected)) << "preset " << preset;
    }
}

// --- the window --------------------------------------------------------------------------------

TEST_F(Sender, SendAheadTwoFromLastAckedThreeSendsThreeThenWaits) {
    // Two ahead of the one being waited for makes three: 4, 5 and 6 go at once. Number 7 would be
    // the fourth and has to wait until 4 is acknowledged.
    a.link.sender.send_ahead = 2;
    a.link.sender.current_seq = 3;
    a.link.sender.last_acked = 3;
    for (const char* t : {"TA", "TB", "TC"}) ASSERT_EQ(send_text(a.link, t), 0);
    // The idle count rises when the agent waits for the line, so zero shows that the three sends
    // did not block.
    EXPECT_EQ(m.idle_count(), 0u);
    EXPECT_EQ(sent_new(), frame(4, "TA") + frame(5, "TB") + frame(6, "TC"));

    // The callback looks for packet 7 before it offers the acknowledgement. A 7 that went out too
    // early is therefore caught while last_acked is still 3.
    bool seven_before_ack = false;
    host = [&](const std::string& fresh) {
        if (fresh.find("\x10"
                       "B7") != std::string::npos)
            seven_before_ack = true;
        // The condition keeps the callback from sending the acknowledgement again once the sender
        // has taken it.
        if (a.link.sender.last_acked == 3) m.host_send(ack(4));
    };
    ASSERT_EQ(send_text(a.link, "TD"), 0);
    EXPECT_FALSE(seven_before_ack);
    EXPECT_EQ(a.link.sender.last_acked, 4);
    EXPECT_EQ(a.link.window[4].state, SlotState::free);
    EXPECT_EQ(sent_new(), frame(7, "TD"));
}

// A send-ahead of 8: nine go out, and the tenth, whose number has come round to last_acked's,
// waits for an acknowledgement instead of taking the count for none.
// Eight ahead, an acknowledgement that passes several packets may be a digit the line altered:
// kov asks (two ENQs) before it takes it. The host's two answers with the same digit confirm it;
// answers with its earlier number say it lacks the rest, which goes again.
TEST_F(Sender, EightAheadAnAcknowledgementOfSeveralIsCheckedFirst) {
    struct Case {
        const char* what;
        int answer;   // the host's two answers to the ENQs
        bool resent;  // T4 went again
    };
    const Case cases[] = {
        {"confirmed", 6, false},
        {"the host stands at 3: the digit came altered", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a.link.sender.send_ahead = 8;
        a.link.sender.current_seq = 3;
        a.link.sender.last_acked = 3;
        for (const char* t : {"T4", "T5", "T6"}) ASSERT_EQ(send_text(a.link, t), 0);
        // Marks where the drain's output begins, so the first sending of T4 to T6 is not mistaken
        // for a resend.
        const size_t before = sent().size();
        int step = 0;
        // step makes the host answer in a fixed order however often it is called. First comes an
        // acknowledgement that jumps from 3 to 6, then two equal answers once both ENQs are out,
        // and last the single acknowledgements for what was resent.
        host = [&](const std::string& fresh) {
            if (step == 0) {
                m.host_send(ack(6));
                step = 1;
            } else if (step == 1 && fresh.find(std::string(2, ENQ)) != std::string::npos) {
                m.host_send(ack(c.answer) + ack(c.answer));
                step = 2;
            } else if (step == 2) {
                // What went again, acknowledged one by one as the host takes it.
                m.host_send(ack(4) + ack(5) + ack(6));
                step = 3;
            }
        };
        ASSERT_GE(window_drain(a.link, 0), 0);
        const std::string wire = sent().substr(before);
        // The ENQs have to come before anything else: the jump to 6 must neither free slots nor
        // cause a resend until the host has confirmed its position.
        EXPECT_EQ(wire.substr(0, 2), std::string(2, ENQ)) << hex(wire);
        EXPECT_EQ(wire.find(frame(4, "T4")) != std::string::npos, c.resent) << hex(wire);
        EXPECT_EQ(a.link.sender.last_acked, 6);
        // The callback refers to step and c, which end with this round, so it must not outlive
        // them.
        host = nullptr;
    }
}

TEST_F(Sender, SendAheadEightSendsNineThenTheTenthWaits) {
    const std::string nine = send_nine();
    EXPECT_EQ(m.idle_count(), 0u) << "nine outstanding need no wait";
    EXPECT_EQ(sent_new(), nine);
    // Counted modulo 10: current_seq 2 less last_acked 3 is -1, which wraps to 9.
    EXPECT_EQ(outstanding(a.link.sender), 9);

    bool tenth_before_ack = false;
    host = [&](const std::string& fresh) {
        if (fresh.find("\x10"
                       "B3") != std::string::npos)
            tenth_before_ack = true;
        if (a.link.sender.last_acked == 3) m.host_send(ack(4));
    };
    // The tenth packet gets number 3, the same as last_acked. The plain distance would then be 0
    // and look like an empty window, so the sender has to track this packet separately while it
    // waits.
    ASSERT_EQ(send_text(a.link, "T3"), 0);
    EXPECT_FALSE(tenth_before_ack);
    EXPECT_EQ(a.link.sender.last_acked, 4);
    // One packet was acknowledged and one sent: from last_acked 4 round to current_seq 3 is again
    // nine.
    EXPECT_EQ(outstanding(a.link.sender), 9);
    // The mark for the waiting tenth packet has to be cleared once it is out, otherwise later
    // counts would still allow for it.
    EXPECT_EQ(a.link.sender.tenth_seq, -1);
    EXPECT_EQ(sent_new(), frame(3, "T3"));
}

// The host missed all nine while the tenth waits: its two answers name last_acked, and the
// resend covers the nine; the one acknowledgement of all nine is checked by ENQ, then the tenth
// goes.
TEST_F(Sender, AFullWindowLostWhileTheTenthWaitsIsSentAgainWhole) {
    const std::string nine = send_nine();
    const size_t before = sent().size();
    int step = 0;
    // The exchange is NAK, two ENQs, ack(3) twice, the nine packets again, ack(2), two ENQs,
    // ack(2) twice. The answer 3 is also the number of the waiting tenth packet, yet it has to be
    // read as last_acked, meaning that none of the nine arrived.
    host = [&](const std::string& fresh) {
        if (step == 0) {
            m.host_send(std::string(1, NAK));
            step = 1;
        } else if (step == 1 && fresh.find(std::string(2, ENQ)) != std::string::npos) {
            m.host_send(ack(3) + ack(3));
            // Number 2 is the last of the nine, so its frame shows that the resend has got through
            // the whole window.
            step = 2;
        } else if (step == 2 && fresh.find("\x10"
                                           "B2") != std::string::npos) {
            m.host_send(ack(2));
            step = 3;
        } else if (step == 3 && fresh.find(std::string(2, ENQ)) != std::string::npos) {
            // One acknowledgement for nine: kov asks before it takes it.
            m.host_send(ack(2) + ack(2));
            step = 4;
        }
    };
    ASSERT_EQ(send_text(a.link, "T3"), 0);
    const std::string wire = sent().substr(before);
    EXPECT_EQ(wire.substr(0, 2), std::string(2, ENQ)) << hex(wire);
    const size_t at = wire.find(nine);
    ASSERT_NE(at, std::string::npos) << hex(wire);
    // Exactly two ENQs and T3 follow the nine, so T3 neither slips into the resend nor goes out
    // twice.
    EXPECT_EQ(wire.substr(at + nine.size()), std::string(2, ENQ) + frame(3, "T3")) << hex(wire);
    EXPECT_EQ(a.link.sender.last_acked, 2);
}

// From last_acked 8 to current_seq 1 the packets 9, 0 and 1 are outstanding, three in number
// although 1 is less than 8.
TEST_F(Sender, OutstandingCountsAcrossNineToZero) {
    a.link.sender.current_seq = 1;
    a.link.sender.last_acked = 8;
    for (int s : {9, 0, 1}) pend(s);
    ASSERT_EQ(window_drain(a.link, 3), 0);
    EXPECT_EQ(m.idle_count(), 0u) << "three outstanding are within a limit of 3";

    // Acknowledging 9 leaves 0 and 1, which meets the limit of 2, so the drain stops there and
    // slot 0 stays pending.
    host = [&](const std::string&) { m.host_send(ack(9)); };
    ASSERT_EQ(window_drain(a.link, 2), 0);
    EXPECT_EQ(a.link.sender.last_acked, 9);
    EXPECT_EQ(a.link.window[9].state, SlotState::free);
    EXPECT_EQ(a.link.window[0].state, SlotState::pending);
}

// The two directions differ. An acknowledgement we send answers one host packet and frees that
// slot alone, while one we receive covers our earlier packets as well.
TEST_F(Sender, SendAckFreesOneSlotAReceivedAckFreesBackToTheFirstFree) {
    for (int s = 1; s <= 4; ++s) pend(s);
    send_ack(a.link, 4);
    EXPECT_EQ(sent_new(), ack(4));
    EXPECT_EQ(a.link.sender.last_acked, 4);
    EXPECT_EQ(a.link.window[4].state, SlotState::free);
    EXPECT_EQ(a.link.window[3].state, SlotState::pending);

    // The host acknowledges 4: 4, 3, 2 and 1 go, the walk stops at free slot 0.
    pend(4);
    // Slot 8 lies beyond the free slot 0, so it shows that the walk back does not jump over a gap.
    pend(8);
    // Slot 2 is among those about to be freed, and a cached number must not keep naming a freed
    // slot.
    a.link.sender.cached_seq = 2;
    a.link.sender.current_seq = 4;
    a.link.sender.last_acked = 0;
    a.link.sender.error_count = 2;
    m.host_send(ack(4));
    a.link.receiver.rx_state = RxState::wait_dle;
    ASSERT_EQ(packet_receive(a.link, ReceiveMode::sending), 0);
    for (int s = 1; s <= 4; ++s) EXPECT_EQ(a.link.window[s].state, SlotState::free) << "slot " << s;
    EXPECT_EQ(a.link.window[8].state, SlotState::pending);
    EXPECT_EQ(a.link.sender.cached_seq, -1);
    EXPECT_EQ(a.link.sender.last_acked, 4);
    // An acknowledgement takes one off the error count, 2 to 1, however many packets it covers.
    EXPECT_EQ(a.link.sender.error_count, 1);
    // Four packets are covered at once, yet no ENQ goes out to check the digit under these
    // settings.
    EXPECT_EQ(sent_new(), "");
}

TEST_F(Sender, EarlyAcknowledgementLeavesThePacketThatWaitsForRoom) {
    // Stop-and-wait: TB waits for TA's acknowledgement. The host acknowledges TB before it has
    // gone out, and late ones of older packets: neither makes room, only TA's does.
    ASSERT_EQ(send_text(a.link, "TA"), 0);  // 1
    (void)sent_new();
    host = [&](const std::string&) {
        // Number 2 is TB itself, not yet on the line, 0 is last_acked again and 9 is older still.
        // Taking one of them would send TB too early or move last_acked wrongly; only the final 1
        // makes room.
        if (a.link.sender.last_acked == 0) m.host_send(ack(2) + ack(0) + ack(9) + ack(1));
    };
    ASSERT_EQ(send_text(a.link, "TB"), 0);  // 2
    EXPECT_EQ(sent_new(), frame(2, "TB")) << "sent once TA is acknowledged";
    EXPECT_EQ(a.link.sender.last_acked, 1);
    EXPECT_EQ(a.link.window[1].state, SlotState::free);
    EXPECT_EQ(a.link.window[2].state, SlotState::pending) << "TB is outstanding";
}

// Has to run before a file is closed: a slot that still named it would make a later resend read
// through a dead pointer. Slots of other files and slots without one must keep their state.
TEST_F(Sender, ForgettingAFileFreesEverySlotThatNamesIt) {
    std::FILE* closing = std::tmpfile();
    std::FILE* other = std::tmpfile();
    ASSERT_NE(closing, nullptr);
    ASSERT_NE(other, nullptr);
    for (int s : {2, 3, 5}) {
        a.link.window[s].kind = SlotKind::data;
        a.link.window[s].file = closing;
        a.link.window[s].offset = 100u * s;
        // Slot 5 is free but still holds the pointer, so the clean-up has to go by the file and
        // not by the pending state.
        a.link.window[s].state =
            s == 5 ? SlotState::free : SlotState::pending;  // 5 acknowledged already
    }
    a.link.window[4].kind = SlotKind::data;
    a.link.window[4].file = other;
    a.link.window[4].state = SlotState::pending;
    pend(6);
    // Packet 3 belongs to the closing file, so the note that its bytes are in the buffer has to go
    // as well.
    a.link.sender.cached_seq = 3;
    window_forget_file(a.link, closing);
    for (int s : {2, 3, 5}) {
        EXPECT_EQ(a.link.window[s].state, SlotState::free) << "slot " << s;
        EXPECT_EQ(a.link.window[s].file, nullptr) << "slot " << s;
        EXPECT_EQ(a.link.window[s].offset, 0u) << "slot " << s;
    }
    EXPECT_EQ(a.link.sender.cached_seq, -1);
    EXPECT_EQ(a.link.window[4].file, other);
    EXPECT_EQ(a.link.window[4].state, SlotState::pending);
    EXPECT_EQ(a.link.window[6].state, SlotState::pending);
    std::fclose(closing);
    std::fclose(other);
}

// With no free slot to stop it, the walk goes from 5 down to 0, then from 9 to 6. It has to end
// after these ten rather than keep circling.
TEST_F(Sender, ReleaseAckedStopsWhenEverySlotIsPending) {
    for (int s = 0; s < 10; ++s) pend(s);
    release_acked(a.link, 5);
    for (int s = 0; s < 10; ++s) EXPECT_EQ(a.link.window[s].state, SlotState::free) << "slot " << s;
}

TEST_F(Sender, WindowResetEmptiesEverySlot) {
    std::FILE* f = std::tmpfile();
    a.link.window[3] = SendSlot{};
    a.link.window[3].state = SlotState::pending;
    a.link.window[3].kind = SlotKind::file_info;
    a.link.window[3].file = f;
    a.link.window[3].offset = 77;
    a.link.window[3].length = 12;
    a.link.sender.cached_seq = 3;
    window_reset(a.link);
    EXPECT_EQ(a.link.window[3].state, SlotState::free);
    EXPECT_EQ(a.link.window[3].kind, SlotKind::data);
    EXPECT_EQ(a.link.window[3].file, nullptr);
    EXPECT_EQ(a.link.window[3].offset, 0u);
    // A reset leaves the length alone, so the length of a free slot says nothing about a packet.
    EXPECT_EQ(a.link.window[3].length, 12);
    EXPECT_EQ(a.link.sender.cached_seq, -1);
    // The slots only borrow the file. The reset must not close it, or this would be a second
    // close.
    std::fclose(f);
}

// --- resends -----------------------------------------------------------------------------------

TEST_F(Sender, FourResendsStopSendingAheadThreeDoNot) {
    a.link.sender.send_ahead = 2;
    a.link.sender.current_seq = 3;
    a.link.sender.last_acked = 0;
    // Texts without kept bytes, passed over; the end mark 3 not transmitted yet.
    for (int s = 1; s <= 3; ++s) pend(s);
    // Each resend adds 3 to the error count, giving 3, 6 and 9, and at 9 sending ahead is still
    // allowed.
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(resend_pending(a.link), 0);
        EXPECT_EQ(a.link.sender.error_count, 3 * i);
        EXPECT_EQ(a.link.sender.send_ahead, 2);
    }
    EXPECT_EQ(sent_new(), "");
    EXPECT_EQ(a.link.sender.current_seq, 3);
    // Three acknowledgements take one off each, 9 to 6, and leave nothing outstanding. The next
    // two resends then bring 9 and 12, and by 12 the send-ahead has dropped to 0.
    for (int s = 1; s <= 3; ++s) {
        m.host_send(ack(s));
        a.link.receiver.rx_state = RxState::wait_dle;
        ASSERT_EQ(packet_receive(a.link, ReceiveMode::sending), 0);
    }
    EXPECT_EQ(a.link.sender.error_count, 6);
    pend(4);
    a.link.sender.current_seq = 4;
    ASSERT_EQ(resend_pending(a.link), 0);
    ASSERT_EQ(resend_pending(a.link), 0);
    EXPECT_EQ(a.link.sender.error_count, 12);
    EXPECT_EQ(a.link.sender.send_ahead, 0);
}

// Two outstanding data packets over a 300-byte file. Their slots hold no data, only file, offset
// and length, so a resend has to read the bytes again, and a test can make that fail by shortening
// the file.
class FileResend : public Sender {
protected:
    FileResend() {
        file = std::tmpfile();
        for (int i = 0; i < 300; ++i) std::fputc('a' + i % 26, file);
        // The bytes have to be in the file before a test cuts it through its descriptor. Bytes
        // still in the stream's buffer could be written afterwards and lengthen it again.
        std::fflush(file);
        data_slot(1, 0, 100);
        data_slot(2, 100, 100);
        a.link.sender.send_ahead = 2;
        a.link.sender.current_seq = 2;
        a.link.sender.last_acked = 0;
    }
    ~FileResend() override { std::fclose(file); }

    void data_slot(int seq, uint32_t offset, uint16_t bytes) {
        SendSlot& s = a.link.window[seq];
        s.state = SlotState::pending;
        s.kind = SlotKind::data;
        s.file = file;
        s.offset = offset;
        // The length counts the leading 'N' too, so 100 file bytes give 101.
        s.length = static_cast<uint16_t>(bytes + 1);
    }
    // Builds the expected packet from the file's pattern instead of reading it. The letter depends
    // on the absolute offset, so a packet read from the wrong place differs: offset 100 starts
    // with 'w', since 100 % 26 is 22.
    std::string data_packet(uint32_t offset, uint16_t bytes) const {
        std::string p = "N";
        for (uint32_t i = offset; i < offset + bytes; ++i) p += static_cast<char>('a' + i % 26);
        return p;
    }

    std::FILE* file = nullptr;
};

TEST_F(FileResend, DataIsReadBackFromTheFile) {
    a.link.sender.cached_seq = -1;
    // The resend includes the packet at current_seq only if it has been transmitted. Without this
    // line it would count as new and be left to its own send.
    a.link.sender.transmitted_seq = 2;  // draining: packet 2 had gone out
    ASSERT_EQ(resend_pending(a.link), 0);
    EXPECT_EQ(sent_new(), frame(1, data_packet(0, 100)) + frame(2, data_packet(100, 100)));
    EXPECT_EQ(a.link.sender.current_seq, 2);
    // Packet 2 was read last, so its bytes are the ones now in the packet buffer.
    EXPECT_EQ(a.link.sender.cached_seq, 2);
    EXPECT_EQ(a.link.receiver.rx_state, RxState::wait_dle);
}

TEST_F(FileResend, ShortenedFileSendsReadFailure) {
    // Packet 1 needs 100 bytes and finds 50. A short packet must not go out in its place, so the
    // failure packet takes over number 1 and its slot, and packet 2 is dropped from the sequence.
    ASSERT_EQ(ftruncate(fileno(file), 50), 0);
    a.link.sender.cached_seq = -1;
    ASSERT_EQ(resend_pending(a.link), -1);
    EXPECT_EQ(sent_new(), frame(1, "FIread failure"));
    EXPECT_EQ(a.link.failure_state, FailureState::sent);
    EXPECT_EQ(a.link.sender.current_seq, 1);
    EXPECT_EQ(a.link.window[1].kind, SlotKind::failure);
}

// current_seq is 2, whose bytes 100 to 199 now end at 150. slot_transmit just returns -1; telling
// the host is left to its caller, as resend_pending does in the test above.
TEST_F(FileResend, SlotTransmitOfAShortenedFileSendsNothing) {
    ASSERT_EQ(ftruncate(fileno(file), 150), 0);
    a.link.sender.cached_seq = -1;
    EXPECT_EQ(slot_transmit(a.link), -1);
    EXPECT_EQ(sent_new(), "");
}

// The slots after last_acked should be pending as far as the resend goes. A free one means the
// numbering no longer fits the window, so the transfer is ended with a failure packet under that
// slot's number.
TEST_F(Sender, FreeSlotInAResendSendsBadSequenceNumber) {
    a.link.sender.send_ahead = 2;
    a.link.sender.current_seq = 3;
    a.link.sender.last_acked = 0;
    pend(1);
    a.link.window[1].kept_length = 0;
    pend(3);
    // Slot 1: a text without kept bytes is passed over; slot 2 is free.
    ASSERT_EQ(resend_pending(a.link), -1);
    EXPECT_EQ(sent_new(), frame(2, "FSbad sequence number"));
    EXPECT_EQ(a.link.sender.current_seq, 2);
}

// A failure packet in the range is passed over without an error. Slot 2 has no kept bytes, so it
// adds no output that could hide a resent failure.
TEST_F(Sender, FailureSlotsAreNeverResent) {
    a.link.sender.current_seq = 2;
    a.link.sender.last_acked = 0;
    pend(1, SlotKind::failure);
    pend(2);
    ASSERT_EQ(resend_pending(a.link), 0);
    EXPECT_EQ(sent_new(), "");
}

TEST_F(Sender, ResendInsideASendGoesUpToTheNewPacket) {
    // TC is sent while Tf (1) and TE (2) are outstanding; the host asks for a resend before
    // there is room. Both go again from their kept bytes, then TC goes out once.
    a.link.sender.send_ahead = 1;
    ASSERT_EQ(send_text(a.link, "Tf"), 0);
    ASSERT_EQ(send_text(a.link, "TE"), 0);
    (void)sent_new();
    int enquiries = 0;
    host = [&](const std::string& fresh) {
        // enquiries is raised only when both ENQs are seen, so the host asks for the resend once
        // and not again on later enquiries.
        if (fresh.find(std::string(2, ENQ)) != std::string::npos && enquiries++ == 0) {
            m.host_send(ack(0) + ack(0));
        } else if (fresh.find(frame(2, "TE")) != std::string::npos) {
            m.host_send(ack(2));
        }
    };
    ASSERT_EQ(send_text(a.link, "TC"), 0);
    const std::string packets = frame(1, "Tf") + frame(2, "TE");
    // TC appears once, at the end. The resend inside its own send stops short of it because it has
    // not been transmitted yet.
    EXPECT_EQ(sent(), packets + std::string(2, ENQ) + packets + frame(3, "TC"));
}

TEST_F(Sender, DrainingResendSendsTheLostLastPacketAgain) {
    ASSERT_EQ(send_text(a.link, "TC"), 0);
    const std::string original = sent_new();
    ASSERT_EQ(original, frame(1, "TC"));
    // Wiping the buffer proves that the resend takes its bytes from the slot.
    std::memset(a.link.packet.bytes.get(), 'Z', 64);  // a host packet may have been stored since
    int resent = 0;
    host = [&](const std::string& fresh) {
        if (fresh.find(std::string(2, ENQ)) != std::string::npos) m.host_send(ack(0) + ack(0));
        if (fresh.find(original) != std::string::npos) {
            ++resent;
            m.host_send(ack(1));
        }
    };
    ASSERT_EQ(window_drain(a.link, 0), 0);
    EXPECT_EQ(resent, 1);
    EXPECT_EQ(a.link.sender.last_acked, 1);
    EXPECT_EQ(a.link.sender.current_seq, 1);
}

TEST_F(Sender, DrainingResendSendsTheKeptPlusReplyAgain) {
    const std::string plus("+\x02\x00\x10\x01\x01\x00\x00\x14\x00\xD4\x00\x00\x00\x00\x00\x01\x01",
                           18);
    put_packet_bytes(plus);
    // The number has to advance before the bytes are kept, because keep_packet_bytes stores them
    // in the slot that current_seq names.
    a.link.sender.current_seq = next_seq(a.link.sender.current_seq);
    SendSlot& slot = a.link.window[a.link.sender.current_seq];
    slot.kind = SlotKind::data;
    // With no file to read from, the kept bytes are the only source for a resend.
    slot.file = nullptr;
    a.link.sender.cached_seq = -1;
    keep_packet_bytes(a.link, 18);
    ASSERT_EQ(packet_send(a.link, 18), 0);
    const std::string original = sent_new();
    ASSERT_EQ(original, frame(1, plus));
    std::memset(a.link.packet.bytes.get(), 'Z', 64);
    a.link.receiver.rx_state = RxState::wait_dle;
    ASSERT_EQ(resend_pending(a.link), 0);
    EXPECT_EQ(hex(sent_new()), hex(original));
}

TEST_F(Sender, AResentPlusReplyKeepsTheChecksumItFirstWentWith) {
    // The reply goes out with the checksum; the agreed CRC-32 is in force by the time the host
    // asks again, but a host that lost the reply still checks the checksum.
    const std::string plus("+\x02\x02\x10\x03\x01\x00\x14\x00\xD4\x00\x00\x00\x00\x00\x00\x00\x01",
                           18);
    a.link.check.method = CheckMethod::checksum;
    put_packet_bytes(plus);
    a.link.sender.current_seq = next_seq(a.link.sender.current_seq);
    a.link.window[a.link.sender.current_seq].kind = SlotKind::data;
    a.link.window[a.link.sender.current_seq].file = nullptr;
    a.link.sender.cached_seq = -1;
    keep_packet_bytes(a.link, 18);
    ASSERT_EQ(packet_send(a.link, 18), 0);
    const std::string original = sent_new();
    a.link.check.method = CheckMethod::crc32;
    // The slot's own method is used for this one frame, and the method in force has to be back in
    // place afterwards.
    ASSERT_EQ(resend_pending(a.link), 0);
    EXPECT_EQ(hex(sent_new()), hex(original));
    EXPECT_EQ(a.link.check.method, CheckMethod::crc32)
        << "the method in force stays the agreed one";
}

TEST_F(Sender, StaleKeptBytesAreNotSentForAnotherPacket) {
    ASSERT_EQ(send_text(a.link, "TC"), 0);  // slot 1 keeps "TC"
    // Frees slot 1 but leaves the kept "TC" behind for the next user of the number.
    send_ack(a.link, 1);
    a.link.sender.current_seq = 0;
    a.link.sender.last_acked = 0;
    // A data packet without a file in slot 1 whose sender kept nothing.
    put_packet_bytes("Tr100 5 ");
    a.link.sender.current_seq = 1;
    a.link.window[1].kind = SlotKind::data;
    a.link.window[1].file = nullptr;
    ASSERT_EQ(packet_send(a.link, 8), 0);
    // packet_send has to drop bytes that were not kept for this packet. Otherwise a resend of
    // number 1 would put the old "TC" on the line as if it were this one.
    EXPECT_EQ(a.link.window[1].kept_length, 0);
}

TEST_F(Sender, KeepsTheLongestTr) {
    const std::string tr = "Tr4294967295 4294967295 ";
    // Two letters, then twice ten digits and a space: 2 + 11 + 11 = 24, with the largest 32-bit
    // values.
    ASSERT_EQ(tr.size(), 24u);
    put_packet_bytes(tr);
    keep_packet_bytes(a.link, 24);
    EXPECT_EQ(a.link.window[a.link.sender.current_seq].kept_length, 24);
    // One byte too many keeps nothing at all. A cut-off copy would be resent as a valid but wrong
    // packet.
    keep_packet_bytes(a.link, 25);
    EXPECT_EQ(a.link.window[a.link.sender.current_seq].kept_length, 0);
}

// --- a lost acknowledgement of our last packet ------------------------------------------------

TEST_F(Sender, HostPacketAfterOurLastOneStandsForItsAcknowledgement) {
    // A result of 1 means that the drain ended because a host packet was accepted, and -1 that it
    // failed.
    struct Case {
        const char* what;
        int16_t send_ahead;
        int16_t limit;
        std::vector<std::string> ours;  // sent from last_acked 0 on
        bool last_went_out;
        std::string host;  // what the host sends while the agent drains
        int16_t result;
        int16_t last_acked;
    };
    // Comes on the line right behind packet 4. It has to stay unread, since receiving it would
    // overwrite packet 4 in the shared buffer.
    const std::string next_host = link_test::frame(5, "Tn", CheckMethod::checksum, QuoteTable{});
    const Case cases[] = {
        {"the '+' reply's acknowledgement lost, TD comes",
         0,
         0,
         {"TC"},
         true,
         link_test::frame(2, "TDA.TXT", CheckMethod::checksum, QuoteTable{}),
         1,
         1},
        {"three outstanding, the next host packet covers them all",
         2,
         0,
         {"TA", "TB", "TC"},
         true,
         link_test::frame(4, "Tf", CheckMethod::checksum, QuoteTable{}) + next_host,
         1,
         3},
        // Whatever the limit: draining on would leave the host's packet unanswered, and the
        // next one would overwrite it.
        {"a drain to a limit of 1",
         2,
         1,
         {"TA", "TB", "TC"},
         true,
         link_test::frame(4, "Tf", CheckMethod::checksum, QuoteTable{}) + next_host,
         1,
         3},
        // Without our packet on the line, the host's number cannot be right: the receiver
        // refuses the packet at once with a failure packet, and the drain fails.
        {"our last packet never went out",
         0,
         0,
         {"TC"},
         false,
         link_test::frame(2, "Tx", CheckMethod::checksum, QuoteTable{}) + ack(2),
         -1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new bench for each row, so no counters, slots or unread bytes carry over.
        LinkBench bench;
        SimMachine& machine = bench.m;
        Agent& b = bench.a;
        b.link.sender.send_ahead = c.send_ahead;
        for (const std::string& t : c.ours) ASSERT_EQ(send_text(b.link, t.c_str()), 0);
        // Makes the sender believe that its last packet never reached the line, though the bytes
        // were produced and are thrown away below.
        if (!c.last_went_out) b.link.sender.transmitted_seq = -1;
        b.link.sender.error_count = 3;
        (void)machine.take_sent();
        machine.host_send(c.host);

        ASSERT_EQ(window_drain(b.link, c.limit), c.result);
        // The host numbers its packet one after our last: 2 after one packet, 4 after three. That
        // number is what implies it received ours.
        const int16_t host_seq = static_cast<int16_t>(c.ours.size() + 1);
        if (c.result == 1) {
            EXPECT_EQ(b.link.sender.last_acked, c.last_acked);
            EXPECT_EQ(machine.take_sent(), "") << "the host's packet is not acknowledged yet";
            EXPECT_EQ(b.link.sender.current_seq, host_seq);
            EXPECT_TRUE(holds_host_packet(b.link.window[host_seq])) << "nothing overwrote it";
            // The buffer holds a received packet with its digit in front, so the packet's own text
            // starts at index 1.
            EXPECT_EQ(b.link.packet.bytes[0], '0' + host_seq);
            EXPECT_EQ(b.link.sender.error_count, 2) << "counted as one acknowledgement";
            for (int s = 1; s <= static_cast<int>(c.ours.size()); ++s)
                EXPECT_EQ(b.link.window[s].state, SlotState::free) << "slot " << s;
            EXPECT_TRUE(host_packet_pending(b.link));
            // The download's wait for its next packet finds it without reading the line.
            const uint64_t idles = machine.idle_count();
            // Returning 0 without an idle shows that the packet already held is handed over, not
            // one read from the line.
            EXPECT_EQ(await_packet(b.link, RxState::wait_dle), 0);
            EXPECT_EQ(machine.idle_count(), idles);
            EXPECT_EQ(b.link.packet.bytes[0], '0' + host_seq);
        } else {
            const std::string sent = machine.take_sent();
            EXPECT_NE(sent.find("FNInvalid T Packet"), std::string::npos) << hex(sent);
            EXPECT_EQ(sent.find("Tx"), std::string::npos) << "never sent as ours";
            EXPECT_FALSE(host_packet_pending(b.link)) << "not taken";
            EXPECT_NE(machine.console().find("送信中にホストから応答でないパケット (Tx)"),
                      std::string::npos)
                << machine.console();
        }
    }
}

TEST_F(Sender, HostPacketTakenWhileWaitingForRoomIsNeverSentAsOurs) {
    // With send_ahead 0, TB waits for TA's acknowledgement. The host sends a new packet of its
    // own instead, numbered as if TB had come, then acknowledges: the send fails and nothing of
    // the host's packet goes out under our name.
    ASSERT_EQ(send_text(a.link, "TA"), 0);
    (void)sent_new();
    // Number 3 would be right only if our 2 had arrived, but TB is still waiting. The ack(2) that
    // follows fits the failure packet, which goes out under number 2.
    m.host_send(frame(3, "Tx") + ack(2));
    EXPECT_EQ(send_text(a.link, "TB"), -1);
    const std::string sent = sent_new();
    EXPECT_EQ(sent, frame(2, "FNInvalid T Packet")) << "refused at once, and TB never goes";
}

TEST_F(Sender, ResendWithNothingOutstandingSendsNothing) {
    // With -1 nothing was transmitted. With 4 the number equals current_seq, which might draw the
    // free slot 4 into the resend and end the transfer for a bad sequence number.
    for (const int16_t transmitted : {int16_t{-1}, int16_t{4}}) {
        a.link.sender.current_seq = 4;
        a.link.sender.last_acked = 4;
        a.link.sender.transmitted_seq = transmitted;
        a.link.receiver.rx_state = RxState::resend;
        EXPECT_EQ(resend_pending(a.link), 0) << transmitted;
        EXPECT_EQ(sent_new(), "") << "no failure packet for a free slot";
        EXPECT_EQ(a.link.failure_state, FailureState::none);
        EXPECT_EQ(a.link.sender.current_seq, 4);
        // The resend state has to be left even when there is nothing to do, so that the receiver
        // looks for a new frame again.
        EXPECT_EQ(a.link.receiver.rx_state, RxState::wait_dle);
    }
}

TEST_F(Sender, ResendPassesOverAPacketOfTheHost) {
    a.link.sender.send_ahead = 2;
    ASSERT_EQ(send_text(a.link, "TA"), 0);  // 1
    // 2: a host packet accepted and not taken yet.
    a.link.window[2] = SendSlot{};
    // No file and no kept bytes mark the slot as the host's. The length 4 counts the digit and
    // "Nxy".
    a.link.window[2].state = SlotState::pending;
    a.link.window[2].length = 4;
    a.link.sender.current_seq = 2;
    ASSERT_EQ(send_text(a.link, "TC"), 0);  // 3
    (void)sent_new();
    std::memcpy(a.link.packet.bytes.get(), "2Nxy", 4);
    ASSERT_EQ(resend_pending(a.link), 0);
    EXPECT_EQ(hex(sent_new()), hex(frame(1, "TA") + frame(3, "TC")));
    // The host's packet must stay pending, since it has still to be taken and acknowledged.
    EXPECT_EQ(a.link.window[2].state, SlotState::pending);
}

TEST_F(FileResend, ReadBackThatFailsAfterTheWaitForRoomSendsReadFailure) {
    // Packet 1 is resent; packet 2 waits for its room. Meanwhile the host's broken packet lands in
    // PacketBuffer and the file is cut short, so packet 2 cannot be read again.
    // Unbuffered, so that the second read sees the cut and not the stream's copy.
    std::FILE* cut = std::tmpfile();
    // setvbuf has to come before any other operation on the stream.
    ASSERT_EQ(std::setvbuf(cut, nullptr, _IONBF, 0), 0);
    for (int i = 0; i < 300; ++i) std::fputc('a' + i % 26, cut);
    // Both slots move to the unbuffered file. The fixture's own file stays as it is and is closed
    // by its destructor.
    a.link.window[1].file = cut;
    a.link.window[2].file = cut;
    // Stop-and-wait, so packet 2 cannot go until packet 1 is acknowledged, which leaves time for
    // the file to be cut.
    a.link.sender.send_ahead = 0;
    a.link.sender.transmitted_seq = 2;
    a.link.sender.cached_seq = -1;
    host = [&](const std::string& fresh) {
        if (fresh.find(frame(1, data_packet(0, 100))) == std::string::npos) return;
        // Packet 2 needs bytes 100 to 199 and now finds only 20 of them.
        ASSERT_EQ(ftruncate(fileno(cut), 120), 0);
        m.host_send(frame(7, "Nstray") + ack(1));
    };
    EXPECT_EQ(resend_pending(a.link), -1);
    // The NAK answers the stray packet 7. The failure packet then takes number 2 in place of the
    // data that could not be read.
    EXPECT_EQ(sent(),
              frame(1, data_packet(0, 100)) + static_cast<char>(NAK) + frame(2, "FIread failure"));
    EXPECT_EQ(a.link.failure_state, FailureState::sent);
    std::fclose(cut);
}

// --- file information and decimals ----------------------------------------------------------

TEST_F(Sender, FileInfoCarriesTheNumbersAndTheName) {
    a.transfer.file_info.valid = true;
    a.transfer.file_info.data_type = 'B';
    a.transfer.file_info.compression = 0;
    a.transfer.file_info.size = 1000;
    a.transfer.file_info.time_zone = -540;
    a.transfer.file_info.creation_date = 19930405;
    a.transfer.file_info.creation_time = 45296;
    a.transfer.file_info.modification_date = 0;
    a.transfer.file_info.modification_time = 4294967295u;
    // Holds the length byte 5, the five characters and the literal's closing zero, seven in all.
    // The packet carries the name only up to its last character.
    a.transfer.file_info.name = std::make_unique<uint8_t[]>(7);
    std::memcpy(a.transfer.file_info.name.get(),
                "\x05"
                "A.TXT",
                7);
    ASSERT_EQ(send_file_info(a.link, a.transfer.file_info, 0), 0);
    // The explicit length keeps the zero byte for compression, which would otherwise end the
    // string. That field is a raw byte, while the numbers after it are decimal text, each followed
    // by a space.
    const std::string packet = std::string("TIB\0", 4) +
                               "1000 -540 19930405 45296 0 4294967295 \x05"
                               "A.TXT";
    EXPECT_EQ(hex(sent_new()), hex(frame(1, packet)));
    EXPECT_EQ(a.link.window[1].kind, SlotKind::file_info);
    EXPECT_EQ(a.link.window[1].length, static_cast<uint16_t>(packet.size()));
    EXPECT_EQ(a.link.sender.cached_seq, -1);

    // Rebuilt for a resend, under the same number.
    std::memset(a.link.packet.bytes.get(), 'Z', 64);
    // Marks the packet as sent, so the resend includes it although it is the one at current_seq.
    a.link.sender.transmitted_seq = 1;
    ASSERT_EQ(resend_pending(a.link), 0);
    EXPECT_EQ(hex(sent_new()), hex(frame(1, packet)));
    EXPECT_EQ(a.link.sender.current_seq, 1);
}

// Both functions return the place after what they wrote, so calls can be chained. The closing zero
// is written there but not counted, and the next call overwrites it: "12" then "34" gives "1234".
// A 32-bit value with its space therefore needs 12 bytes of room.
TEST_F(Sender, DecimalFormatting) {
    char text[32] = {};
    EXPECT_EQ(put_decimal(text, 0), text + 1);
    EXPECT_STREQ(text, "0");
    EXPECT_EQ(put_decimal(text, 4294967295u), text + 10);
    EXPECT_STREQ(text, "4294967295");
    EXPECT_EQ(put_decimal_sp(text, 1024), text + 5);
    EXPECT_STREQ(text, "1024 ");
    (void)put_decimal_sp(put_decimal_sp(text, 5), 7);
    EXPECT_STREQ(text, "5 7 ");
    (void)put_decimal(put_decimal(text, 12), 34);
    EXPECT_STREQ(text, "1234");
}

}  // namespace
