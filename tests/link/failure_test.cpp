#include "link/failure.h"

#include <gtest/gtest.h>

#include <string>

#include "link/link_fixture.h"
#include "link/receiver.h"
#include "link/sender.h"

using namespace link_test;

namespace {

class Failure : public LinkTest {
protected:
    Failure() {
        a.link.sender.current_seq = 4;
        a.link.sender.last_acked = 4;
    }
    int16_t receive() {
        a.link.receiver.rx_state = RxState::wait_dle;
        return packet_receive(a.link, ReceiveMode::receiving);
    }
};

TEST_F(Failure, AgentsFailureGoesUnderTheCurrentNumberOnce) {
    m.host_send(frame(5, "Ndata"));
    ASSERT_EQ(receive(), 1);
    a.link.window[2].state = SlotState::pending;  // emptied by the reset
    a.link.sender.cached_seq = 2;
    send_failure(a.link, "EWrite failure");
    EXPECT_EQ(sent_new(), frame(5, "FEWrite failure"));
    EXPECT_EQ(a.link.failure_state, FailureState::sent);
    EXPECT_EQ(a.link.sender.current_seq, 5);
    EXPECT_EQ(a.link.window[5].kind, SlotKind::failure);
    EXPECT_EQ(a.link.window[2].state, SlotState::free);
    EXPECT_EQ(a.link.sender.cached_seq, -1);

    send_failure(a.link, "ATransfer cancelled");
    EXPECT_EQ(sent_new(), "");

    // No NAK after a failure has passed, but the count goes on.
    m.host_send(std::string(1, ETX) + frame(6, "Nnext"));
    ASSERT_TRUE(run_up_to_accepting(a.link, ReceiveMode::receiving, 6));
    EXPECT_EQ(a.link.receiver.nak_count, 1);
    ASSERT_EQ(packet_receive(a.link, ReceiveMode::receiving), 1);
    EXPECT_EQ(sent_new(), "");
}

TEST_F(Failure, FailureWithPacketsOutstandingKeepsItsOwnBytes) {
    // Two packets outstanding with a window of one. Should anything be read before the failure
    // goes out, a stray host packet is stored in PacketBuffer (and refused); the failure's bytes
    // go all the same.
    a.link.sender.send_ahead = 0;
    a.link.sender.current_seq = 0;
    a.link.sender.last_acked = 0;
    ASSERT_EQ(send_text(a.link, "TA"), 0);  // 1
    a.link.sender.send_ahead = 1;
    ASSERT_EQ(send_text(a.link, "TB"), 0);  // 2
    a.link.sender.send_ahead = 0;
    (void)sent_new();
    host = [&](const std::string&) {
        if (a.link.sender.last_acked == 0) m.host_send(frame(0, "Nold") + ack(1));
    };
    send_failure(a.link, "EWrite failure");
    EXPECT_EQ(sent_new(), frame(2, "FEWrite failure"));
}

TEST_F(Failure, GoesOutAtOnceWhateverIsOutstanding) {
    // A window that no acknowledgement empties (the error rule has cut the send-ahead to 0) is
    // often why the transfer fails: the failure packet must not wait for room in it.
    for (const int16_t outstanding : {0, 1, 3}) {
        SCOPED_TRACE(outstanding);
        LinkBench bench;
        Agent& b = bench.a;
        b.link.sender.current_seq = 0;
        b.link.sender.last_acked = 0;
        for (int16_t i = 0; i < outstanding; ++i) {
            b.link.sender.send_ahead = 9;
            ASSERT_EQ(send_text(b.link, "TX"), 0);
        }
        b.link.sender.send_ahead = 0;
        (void)bench.m.take_sent();
        int idles = 0;
        bench.m.on_idle = [&] {
            if (++idles > 100) bench.m.close_line();
        };
        send_failure(b.link, "ATransfer cancelled");
        EXPECT_EQ(idles, 0) << "nothing is awaited before it";
        EXPECT_EQ(bench.m.take_sent(), link_test::frame(outstanding, "FATransfer cancelled",
                                                        CheckMethod::checksum, b.link.quote));
        EXPECT_EQ(b.link.failure_state, FailureState::sent);
        // Its acknowledgement, and only that, frees it.
        bench.m.host_send(ack(outstanding));
        b.link.receiver.rx_state = RxState::wait_dle;
        EXPECT_EQ(packet_receive(b.link, ReceiveMode::sending), 0);
        EXPECT_EQ(b.link.sender.last_acked, outstanding);
    }
}

TEST_F(Failure, FrIsATextAndLeavesRoomForARealFailure) {
    ASSERT_EQ(send_text(a.link, "Fr"), 0);
    EXPECT_EQ(sent_new(), frame(5, "Fr"));
    EXPECT_EQ(a.link.failure_state, FailureState::none);
    a.link.sender.send_ahead = 1;
    send_failure(a.link, "MFile not found");
    EXPECT_EQ(sent_new(), frame(5, "FMFile not found"));
}

struct HostFailureCase {
    std::string packet;
    std::string shown;
};

TEST_F(Failure, HostsFailureIsShownWithoutItsCodeLetterAndAcknowledged) {
    const HostFailureCase cases[] = {
        {"FAUser abort", "User abort: 中断要求を受け取りました\n"},
        {"FA", ": 中断要求を受け取りました\n"},
        {"F", ": 中断要求を受け取りました\n"},
    };
    for (const HostFailureCase& c : cases) {
        a.link.failure_state = FailureState::none;
        a.link.sender.current_seq = 4;
        a.link.sender.last_acked = 4;
        m.clear_console();
        m.host_send(frame(7, c.packet));  // out of sequence: taken all the same
        EXPECT_EQ(receive(), RX_ABANDONED) << c.packet;
        EXPECT_EQ(m.console(), c.shown) << c.packet;
        EXPECT_EQ(sent_new(), ack(7)) << c.packet;
        EXPECT_EQ(a.link.failure_state, FailureState::received);
        // The host numbers its next packet after its failure packet.
        EXPECT_EQ(a.link.sender.current_seq, 7);
        EXPECT_EQ(a.link.sender.last_acked, 7);
    }
    send_failure(a.link, "ATransfer cancelled");
    EXPECT_EQ(sent_new(), "") << "no failure packet of our own after the host's";
}

TEST(FailurePassed, TheHostsNextPacketIsReceivedAndTaken) {
    struct Case {
        const char* what;
        bool ours;         // our failure packet (else the host's)
        std::string more;  // what the host sends after the failure, before its next packet
    };
    const Case cases[] = {
        // Our failure packet's acknowledgement went to the terminal state, which drops it.
        {"ours, its acknowledgement dropped", true, ""},
        {"ours, acknowledged now", true, ack(5)},
        {"the host's", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkBench bench;
        SimMachine& m = bench.m;
        Agent& a = bench.a;
        a.link.sender.current_seq = 4;
        a.link.sender.last_acked = 4;
        if (c.ours) {
            m.host_send(frame(5, "Nxyz", CheckMethod::checksum, a.link.quote));
            ASSERT_EQ(await_packet(a.link, RxState::wait_dle), 0);
            send_failure(a.link, "NNot implemented");  // the host's packet is not acknowledged
        } else {
            m.host_send(frame(5, "FAGave up", CheckMethod::checksum, a.link.quote));
            ASSERT_EQ(await_packet(a.link, RxState::wait_dle), -1);
        }
        (void)m.take_sent();
        m.host_send(c.more + frame(6, "TDA.TXT", CheckMethod::checksum, a.link.quote));
        ASSERT_EQ(await_packet(a.link, RxState::wait_dle), 0);
        EXPECT_EQ(a.link.sender.current_seq, 6);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(a.link.packet.bytes.get()), 8), "6TDA.TXT");
        EXPECT_EQ(m.take_sent(), "") << "neither refused nor acknowledged before it is taken";
    }
}

TEST_F(Failure, HostsFailureTextIsTheHostsCodePage) {
    struct Case {
        int16_t level;
        std::string shown;
    };
    // "あ" in code page 932, then the same on the UTF-8 console; nothing at message level 0.
    const Case cases[] = {
        {2, "\xE3\x81\x82 full: 中断要求を受け取りました\n"},
        {1, "\xE3\x81\x82 full: 中断要求を受け取りました\n"},
        {0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        a.shell.options.message_bits = c.level;
        a.link.failure_state = FailureState::none;
        m.clear_console();
        m.host_send(frame(5, "FE\x82\xA0 full"));
        EXPECT_EQ(receive(), RX_ABANDONED);
        EXPECT_EQ(m.console(), c.shown);
    }
}

TEST_F(Failure, AwaitPacketFailsOnTheHostsFailure) {
    m.host_send(frame(5, "FEDisk full"));
    EXPECT_EQ(await_packet(a.link, RxState::wait_dle), -1);
    EXPECT_EQ(a.link.failure_state, FailureState::received);
}

}  // namespace
