#include "link/receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "link/failure.h"
#include "link/link_fixture.h"
#include "link/sender.h"
#include "serial/link_io.h"

using namespace link_test;

namespace {

using Mode = ReceiveMode;
using S = RxState;

constexpr int16_t NO_END = 1000;  // the step goes on to `next`

// One state of the receiver, one input.
struct StepRow {
    const char* what;
    S from;
    Mode mode;
    std::string input;  // bytes from the host; empty: nothing comes (a time-out)
    bool key;           // the abort key is pressed while no byte waits
    // Runs after the defaults of the row test (current_seq and last_acked both 3) are in place, so
    // it can override them.
    void (*setup)(Agent&);
    int16_t result;  // NO_END when the run goes on
    // Compared when the run ends as well. Rows that end a run expect wait_dle, which leaves the
    // receiver ready to start again.
    S next;
    std::string sent;
    std::string console;
};

void none(Agent&) {}
void enq_two(Agent& a) {
    a.link.receiver.enq_replies = 2;
}
void enq_one_digit4(Agent& a) {
    a.link.receiver.enq_replies = 1;
    a.link.receiver.enq_digit = 4;
}
void abandoned(Agent& a) {
    a.link.receiver.rx_error = RxFault::abandoned;
}
void method1(Agent& a) {
    a.link.check.method = CheckMethod::crc16;
}
void method3(Agent& a) {
    a.link.check.method = CheckMethod::crc32;
}
void failure_sent(Agent& a) {
    a.link.failure_state = FailureState::sent;
}
void sixteen_naks(Agent& a) {
    a.link.receiver.nak_count = 16;
}
void sixteen_silences(Agent& a) {
    a.link.receiver.silent_waits = 16;
}
// Our packet 4 has gone out and waits for its acknowledgement.
void four_sent(Agent& a) {
    a.link.sender.current_seq = 4;
    a.link.window[4].state = SlotState::pending;
    a.link.window[4].kind = SlotKind::text;
}
void sum_checked(Agent& a) {
    // The packet "4" with nothing else, its checksum gathered as 0x99 (not its check).
    a.link.check.method = CheckMethod::checksum;
    check_start(a.link.check, '4');
    check_update(a.link.check, 0x03);
}

const std::string T1 = "\nTimeout 1\n";
const std::string SILENT_HOST = "\nホストから応答がありません\n";
const std::string RESEND_REQUEST = "\n再送要求がありました\n";
// Two lines: the first is for a failed check, the second for a refused packet in general. A packet
// refused for its length or for a raw control byte shows the second line alone.
const std::string CRC = "\nCRCが一致しません\nデーターエラー、再送中\n";

const StepRow STEP_ROWS[] = {
    {"silence, receiving", S::wait_dle, Mode::receiving, "", false, none, NO_END, S::nak, "", T1},
    {"silence, sending", S::wait_dle, Mode::sending, "", false, none, NO_END, S::enquire, "", T1},
    // More than sixteen silences in a row end a wait for acknowledgements; they are counted
    // apart from the NAKs. A packet awaited counts silence once, in the NAK state that follows.
    {"seventeenth silence, sending", S::wait_dle, Mode::sending, "", false, sixteen_silences,
     RX_TOO_MANY_NAKS, S::wait_dle, "", T1 + SILENT_HOST},
    {"silence after sixteen NAKs, sending", S::wait_dle, Mode::sending, "", false, sixteen_naks,
     NO_END, S::enquire, "", T1},
    {"silence after sixteen NAKs, receiving", S::wait_dle, Mode::receiving, "", false, sixteen_naks,
     NO_END, S::nak, "", T1},
    {"0x1E", S::wait_dle, Mode::sending, "\x1E", false, enq_two, NO_END, S::wait_dle, "", ""},
    {"DLE", S::wait_dle, Mode::receiving, "\x10", false, enq_two, NO_END, S::after_dle, "", ""},
    {"ENQ", S::wait_dle, Mode::receiving, "\x05", false, none, NO_END, S::ack, "", ""},
    {"ETX", S::wait_dle, Mode::receiving, "\x03", false, none, NO_END, S::nak, "", "\nget ETX\n"},
    {"NAK, receiving", S::wait_dle, Mode::receiving, "\x15", false, none, NO_END, S::wait_dle, "",
     RESEND_REQUEST},
    {"NAK, sending", S::wait_dle, Mode::sending, "\x15", false, none, NO_END, S::enquire, "",
     RESEND_REQUEST},
    {"text", S::wait_dle, Mode::receiving, "x", false, enq_two, NO_END, S::wait_dle, "", ""},
    {"abort key", S::wait_dle, Mode::receiving, "", true, none, LINK_ABORT_KEY, S::wait_dle, "",
     ""},
    {"four DLE", S::wait_dle, Mode::receiving, "\x10\x10\x10\x10", false, none, NO_END,
     S::after_dle, "", ""},

    {"silence, receiving", S::after_dle, Mode::receiving, "", false, none, NO_END, S::nak, "",
     "Timeout 2\n"},
    {"silence, sending", S::after_dle, Mode::sending, "", false, none, NO_END, S::enquire, "",
     "Timeout 2\n"},
    {"seventeenth silence, sending", S::after_dle, Mode::sending, "", false, sixteen_silences,
     RX_TOO_MANY_NAKS, S::wait_dle, "", "Timeout 2\n" + SILENT_HOST},
    {"'B'", S::after_dle, Mode::receiving, "B", false, none, NO_END, S::sequence, "", ""},
    {"';'", S::after_dle, Mode::receiving, ";", false, none, NO_END, S::wait_dle, "", ""},
    {"ENQ", S::after_dle, Mode::receiving, "\x05", false, none, NO_END, S::ack, "", ""},
    {"other", S::after_dle, Mode::receiving, "x", false, none, NO_END, S::wait_dle, "", ""},
    {"digit: acknowledgement", S::after_dle, Mode::sending, "4", false, four_sent, 0, S::wait_dle,
     "", ""},
    {"digit: nothing outstanding", S::after_dle, Mode::sending, "4", false, none, NO_END,
     S::wait_dle, "", ""},
    {"first ENQ reply", S::after_dle, Mode::sending, "4", false, enq_two, NO_END, S::wait_dle, "",
     ""},
    {"equal second reply", S::after_dle, Mode::sending, "4", false, enq_one_digit4, NO_END,
     S::resend, "", ""},
    {"different second reply", S::after_dle, Mode::sending, "5", false, enq_one_digit4, NO_END,
     S::enquire, "", ""},
    {"abort key", S::after_dle, Mode::sending, "", true, none, LINK_ABORT_KEY, S::wait_dle, "", ""},

    {"silence", S::sequence, Mode::receiving, "", false, none, NO_END, S::nak, "", "\nTimeout 3\n"},
    {"digit", S::sequence, Mode::receiving, "4", false, none, NO_END, S::packet_bytes, "", ""},
    {"ENQ", S::sequence, Mode::receiving, "\x05", false, none, NO_END, S::ack, "", ""},
    {"letter", S::sequence, Mode::receiving, "N", false, none, NO_END, S::nak, "",
     "\nBad sequence\n\nTimeout 3\n"},
    {"abort key", S::sequence, Mode::receiving, "", true, none, LINK_ABORT_KEY, S::wait_dle, "",
     ""},

    {"raw ETX", S::packet_bytes, Mode::receiving, "\x03", false, none, NO_END, S::first_check, "",
     ""},
    {"quoted ETX is data", S::packet_bytes, Mode::receiving,
     "\x10"
     "C",
     false, none, NO_END, S::packet_bytes, "", ""},
    {"quoted 'B' pair is data", S::packet_bytes, Mode::receiving,
     "\x10"
     "B",
     false, none, NO_END, S::packet_bytes, "", ""},
    {"raw ENQ", S::packet_bytes, Mode::receiving, "\x05", false, none, NO_END, S::ack, "", ""},
    {"silence", S::packet_bytes, Mode::receiving, "", false, none, NO_END, S::nak, "",
     "\nTimeout 4\n"},
    {"raw NAK", S::packet_bytes, Mode::receiving, "\x15", false, none, NO_END, S::packet_bytes, "",
     ""},
    {"malformed DLE pair", S::packet_bytes, Mode::receiving, "\x10\x30", false, none, NO_END,
     S::packet_bytes, "", ""},
    {"abort key", S::packet_bytes, Mode::receiving, "", true, none, NO_END, S::packet_bytes, "",
     ""},
    {"raw ETX after the abort key", S::packet_bytes, Mode::receiving, "\x03", false, abandoned,
     RX_ABANDONED, S::wait_dle, "", ""},
    {"raw ENQ after the abort key", S::packet_bytes, Mode::receiving, "\x05", false, abandoned,
     RX_ABANDONED, S::wait_dle, "", ""},
    {"silence after the abort key", S::packet_bytes, Mode::receiving, "", false, abandoned,
     RX_ABANDONED, S::wait_dle, "", "\nTimeout 4\n"},
    {"byte after the abort key", S::packet_bytes, Mode::receiving, "x", false, abandoned, NO_END,
     S::packet_bytes, "", ""},

    {"silence", S::first_check, Mode::receiving, "", false, none, NO_END, S::nak, "",
     "\nTimeout 5\n"},
    {"raw control byte", S::first_check, Mode::receiving, "\x15", false, none, NO_END, S::nak, "",
     "\nTimeout 5\n"},
    {"byte, method 0", S::first_check, Mode::receiving, "x", false, none, NO_END, S::verify_sum, "",
     ""},
    {"byte, method 1", S::first_check, Mode::receiving, "x", false, method1, NO_END, S::more_check,
     "", ""},
    {"byte, method 3", S::first_check, Mode::receiving, "x", false, method3, NO_END, S::more_check,
     "", ""},
    {"abort key", S::first_check, Mode::receiving, "", true, none, LINK_ABORT_KEY, S::wait_dle, "",
     ""},

    {"silence", S::more_check, Mode::receiving, "", false, method1, NO_END, S::nak, "",
     "\nTimeout 6\n"},
    {"raw control byte", S::more_check, Mode::receiving, "\x03", false, method1, NO_END, S::nak, "",
     "\nTimeout 6\n"},

    {"bad check", S::verify_sum, Mode::receiving, "", false, sum_checked, NO_END, S::nak, "", CRC},

    {"NAK", S::nak, Mode::receiving, "", false, none, NO_END, S::wait_dle, "\x15", ""},
    {"NAK after a failure", S::nak, Mode::receiving, "", false, failure_sent, NO_END, S::wait_dle,
     "", ""},
    // Each give-up says why.
    {"seventeenth NAK", S::nak, Mode::receiving, "", false, sixteen_naks, RX_TOO_MANY_NAKS,
     S::wait_dle, "", "\n再送を 16 回求めても正しいパケットが届きません\n"},
    {"ACK", S::ack, Mode::receiving, "", false, none, NO_END, S::wait_dle,
     "\x10"
     "3",
     ""},
    {"ACK, sending", S::ack, Mode::sending, "", false, none, NO_END, S::wait_dle,
     "\x10"
     "3",
     ""},
    {"enquire", S::enquire, Mode::sending, "", false, none, NO_END, S::wait_dle, "\x05\x05", ""},
};

class Receiver : public LinkTest {
protected:
    Receiver() {
        a.link.sender.current_seq = 3;
        a.link.sender.last_acked = 3;
    }
    int16_t receive(Mode mode, S first = S::wait_dle) {
        a.link.receiver.rx_state = first;
        return packet_receive(a.link, mode);
    }
};

TEST_F(Receiver, EachStateAndInput) {
    for (const StepRow& row : STEP_ROWS) {
        LinkBench bench;
        SimMachine& machine = bench.m;
        Agent& b = bench.a;
        b.shell.options.message_bits = 2;
        b.link.sender.current_seq = 3;
        b.link.sender.last_acked = 3;
        b.link.receiver.rx_state = row.from;
        machine.set_keyboard(true);
        row.setup(b);
        machine.host_send(row.input);
        if (row.key) machine.push_keys(" ");
        (void)machine.take_sent();
        machine.clear_console();

        RxRun run{row.mode, 0};
        std::optional<int16_t> r = rx_step(b.link, run);
        // The host's abort needs the fourth read.
        for (int i = 0; i < 3 && row.input == "\x10\x10\x10\x10" && !r; ++i)
            r = rx_step(b.link, run);
        const std::string name = std::string(to_string(row.from)) + ", " + row.what;
        if (row.input == "\x10\x10\x10\x10") {
            EXPECT_EQ(r.value_or(NO_END), LINK_HOST_ABORT) << name;
        } else {
            EXPECT_EQ(r.value_or(NO_END), row.result) << name;
            const S next = b.link.receiver.rx_state;
            EXPECT_EQ(next, row.next)
                << name << ": went to " << to_string(next) << ", not " << to_string(row.next);
        }
        EXPECT_EQ(hex(machine.take_sent()), hex(row.sent)) << name;
        EXPECT_EQ(machine.console(), row.console) << name;
    }
}

TEST_F(Receiver, StepEffects) {
    // The enquiry bookkeeping of state 1 and 2.
    a.link.receiver.enq_replies = 2;
    m.host_send("\x1E");
    RxRun run{Mode::sending, 0};
    a.link.receiver.rx_state = S::wait_dle;
    ASSERT_FALSE(rx_step(a.link, run));
    EXPECT_EQ(a.link.receiver.enq_replies, 2) << "0x1E keeps the expectation";
    m.host_send("x");
    ASSERT_FALSE(rx_step(a.link, run));
    EXPECT_EQ(a.link.receiver.enq_replies, 0) << "another byte cancels it";

    a.link.receiver.enq_replies = 2;
    m.host_send("7");
    a.link.receiver.rx_state = S::after_dle;
    ASSERT_FALSE(rx_step(a.link, run));
    EXPECT_EQ(a.link.receiver.enq_digit, 7);
    EXPECT_EQ(a.link.receiver.enq_replies, 1);
    EXPECT_EQ(a.link.sender.last_acked, 3) << "a reply is not an acknowledgement";

    // Packet bytes: a raw control byte marks the packet, a byte past the limit too.
    a.link.receiver.rx_state = S::sequence;
    a.link.sender.cached_seq = 5;
    m.host_send("4");
    ASSERT_FALSE(rx_step(a.link, run));
    EXPECT_EQ(a.link.sender.cached_seq, -1);
    EXPECT_EQ(a.link.packet.length, 1);
    m.host_send("\x15");
    ASSERT_FALSE(rx_step(a.link, run));
    EXPECT_EQ(a.link.receiver.rx_error, RxFault::raw_control);
    EXPECT_EQ(a.link.packet.length, 1) << "the raw byte is dropped";
    m.host_send(
        "\x10"
        "C");
    ASSERT_FALSE(rx_step(a.link, run));
    EXPECT_EQ(a.link.packet.length, 2);
    EXPECT_EQ(a.link.packet.bytes[1], 0x03);
}

// Which digits acknowledge: only one that names a packet of ours that is outstanding.
TEST_F(Receiver, OnlyAnOutstandingPacketOfOursIsAcknowledged) {
    struct Case {
        const char* what;
        char digit;
        bool taken;
    };
    // last_acked 3; 4 and 5 have gone out; 6 waits for room, not sent yet.
    const Case cases[] = {
        {"the oldest outstanding", '4', true},
        {"the newest that went out, and all before it", '5', true},
        {"a duplicate of the last", '3', false},
        {"a late one, already acknowledged", '1', false},
        {"one not yet sent", '6', false},
        {"one beyond what exists", '8', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a.link.sender.current_seq = 6;
        a.link.sender.last_acked = 3;
        a.link.sender.error_count = 3;
        for (int s : {4, 5}) {
            a.link.window[s].state = SlotState::pending;
            a.link.window[s].kind = SlotKind::text;
        }
        a.link.window[6].state = SlotState::free;
        a.link.window[6].kind = SlotKind::data;
        m.host_send(std::string(1, c.digit));
        a.link.receiver.rx_state = S::after_dle;
        RxRun run{Mode::sending, 0};
        const std::optional<int16_t> r = rx_step(a.link, run);
        EXPECT_EQ(a.link.receiver.rx_state, S::wait_dle);
        if (c.taken) {
            EXPECT_EQ(r.value_or(NO_END), 0);
            EXPECT_EQ(a.link.sender.last_acked, c.digit - '0');
            EXPECT_EQ(a.link.window[4].state, SlotState::free);
            EXPECT_EQ(a.link.sender.error_count, 2);
        } else {
            EXPECT_FALSE(r) << "the run goes on";
            EXPECT_EQ(a.link.sender.last_acked, 3);
            EXPECT_EQ(a.link.window[4].state, SlotState::pending);
            EXPECT_EQ(a.link.window[5].state, SlotState::pending);
            EXPECT_EQ(a.link.sender.error_count, 3);
        }
    }
}

TEST_F(Receiver, AcknowledgementNamingTheHostsOwnPacketIsIgnored) {
    // The host's packet 4 has been accepted and waits to be taken.
    a.link.sender.current_seq = 4;
    a.link.window[4].state = SlotState::pending;
    a.link.window[4].kind = SlotKind::data;
    a.link.window[4].file = nullptr;
    m.host_send(ack(4));
    a.link.receiver.rx_state = S::wait_dle;
    RxRun run{Mode::receiving, 0};
    ASSERT_FALSE(rx_step(a.link, run));
    EXPECT_FALSE(rx_step(a.link, run));
    EXPECT_EQ(a.link.sender.last_acked, 3);
    EXPECT_EQ(a.link.window[4].state, SlotState::pending) << "still there for the caller";
}

class ReceiverPackets : public Receiver {};

TEST_F(ReceiverPackets, NextInSequenceIsAcceptedWithoutAnAnswer) {
    m.host_send("\x1E\x10;" + frame(4, "Nhello"));
    ASSERT_EQ(receive(Mode::receiving), 1);
    EXPECT_EQ(a.link.sender.current_seq, 4);
    EXPECT_EQ(a.link.packet.length, 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.link.packet.bytes.get()), 7), "4Nhello");
    EXPECT_EQ(a.link.window[4].state, SlotState::pending);
    EXPECT_EQ(a.link.window[4].length, 7);
    EXPECT_EQ(a.link.window[4].kind, SlotKind::data);
    EXPECT_EQ(a.link.window[4].file, nullptr);
    EXPECT_EQ(sent_new(), "");
}

TEST_F(ReceiverPackets, EmptyPacketShowsNoTypeOfAnEarlierOne) {
    a.link.packet.bytes[1] = 'T';
    m.host_send(frame(4, ""));
    ASSERT_EQ(receive(Mode::receiving), 1);
    EXPECT_EQ(a.link.packet.length, 1);
    EXPECT_EQ(a.link.packet.bytes[1], 0);
}

TEST_F(ReceiverPackets, DuplicateIsAcknowledgedAgainOutOfSequenceRefused) {
    m.host_send(frame(3, "Nold") + frame(6, "Nfar") + frame(4, "Nnew"));
    ASSERT_EQ(receive(Mode::receiving), 1);
    EXPECT_EQ(sent_new(), ack(3) + static_cast<char>(NAK));
    EXPECT_EQ(a.link.sender.current_seq, 4);
}

TEST_F(ReceiverPackets, AfterDleBThePacketGoesOnFromItsDigit) {
    quote_preset(a.link.quote, 3);  // 0x02 travels as DLE 'B'
    const std::string packet = frame(4, std::string("T\x02X", 3));
    ASSERT_NE(packet.find("\x10"
                          "B",
                          2),
              std::string::npos)
        << "the data holds a DLE 'B' pair";
    m.host_send(packet.substr(2));
    ASSERT_EQ(receive(Mode::receiving, S::sequence), 1);
    EXPECT_EQ(a.link.packet.length, 4);
    EXPECT_EQ(a.link.packet.bytes[2], 0x02);
}

TEST_F(ReceiverPackets, BadCheckIsRefusedWithTheCrcText) {
    a.link.check.method = CheckMethod::crc16;
    std::string bad = frame(4, "Nabc");
    bad[4] = 'z';
    m.host_send(bad + frame(4, "Nabc"));
    ASSERT_TRUE(run_up_to_accepting(a.link, Mode::receiving, 4));
    EXPECT_EQ(a.link.receiver.nak_count, 1);
    EXPECT_EQ(a.link.receiver.damage_naks, 1);
    ASSERT_EQ(packet_receive(a.link, Mode::receiving), 1);
    EXPECT_EQ(sent_new(), std::string(1, NAK));
    EXPECT_EQ(m.console(), CRC);
}

TEST_F(ReceiverPackets, OverlongPacketIsRefusedWithoutTheCrcText) {
    a.link.block_bytes = 16;
    const std::string fits = "N" + std::string(17, 'x');  // block_bytes + 2 after the digit
    m.host_send(frame(4, fits + "y") + frame(4, fits));
    ASSERT_EQ(receive(Mode::receiving), 1);
    EXPECT_EQ(sent_new(), std::string(1, NAK));
    EXPECT_EQ(m.console(), "\nデーターエラー、再送中\n");
    EXPECT_EQ(a.link.packet.length, 19);
}

TEST_F(ReceiverPackets, RawControlByteInsideIsRefused) {
    std::string packet = frame(4, "Nab");
    // Lands between 'a' and 'b'. Dropping the byte alone would leave data that matches its check,
    // so the packet is refused because of the mark, not because of the sum.
    packet.insert(5, "\x15");  // NAK, which preset 1 quotes (rsraw keeps no raw XON/XOFF)
    m.host_send(packet + frame(4, "Nab"));
    ASSERT_EQ(receive(Mode::receiving), 1);
    EXPECT_EQ(sent_new(), std::string(1, NAK));
    EXPECT_EQ(m.console(), "\nデーターエラー、再送中\n");
}

// Two good packets that are not taken (duplicates) take one NAK back; a packet taken in sequence
// pays for them all: the budget is for NAKs without progress (it counted over the whole run, and
// a download over a line that damages a quarter of the packets ran out of it within seconds).
TEST_F(ReceiverPackets, DuplicatesTakeNaksBackAndAPacketTakenAllOfThem) {
    a.link.receiver.nak_count = 3;
    a.link.receiver.damage_naks = 2;
    m.host_send(frame(3, "Na") + frame(3, "Na") + frame(4, "Nb"));
    ASSERT_TRUE(run_up_to_accepting(a.link, Mode::receiving, 4));
    EXPECT_EQ(a.link.receiver.nak_count, 2);
    EXPECT_EQ(a.link.receiver.good_run, 0);
    ASSERT_EQ(packet_receive(a.link, Mode::receiving), 1);
    EXPECT_EQ(a.link.receiver.nak_count, 0);
    EXPECT_EQ(a.link.receiver.good_run, 0);
    EXPECT_EQ(a.link.receiver.damage_naks, 0);
}

TEST(NakBudget, PacketsThatFollowARefusedOneCostNothing) {
    // The agent waits for 4. What the host sends, up to the packet 4 that is accepted.
    QuoteTable q;
    quote_preset(q, 1);
    auto good = [&q](int seq) { return link_test::frame(seq, "Nx", CheckMethod::checksum, q); };
    std::string bad = good(4);
    bad[4] = 'y';  // the check fails
    std::string bad5 = good(5);
    bad5[4] = 'y';
    struct Case {
        const char* what;
        int16_t host_window;  // the host's send-ahead, as the negotiation agreed it
        std::string host;
        int16_t nak_count;
        size_t naks_sent;  // unchanged on the wire: every refusal is a NAK
    };
    const std::string enq(1, ENQ);
    const std::string nine_followers =
        good(5) + good(6) + good(7) + good(8) + good(9) + good(0) + good(1) + good(2) + good(5);
    const Case cases[] = {
        {"a damaged packet and the two that followed it", 8, bad + good(5) + good(6) + good(4), 1,
         3},
        {"out of sequence with nothing refused before", 8, good(6) + good(4), 1, 1},
        // Damaged or not, a follower goes again with the packet it followed.
        {"a damaged one among the followers", 8, bad + bad5 + good(6) + good(4), 1, 3},
        {"more followers than a send-ahead of 8 holds", 8, bad + nine_followers + good(4), 2, 10},
        // The free tail is the host's own window: with 2 ahead, a third follower is no follower.
        {"a window of 2: two followers are free", 2, bad + good(5) + good(6) + good(4), 1, 3},
        {"a window of 2: the third follower costs a NAK", 2,
         bad + good(5) + good(6) + good(7) + good(4), 2, 4},
        {"no send-ahead: every refusal counts", 0, bad + good(5) + good(4), 2, 2},
        // The host's ENQ starts its next round: what follows it is not a follower.
        {"damaged again after the host's ENQ", 8, bad + good(5) + enq + bad + good(4), 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkBench bench;
        SimMachine& m = bench.m;
        Agent& a = bench.a;
        a.link.receiver.host_send_ahead = c.host_window;
        a.link.sender.current_seq = 3;
        a.link.sender.last_acked = 3;
        m.host_send(c.host);
        ASSERT_TRUE(run_up_to_accepting(a.link, Mode::receiving, 4));
        EXPECT_EQ(a.link.receiver.nak_count, c.nak_count);
        ASSERT_EQ(packet_receive(a.link, Mode::receiving), 1);
        EXPECT_EQ(a.link.sender.current_seq, 4);
        std::string sent = m.take_sent();
        sent.erase(std::remove(sent.begin(), sent.end(), '3'), sent.end());  // answers to ENQ
        sent.erase(std::remove(sent.begin(), sent.end(), DLE), sent.end());
        EXPECT_EQ(sent, std::string(c.naks_sent, NAK));
    }
}

// While the agent waits for the acknowledgement of its own packets 4 and 5, after the host's 3:
// what becomes of a sound packet of the host's. Its next one after all of ours is taken, its 3
// again is acknowledged again; any other breaks the exchange and is refused at once with a
// failure packet (it was acknowledged as a duplicate, or refused with NAK, until the time-outs
// gave up). During a resend the receiving rules still hold.
TEST(SendingMode, AHostPacketIsTakenAcknowledgedAgainOrRefusedAtOnce) {
    enum class Then { taken, acknowledged_again, refused, nak };
    struct Case {
        const char* what;
        int digit;
        std::string type;
        int16_t last_acked = 3;
        int16_t transmitted = 5;
        bool resending = false;
        Then then;
    };
    const Case cases[] = {
        {"the next one after all of ours", 6, "TD", 3, 5, false, Then::taken},
        {"its own last one again", 3, "TU", 3, 5, false, Then::acknowledged_again},
        {"numbered as our latest", 5, "TD", 3, 5, false, Then::refused},
        {"numbered as one of ours", 4, "TD", 3, 5, false, Then::refused},
        {"far beyond", 8, "Nxy", 3, 5, false, Then::refused},
        {"its last one after it acknowledged ours", 3, "TU", 4, 5, false, Then::refused},
        {"after ours while our latest waits for room", 5, "TD", 3, 4, false, Then::refused},
        {"during a resend", 8, "TD", 3, 5, true, Then::nak},
    };
    QuoteTable q;
    quote_preset(q, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkBench bench;
        SimMachine& m = bench.m;
        Agent& a = bench.a;
        SenderState& tx = a.link.sender;
        ReceiverState& rx = a.link.receiver;
        rx.host_seq = 3;
        tx.current_seq = 5;
        tx.last_acked = c.last_acked;
        tx.transmitted_seq = c.transmitted;
        tx.resending = c.resending;
        for (int s = 4; s <= 5; ++s) {
            a.link.window[s].state = SlotState::pending;
            a.link.window[s].kind = SlotKind::text;
            a.link.window[s].kept_length = 2;
        }
        // A refusal's NAK, or the agent's answer, is followed by the acknowledgement of 5.
        m.host_send(link_test::frame(c.digit, c.type, CheckMethod::checksum, q) +
                    link_test::ack(5));
        rx.rx_state = S::wait_dle;
        const int16_t r = packet_receive(a.link, Mode::sending);
        const std::string sent = m.take_sent();
        switch (c.then) {
            case Then::taken:
                EXPECT_EQ(r, 1);
                EXPECT_EQ(sent, "");
                EXPECT_EQ(tx.current_seq, 6);
                break;
            case Then::acknowledged_again:
                EXPECT_EQ(r, 0);
                EXPECT_EQ(sent,
                          "\x10"
                          "3");
                EXPECT_EQ(tx.last_acked, 5);
                break;
            case Then::refused:
                EXPECT_EQ(r, -1);
                EXPECT_NE(sent.find(c.type[0] == 'T' ? "FNInvalid T Packet" : "FNUnknown packet"),
                          std::string::npos)
                    << hex(sent);
                EXPECT_EQ(a.link.failure_state, FailureState::sent);
                EXPECT_NE(m.console().find("送信中にホストから応答でないパケット (" +
                                           c.type.substr(0, 2) + ")"),
                          std::string::npos)
                    << m.console();
                break;
            case Then::nak:
                EXPECT_EQ(r, 0);
                EXPECT_EQ(sent, std::string(1, NAK));
                break;
        }
    }
}

TEST_F(ReceiverPackets, ALineThatDamagesEveryPacketStillEndsTheRun) {
    // A host with a window of two: packet 4 always damaged, 5 and 6 after it, then its ENQ and
    // the next round. Each round costs one NAK; sixteen leave the run going (a packet taken then
    // pays for them), the seventeenth ends it, saying that the line is too noisy.
    a.link.receiver.host_send_ahead = 2;
    std::string bad = frame(4, "Nx");
    bad[4] = 'y';
    const std::string round = bad + frame(5, "Ny") + frame(6, "Nz") + std::string(1, ENQ);
    std::string rounds;
    for (int i = 0; i < 16; ++i) rounds += round;
    m.host_send(rounds + frame(4, "Nx"));
    ASSERT_TRUE(run_up_to_accepting(a.link, Mode::receiving, 4));
    EXPECT_EQ(a.link.receiver.nak_count, 16);
    ASSERT_EQ(packet_receive(a.link, Mode::receiving), 1);
    EXPECT_EQ(a.link.receiver.nak_count, 0);
    send_ack(a.link, 4);
    a.link.sender.current_seq = 3;
    a.link.sender.last_acked = 3;
    m.clear_console();
    m.host_send(rounds + round);
    EXPECT_EQ(receive(Mode::receiving), RX_TOO_MANY_NAKS);
    EXPECT_NE(m.console().find("回線の雑音でパケットが壊れ続けています。-w でブロックを小さく"),
              std::string::npos)
        << m.console();
}

TEST_F(ReceiverPackets, SeventeenNaksEndTheRun) {
    m.host_send(std::string(17, ETX));
    EXPECT_EQ(receive(Mode::receiving), RX_TOO_MANY_NAKS);
    EXPECT_EQ(sent_new(), std::string(16, NAK));
    EXPECT_EQ(m.console().find("回線の雑音"), std::string::npos) << "nothing was damaged";
}

TEST_F(ReceiverPackets, AbortKeyDuringPacketBytesWaitsForItsEnd) {
    const std::string packet = frame(4, "Nabcd");
    m.host_send(packet.substr(0, 6));
    m.push_keys(" ");
    host = [&](const std::string&) {
        if (a.link.receiver.rx_error == RxFault::abandoned) m.host_send(packet.substr(6));
    };
    EXPECT_EQ(receive(Mode::receiving), RX_ABANDONED);
    EXPECT_EQ(sent_new(), "") << "neither acknowledged nor refused";
    EXPECT_EQ(a.link.sender.current_seq, 3);
}

TEST_F(ReceiverPackets, AbortKeyOutsideAPacketEndsAtOnce) {
    m.push_keys(" ");
    EXPECT_EQ(receive(Mode::receiving), LINK_ABORT_KEY);
}

TEST_F(ReceiverPackets, FourDleAbortEndsAtOnceEvenInsideAPacket) {
    m.host_send(
        "\x10"
        "B4N\x10\x10\x10\x10");
    // Inside a packet a DLE followed by another would count as a malformed pair. The byte layer
    // counts the run underneath, and its fourth DLE ends the run without waiting for an ETX.
    EXPECT_EQ(receive(Mode::receiving), LINK_HOST_ABORT);
    EXPECT_EQ(sent_new(), "");
}

TEST_F(ReceiverPackets, SilenceWhileAwaitingAPacketGivesANak) {
    host = [&](const std::string& fresh) {
        // The host reacts to the NAK, so the packet arrives after exactly one time-out.
        if (fresh.find(NAK) != std::string::npos) m.host_send(frame(4, "Nx"));
    };
    ASSERT_EQ(receive(Mode::receiving), 1);
    EXPECT_EQ(sent(), std::string(1, NAK));
    EXPECT_EQ(m.console(), T1);
}

TEST_F(ReceiverPackets, EqualEnquiryRepliesResendDifferentOnesAskAgain) {
    a.link.sender.send_ahead = 2;
    ASSERT_EQ(send_text(a.link, "TA"), 0);  // 4
    ASSERT_EQ(send_text(a.link, "TB"), 0);  // 5
    (void)sent_new();
    int enquiries = 0;
    bool resent = false;
    host = [&](const std::string& fresh) {
        if (fresh.find(std::string(2, ENQ)) != std::string::npos) {
            // First answer 3 then 4 (different), then 3 twice.
            m.host_send(++enquiries == 1 ? ack(3) + "\x1E" + ack(4) : ack(3) + ack(3));
        } else if (fresh.find(frame(4, "TA") + frame(5, "TB")) != std::string::npos) {
            resent = true;
            m.host_send(ack(5));
        }
    };
    ASSERT_EQ(window_drain(a.link, 0), 0);
    EXPECT_EQ(enquiries, 2);
    EXPECT_TRUE(resent);
    EXPECT_EQ(a.link.sender.last_acked, 5);
    const std::string packets = frame(4, "TA") + frame(5, "TB");
    EXPECT_EQ(sent(), packets + std::string(4, ENQ) + packets);
}

TEST_F(ReceiverPackets, EnquiryWhileDrainingLeavesOurPacketToBeResent) {
    // TC is lost on the way. The host asks where the agent stands: the answer names TC, but TC
    // stays unacknowledged, so the agent's own enquiry later finds the host behind and resends it.
    ASSERT_EQ(send_text(a.link, "TC"), 0);  // 4
    const std::string tc = sent_new();
    int stage = 0;
    host = [&](const std::string& fresh) {
        if (stage == 0) {
            m.host_send(std::string(1, ENQ));
            stage = 1;
        } else if (stage == 1 && fresh.find(ack(4)) != std::string::npos) {
            EXPECT_EQ(a.link.window[4].state, SlotState::pending) << "our packet is still pending";
            EXPECT_EQ(a.link.sender.last_acked, 3);
            stage = 2;
        } else if (stage == 2 && fresh.find(std::string(2, ENQ)) != std::string::npos) {
            m.host_send(ack(3) + ack(3));
            stage = 3;
        } else if (stage == 3 && fresh.find(tc) != std::string::npos) {
            m.host_send(ack(4));
            stage = 4;
        }
    };
    ASSERT_EQ(window_drain(a.link, 0), 0);
    EXPECT_EQ(stage, 4);
    EXPECT_EQ(sent(), tc + ack(4) + std::string(2, ENQ) + tc);
    EXPECT_EQ(a.link.sender.last_acked, 4);
}

TEST_F(ReceiverPackets, SilentHostWhileDrainingEndsTheWait) {
    // The host never answers: the wait ends by itself, without the operator's abort key.
    ASSERT_EQ(send_text(a.link, "TC"), 0);
    const std::string tc = sent_new();
    EXPECT_EQ(window_drain(a.link, 0), RX_TOO_MANY_NAKS);
    std::string asks;
    // Sixteen silences each bring one enquiry of two ENQs. The seventeenth ends the wait without
    // another.
    for (int i = 0; i < 16; ++i) asks += std::string(2, ENQ);
    EXPECT_EQ(hex(sent()), hex(tc + asks)) << "no NAK while acknowledgements are awaited";
}

TEST_F(ReceiverPackets, RepairedLossesNeverAddUpToGivingUp) {
    // Stop-and-wait: every TC's acknowledgement is lost once, the host answers the agent's two
    // ENQs, and acknowledges the resent packet. Many such rounds in one run must all succeed.
    int enquiries = 0;
    host = [&](const std::string& fresh) {
        if (fresh.find(std::string(2, ENQ)) != std::string::npos) {
            ++enquiries;
            const int d = a.link.sender.current_seq;
            m.host_send(ack(d) + ack(d));
        } else if (enquiries > 0 && fresh.find("TC") != std::string::npos) {
            m.host_send(ack(a.link.sender.current_seq));
            enquiries = 0;
        }
    };
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(send_text(a.link, "TC"), 0);
        ASSERT_EQ(window_drain(a.link, 0), 0);
        EXPECT_EQ(a.link.receiver.silent_waits, 0);
    }
    EXPECT_EQ(a.link.receiver.nak_count, 0) << "no NAK state ran";
}

// A host that goes on answering without taking anything: the rounds are bounded, the transfer
// ends with a failure packet and a message that tells what went wrong.
TEST_F(ReceiverPackets, RoundsWithoutProgressEndTheTransfer) {
    const std::string ALTERED = "回線がデータを変えているようです";
    const std::string NO_PROGRESS = "応答はありますが転送が進まないので処理を中断します";
    struct Case {
        const char* what;
        bool refuse;     // NAK each time the packet comes (else silence until asked)
        char second;     // the digit of the second reply to each enquiry
        size_t resends;  // how many times TC goes out again before the end
        std::string message;
    };
    const Case cases[] = {
        // A line that alters a byte of the packet: the host refuses it every time.
        {"the same packet refused again and again", true, '3', 10, ALTERED},
        // A lost acknowledgement the host does not repeat; or a host stuck after giving up. Each
        // round follows a 16-second silence, so fewer rounds end it.
        {"a host that answers enquiries and never acknowledges", false, '3', 4, NO_PROGRESS},
        // Replies that never agree: no resend, but no end either without a bound.
        {"replies that never agree", true, '2', 0, NO_PROGRESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkBench bench;
        SimMachine& machine = bench.m;
        Agent& b = bench.a;
        b.shell.options.message_bits = 1;
        b.link.sender.current_seq = 3;
        b.link.sender.last_acked = 3;
        ASSERT_EQ(send_text(b.link, "TC"), 0);  // 4
        const std::string tc = machine.take_sent();
        std::string wire = tc;
        uint64_t idles = 0;
        machine.on_idle = [&] {
            const std::string fresh = machine.take_sent();
            wire += fresh;
            if (++idles > 3000) {
                machine.close_line();
                return;
            }
            if (fresh.find(std::string(2, ENQ)) != std::string::npos) {
                machine.host_send(ack(3) + std::string{DLE, c.second});
            } else if (c.refuse && fresh.find(tc) != std::string::npos) {
                machine.host_send(std::string(1, NAK));
            }
        };
        EXPECT_EQ(window_drain(b.link, 0), -1);
        wire += machine.take_sent();
        machine.on_idle = nullptr;
        EXPECT_LT(idles, 3000u) << "ended by itself";
        size_t sent_again = 0;
        for (size_t at = wire.find(tc, 1); at != std::string::npos; at = wire.find(tc, at + 1))
            ++sent_again;
        EXPECT_EQ(sent_again, c.resends);
        EXPECT_NE(wire.find(frame(4, "FATransfer cancelled")), std::string::npos) << hex(wire);
        EXPECT_EQ(b.link.failure_state, FailureState::sent);
        EXPECT_NE(machine.console().find(c.message), std::string::npos) << machine.console();
        if (c.message == ALTERED) {
            EXPECT_NE(machine.console().find("-k"), std::string::npos) << "quoting suggested";
        }
    }
}

TEST_F(ReceiverPackets, ProgressStartsTheRoundsAgain) {
    // Each TC is refused ten times, then taken: as many rounds as the bound allows, every time.
    int refusals = 0;
    host = [&](const std::string& fresh) {
        if (fresh.find(std::string(2, ENQ)) != std::string::npos) {
            m.host_send(ack(a.link.sender.last_acked) + ack(a.link.sender.last_acked));
        } else if (fresh.find("TC") != std::string::npos) {
            if (refusals++ < 10) {
                m.host_send(std::string(1, NAK));
            } else {
                refusals = 0;
                m.host_send(ack(a.link.sender.current_seq));
            }
        }
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(send_text(a.link, "TC"), 0);
        ASSERT_EQ(window_drain(a.link, 0), 0);
    }
    EXPECT_EQ(a.link.failure_state, FailureState::none);
}

TEST_F(ReceiverPackets, ByteBetweenRepliesCancelsTheExpectation) {
    a.link.sender.current_seq = 5;
    for (int s : {4, 5}) {
        a.link.window[s].state = SlotState::pending;
        a.link.window[s].kind = SlotKind::text;
    }
    a.link.receiver.rx_state = S::enquire;
    // After the ENQs: a reply, a stray byte, then a digit that is an acknowledgement.
    m.host_send(ack(4) + "x" + ack(5));
    EXPECT_EQ(packet_receive(a.link, Mode::sending), 0);
    EXPECT_EQ(a.link.sender.last_acked, 5);
    EXPECT_EQ(sent_new(), std::string(2, ENQ));
}

TEST_F(ReceiverPackets, AwaitPacketReturnsAtOnceWhenAPacketWaits) {
    a.link.sender.current_seq = 4;
    a.link.window[4].state = SlotState::pending;
    EXPECT_EQ(await_packet(a.link, RxState::wait_dle), 0);
    EXPECT_EQ(m.idle_count(), 0u);

    send_ack(a.link, 4);
    m.host_send(frame(5, "TC"));
    EXPECT_EQ(await_packet(a.link, RxState::wait_dle), 0);
    EXPECT_EQ(a.link.sender.current_seq, 5);
}

TEST_F(ReceiverPackets, AwaitPacketFailsWhenTheReceiverFails) {
    m.host_send("\x10\x10\x10\x10");
    // The receiver's own code, here the host's abort, is not passed on: the caller sees -1.
    EXPECT_EQ(await_packet(a.link, RxState::wait_dle), -1);
}

TEST(RxStateNames, EveryStateHasOne) {
    // The states are numbered from 1 to 13 without gaps. A state added above 13 is not covered
    // until this bound is raised.
    for (int16_t s = 1; s <= 13; ++s) {
        const std::string name = to_string(static_cast<RxState>(s));
        EXPECT_NE(name, "invalid") << s;
    }
    EXPECT_STREQ(to_string(RxState::resend), "resend");
}

}  // namespace
