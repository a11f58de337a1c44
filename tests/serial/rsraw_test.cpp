#include "serial/rsraw.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "platform/sim_machine.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

// RTS_ON and RTS_OFF differ only in bit 0x20. ERROR_RESET is RTS_ON with 0x10 added, so clearing a
// line error also switches RTS on.
constexpr uint8_t RTS_OFF = 0x07;
constexpr uint8_t RTS_ON = 0x27;
constexpr uint8_t ERROR_RESET = 0x37;
constexpr int PUMP_LIMIT = 20000;  // interrupt points a test may spend to let the line drain

struct RsFixture : ::testing::Test {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;

    void open(uint8_t port_select = 0) {
        m.attach_line(port_select);
        rig.open(port_select);
    }

    // Interrupt points until the handler has taken what the host sent (or the ring is full).
    void pump_until(uint32_t stored_or_dropped) {
        // The rs_rx_count call in the condition gives the line its chance to deliver. Overruns are
        // added because a byte that met a full ring has arrived too. They are counted over the
        // whole test, so the target is the unread bytes plus all earlier drops plus the new bytes.
        for (int i = 0; i < PUMP_LIMIT; ++i) {
            if (static_cast<uint32_t>(rs_rx_count(a.serial)) + a.serial.rs.overruns >=
                stored_or_dropped)
                return;
        }
        // FAIL leaves this helper only; the calling test still goes on to its own checks.
        FAIL() << "the line did not deliver " << stored_or_dropped << " bytes";
    }

    std::string read_all() {
        // The count is checked before rs_get because on an open line with an empty ring rs_get
        // would wait for a byte.
        std::string out;
        while (rs_rx_count(a.serial) > 0) out.push_back(static_cast<char>(rs_get(a.serial)));
        return out;
    }
};

std::string bytes_of(int from, int to) {
    std::string s;
    // The counter is an int so that a range up to 0xFF ends; an 8-bit counter would wrap to 0 and
    // never stop.
    for (int c = from; c <= to; ++c) s.push_back(static_cast<char>(c));
    return s;
}

}  // namespace

TEST_F(RsFixture, OpenInstallsTheHandlerAndUnmasksOnlyIr4) {
    // Read before open, so the expected mask follows from what was there: 0xEF clears bit 4, the
    // bit of IR4, and leaves the other lines as they were.
    const uint8_t imr = m.peek_imr();
    const InterruptVector before = m.get_vector(0x0C);
    m.clear_port_writes();
    open();
    const std::vector<PortWrite> expected = {{0x02, static_cast<uint8_t>(imr & 0xEF)},
                                             {0x37, 0x01}};
    EXPECT_EQ(m.port_writes(), expected);
    EXPECT_EQ(m.peek_imr(), imr & 0xEF);
    EXPECT_TRUE(m.peek_rx_interrupt_enabled());
    EXPECT_TRUE(m.peek_interrupts_enabled());
    const InterruptVector installed = m.get_vector(0x0C);
    EXPECT_EQ(installed.handler, &rs_isr);
    EXPECT_EQ(installed.context, &a.serial);
    EXPECT_EQ(a.serial.rs.saved_vector.handler, before.handler);
    EXPECT_EQ(a.serial.rs.saved_vector.context, before.context);
}

TEST_F(RsFixture, CloseRestoresTheMaskAndTheVectorFoundAtOpen) {
    const uint8_t imr = m.peek_imr();
    const InterruptVector before = m.get_vector(0x0C);
    open();
    m.clear_port_writes();
    rs_close(a.serial);
    EXPECT_EQ(m.port_writes(), (std::vector<PortWrite>{{0x02, imr}}));
    EXPECT_EQ(m.peek_imr(), imr);
    const InterruptVector after = m.get_vector(0x0C);
    EXPECT_EQ(after.handler, before.handler);
    EXPECT_EQ(after.context, before.context);
    EXPECT_TRUE(m.peek_interrupts_enabled());
    // A second open after close takes the line again.
    open();
    EXPECT_EQ(m.get_vector(0x0C).handler, &rs_isr);
    m.host_send("x");
    pump_until(1);
    EXPECT_EQ(read_all(), "x");
}

TEST_F(RsFixture, ASecondOpenNeverSavesOurOwnHandler) {
    const InterruptVector before = m.get_vector(0x0C);
    open();
    // If this open saved the current vector again, it would save rs_isr, and the close below would
    // leave that handler installed.
    open();
    rs_close(a.serial);
    EXPECT_EQ(m.get_vector(0x0C).handler, before.handler);
    EXPECT_EQ(m.get_vector(0x0C).context, before.context);
}

TEST_F(RsFixture, GetOnAnEmptyRingOfAClosedLineReturns) {
    open();
    m.close_line();
    EXPECT_EQ(rs_get(a.serial), 0);
}

TEST_F(RsFixture, PortSelectChoosesTheUsartAndTheRingIsAllData) {
    struct Row {
        uint8_t port_select;
        uint16_t data_port;
    };
    // Selects 1 and 2 have their own data ports; 0 and the others tried here use 0x30. The status
    // port lies two above the data port, so select 1 gives 0xB1 + 2 = 0xB3.
    for (const Row& r : {Row{0, 0x30}, Row{3, 0x30}, Row{9, 0x30}, Row{1, 0xB1}, Row{2, 0xB9}}) {
        SCOPED_TRACE("port_select " + std::to_string(r.port_select));
        test_support::AgentRig rig_sa;
        SimMachine& sm = rig_sa.m;
        Agent& sa = rig_sa.a;
        sm.attach_line(r.port_select);
        rig_sa.open(r.port_select);
        EXPECT_EQ(sa.serial.rs.config.rx_data_port, r.data_port);
        EXPECT_EQ(sa.serial.rs.config.tx_data_port, r.data_port);
        EXPECT_EQ(sa.serial.rs.config.status_port, r.data_port + 2);
        sm.clear_port_writes();
        rs_put(sa.serial, 'k');
        EXPECT_EQ(sm.port_writes(), (std::vector<PortWrite>{{r.data_port, 'k'}}));
        EXPECT_EQ(sm.take_sent(), "k");
        // RTS is always switched on the built-in port's command register.
        sm.clear_port_writes();
        rs_hold(sa.serial);
        rs_release(sa.serial);
        EXPECT_EQ(sm.port_writes(), (std::vector<PortWrite>{{0x32, RTS_OFF}, {0x32, RTS_ON}}));
        sm.host_send("r");
        for (int i = 0; i < PUMP_LIMIT && rs_rx_count(sa.serial) == 0; ++i) {
        }
        ASSERT_EQ(rs_rx_count(sa.serial), 1);
        EXPECT_EQ(rs_get(sa.serial), 'r');
        EXPECT_EQ(sa.serial.ring_memory[0], 'r');  // the ring starts at its memory's first byte
    }
}

TEST_F(RsFixture, HoldAndReleaseSwitchRts) {
    open();
    m.clear_port_writes();
    rs_hold(a.serial);
    EXPECT_FALSE(m.peek_rts());
    rs_release(a.serial);
    EXPECT_TRUE(m.peek_rts());
    EXPECT_EQ(m.port_writes(), (std::vector<PortWrite>{{0x32, RTS_OFF}, {0x32, RTS_ON}}));
}

TEST_F(RsFixture, XonAndXoffNeverReachTheRing) {
    open();
    const std::string all = bytes_of(0x00, 0xFF);
    m.host_send(all);
    // 256 values are sent and the two flow-control bytes are left out, so 254 remain to wait for.
    pump_until(254);
    std::string expected;
    for (char c : all)
        if (c != 0x11 && c != 0x13) expected.push_back(c);
    EXPECT_EQ(read_all(), expected);
}

TEST_F(RsFixture, EachByteEndsItsInterrupt) {
    open();
    m.clear_port_writes();
    m.host_send("ab\x11");
    pump_until(2);
    // The XON at the end is not stored, so pump_until can return before it is handled. These extra
    // interrupt points let it arrive, and its end-of-interrupt is the third write.
    for (int i = 0; i < 10; ++i) (void)rs_rx_count(a.serial);
    const std::vector<PortWrite> eoi(3, PortWrite{0x00, 0x20});
    EXPECT_EQ(m.port_writes(), eoi);
    EXPECT_EQ(m.peek_isr(), 0);
}

TEST_F(RsFixture, LineErrorIsResetAndTheByteKept) {
    for (uint8_t status : {uint8_t{0x08}, uint8_t{0x10}, uint8_t{0x20}}) {
        SCOPED_TRACE(status);
        test_support::AgentRig rig_sa;
        SimMachine& sm = rig_sa.m;
        Agent& sa = rig_sa.a;
        rig_sa.open();
        sm.clear_port_writes();
        sm.inject_line_error(status);
        sm.host_send("e");
        for (int i = 0; i < PUMP_LIMIT && rs_rx_count(sa.serial) == 0; ++i) {
        }
        EXPECT_EQ(sm.port_writes(), (std::vector<PortWrite>{{0x32, ERROR_RESET}, {0x00, 0x20}}));
        ASSERT_EQ(rs_rx_count(sa.serial), 1);
        EXPECT_EQ(rs_get(sa.serial), 'e');
    }
}

// The first byte is already in the USART when RTS goes off; the host holds the rest back.
TEST_F(RsFixture, HoldStopsTheFlowAfterTheByteInTheUsart) {
    open();
    // With interrupts off, the h waits in the USART until rs_hold has switched RTS off; otherwise
    // the handler could take it first and the i could follow before the hold.
    m.interrupts_disable();
    m.host_send("hi");
    rs_hold(a.serial);
    EXPECT_EQ(read_all(), "h");
    EXPECT_EQ(m.pending_host_bytes(), 1u);
    EXPECT_FALSE(m.peek_rts());
    rs_release(a.serial);
    pump_until(1);
    EXPECT_EQ(read_all(), "i");
}

TEST_F(RsFixture, LineErrorDuringAHoldSwitchesRtsOnAgain) {
    open();
    m.interrupts_disable();
    m.inject_line_error(0x10);
    m.host_send("hi");
    m.clear_port_writes();
    // The three writes expected below come out of this one call: the handler for the waiting byte
    // runs inside rs_hold, after RTS has gone off.
    rs_hold(a.serial);
    // The error reset (0x37) carries RTS on: the flow resumes before rs_release.
    EXPECT_TRUE(m.peek_rts());
    const std::vector<PortWrite> expected = {{0x32, RTS_OFF}, {0x32, ERROR_RESET}, {0x00, 0x20}};
    // The i may already have ended its own interrupt, so the list can be longer than three. The
    // size check also keeps begin() + 3 inside it.
    ASSERT_GE(m.port_writes().size(), expected.size());
    EXPECT_EQ(std::vector<PortWrite>(m.port_writes().begin(), m.port_writes().begin() + 3),
              expected);
    pump_until(2);
    EXPECT_EQ(read_all(), "hi");
}

TEST_F(RsFixture, RingHoldsAtMostSizeLessOneAndCountsTheOverflow) {
    open();
    std::string sent;
    // Letters from A to W, so none is taken for XON or XOFF. Of RING_SIZE + 9 bytes the ring keeps
    // RING_SIZE - 1, which leaves 10 overruns.
    for (int i = 0; i < RING_SIZE + 9; ++i) sent.push_back(static_cast<char>('A' + i % 23));
    m.host_send(sent);
    pump_until(static_cast<uint32_t>(sent.size()));
    EXPECT_EQ(rs_rx_count(a.serial), RING_SIZE - 1);
    EXPECT_EQ(a.serial.rs.overruns, 10u);
    // The unread bytes stay; the bytes that found the ring full are the ones lost.
    EXPECT_EQ(read_all(), sent.substr(0, RING_SIZE - 1));
    EXPECT_EQ(rs_rx_count(a.serial), 0);
}

TEST_F(RsFixture, CountAndReadCarryOnAcrossTheWrap) {
    open();
    // The lengths depend on RING_SIZE: 3000 bytes must fit at once, and 5000 in all must reach
    // past the end. Then write_pos is at 5000 - RING_SIZE and read_pos at 3000, and the difference
    // plus RING_SIZE is 2000.
    std::string first(3000, 'f');
    m.host_send(first);
    pump_until(3000);
    EXPECT_EQ(read_all(), first);
    std::string second;
    for (int i = 0; i < 2000; ++i) second.push_back(static_cast<char>(i % 251));
    // The handler would drop XON and XOFF, and pump_until(2000) would then run out of interrupt
    // points.
    for (char& c : second)
        if (c == 0x11 || c == 0x13) c = 0x12;
    m.host_send(second);
    pump_until(2000);
    // write_pos has wrapped past the end, read_pos has not.
    ASSERT_LT(a.serial.rs.ring.write_pos, a.serial.rs.ring.read_pos);
    EXPECT_EQ(rs_rx_count(a.serial),
              a.serial.rs.ring.write_pos - a.serial.rs.ring.read_pos + RING_SIZE);
    EXPECT_EQ(rs_rx_count(a.serial), 2000);
    EXPECT_EQ(read_all(), second);
    EXPECT_EQ(a.serial.rs.overruns, 0u);
}

// Random bursts and reads against a model of the ring: order kept, the overflow dropped and
// counted.
TEST_F(RsFixture, RandomBurstsAndReadsKeepOrderAcrossWrapsAndOverflow) {
    open();
    std::mt19937 rng(98);
    std::deque<char> model;
    uint32_t dropped = 0;
    for (int step = 0; step < 400; ++step) {
        if (rng() % 2 == 0) {
            std::string burst(rng() % 1500, '\0');
            for (char& c : burst) {
                c = static_cast<char>(rng());
                if (c == 0x11 || c == 0x13) c = 0x10;
            }
            // model.size() equals the unread bytes here, so this sum is where the count stands
            // before the burst; adding the burst length waits for its last byte.
            const uint32_t before = static_cast<uint32_t>(model.size()) + a.serial.rs.overruns;
            m.host_send(burst);
            pump_until(before + static_cast<uint32_t>(burst.size()));
            for (char c : burst) {
                if (model.size() < RING_SIZE - 1u) {
                    model.push_back(c);
                } else {
                    ++dropped;
                }
            }
        } else {
            const size_t n = rng() % 1500;
            // Stops at an empty model, since rs_get on the empty ring would wait.
            for (size_t i = 0; i < n && !model.empty(); ++i) {
                ASSERT_EQ(rs_get(a.serial), static_cast<uint8_t>(model.front())) << "step " << step;
                model.pop_front();
            }
        }
        ASSERT_EQ(rs_rx_count(a.serial), static_cast<int16_t>(model.size())) << "step " << step;
        ASSERT_EQ(a.serial.rs.overruns, dropped) << "step " << step;
    }
    // Makes sure the random run did fill the ring; otherwise the drop count would have been
    // compared only as 0.
    EXPECT_GT(dropped, 0u);
}

TEST_F(RsFixture, ResetBufferEmptiesTheRing) {
    open();
    m.host_send("abc");
    pump_until(3);
    rs_reset_buffer(a.serial);
    EXPECT_EQ(rs_rx_count(a.serial), 0);
    // The reset goes back to the start of the memory; moving read_pos up to write_pos would also
    // empty the ring but fail here.
    EXPECT_EQ(a.serial.rs.ring.read_pos, a.serial.rs.ring.start);
}

TEST_F(RsFixture, GetOnAnEmptyRingWaitsIdleForTheNextByte) {
    open();
    m.on_idle = [this] {
        if (m.idle_count() == 3) m.host_send("w");
    };
    EXPECT_EQ(rs_get(a.serial), 'w');
    EXPECT_GE(m.idle_count(), 3u);
}

TEST_F(RsFixture, PutWaitsForCtsAndWritesNothingMeanwhile) {
    open();
    m.set_cts(false);
    m.clear_port_writes();
    // Runs at the idle points of the wait: a port write seen there is a failure, and at a count of
    // 5 CTS comes back and ends the wait.
    m.on_idle = [this] {
        for (const PortWrite& w : m.port_writes())
            ADD_FAILURE() << "wrote " << w.port << " while CTS was off";
        if (m.idle_count() == 5) m.set_cts(true);
    };
    rs_put(a.serial, 'c');
    // Removed because the write of c is now in the list, and a later idle would report it as made
    // while CTS was off.
    m.on_idle = nullptr;
    EXPECT_EQ(m.port_writes(), (std::vector<PortWrite>{{0x30, 'c'}}));
    EXPECT_EQ(m.take_sent(), "c");
    EXPECT_TRUE(m.console().empty());
}

TEST_F(RsFixture, CtsHeldOffDropsTheByteAfterThirtySecondsAndSaysSoOnce) {
    open();
    m.set_cts(false);
    m.clear_port_writes();
    const DosTime t0 = m.dos_time();
    rs_put(a.serial, 'x');
    const DosTime t1 = m.dos_time();
    // Hours are left out, so the difference is taken modulo 3600. From 59:50 to 00:20 it is 20 -
    // 3590 = -3570, and adding 3600 gives 30.
    const int waited_s =
        ((t1.minutes * 60 + t1.seconds) - (t0.minutes * 60 + t0.seconds) + 3600) % 3600;
    EXPECT_EQ(waited_s, 30);
    EXPECT_TRUE(m.port_writes().empty());
    EXPECT_EQ(m.take_sent(), "");
    const std::string told = m.console();
    EXPECT_NE(told.find("CTS"), std::string::npos) << told;
    // Further bytes while CTS stays off go at once, without another wait or message.
    const uint64_t idles = m.idle_count();
    rs_put(a.serial, 'y');
    EXPECT_EQ(m.idle_count(), idles);
    EXPECT_EQ(m.console(), told);
    // CTS back: bytes flow again.
    m.set_cts(true);
    rs_put(a.serial, 'z');
    EXPECT_EQ(m.take_sent(), "z");
    // A later hold-off waits the full time again, but the console is not told twice.
    m.set_cts(false);
    rs_put(a.serial, 'q');
    // The z that got through makes the wait start afresh, while y above added no idle; hence the
    // count since then belongs to q.
    EXPECT_GT(m.idle_count(), idles + 20);
    EXPECT_EQ(m.console(), told);
    EXPECT_EQ(m.take_sent(), "");
}
