/*
 * Plays both sides of a simulated serial link: the test queues host bytes with host_send, and a
 * Handler takes the driver's part through port reads and writes. open_port hooks the Handler to
 * vector 0x0C and opens the interrupt path; queued bytes then reach Handler::bytes when a call
 * such as dos_time, idle, port_out or interrupts_enable gives the machine an interrupt point.
 * Tests set up a blocking or error condition first, pass such a point, then compare the recorded
 * bytes and statuses with the peek functions, which read state without disturbing it.
 */
#include "platform/sim_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A receive handler shaped like the driver's: status, error reset, data, end of interrupt.
struct Handler {
    Machine* m = nullptr;
    uint16_t data_port = 0x30;
    uint16_t status_port = 0x32;
    // When false, IR4 stays in service after the handler returns, so the next byte cannot enter
    // it.
    bool send_eoi = true;
    // When false, the byte stays in the USART and the request remains pending.
    bool read_data = true;
    int depth = 0;
    int max_depth = 0;
    std::string bytes;
    // One entry per handler call, so its size counts calls even when read_data is false.
    std::vector<uint8_t> statuses;

    static void isr(void* context) {
        auto* h = static_cast<Handler*>(context);
        ++h->depth;
        if (h->depth > h->max_depth) h->max_depth = h->depth;
        h->m->interrupts_enable();  // the driver re-enables at once; IR4 must not nest
        const uint8_t status = h->m->port_in(h->status_port);
        h->statuses.push_back(status);
        // 0x38 covers the three error bits. 0x37 carries the error reset (0x10) and also RTS
        // (0x20), so clearing an error releases a held line as a side effect.
        if ((status & 0x38) != 0) h->m->port_out(h->status_port, 0x37);
        if (h->read_data) h->bytes.push_back(static_cast<char>(h->m->port_in(h->data_port)));
        // The EOI follows the data read: until it is written IR4 is still in service, which is
        // what keeps depth at 1 although interrupts are already enabled.
        if (h->send_eoi) h->m->port_out(0x00, 0x20);
        --h->depth;
    }
};

// The driver's open: vector, IR4 unmasked, receive interrupt enabled.
void open_port(SimMachine& m, Handler& h) {
    h.m = &m;
    // Nothing may be delivered while the vector, mask and receive enable are half set. The closing
    // interrupts_enable is itself an interrupt point, so bytes queued before the open arrive
    // before this function returns.
    m.interrupts_disable();
    m.set_vector(0x0C, InterruptVector{&Handler::isr, &h});
    // Clears bit 4 alone and keeps the other masks: the initial 0x7C becomes 0x6C.
    m.port_out(0x02, static_cast<uint8_t>(m.port_in(0x02) & 0xEF));
    m.port_out(0x37, 0x01);
    m.interrupts_enable();
}

TEST(SimMachine, DeliversEachByteAtTheNextInterruptPoint) {
    SimMachine m;
    Handler h;
    open_port(m, h);
    // The explicit length is needed because the second byte is NUL, where a plain C string would
    // end.
    m.host_send(std::string("a\0\x10\xff", 4));
    EXPECT_EQ(h.bytes, "") << "host_send is not an interrupt point";
    (void)m.dos_time();
    EXPECT_EQ(h.bytes, std::string("a\0\x10\xff", 4));
    // One dos_time call delivers all four bytes as consecutive handler calls, not nested ones.
    EXPECT_EQ(h.max_depth, 1);
    EXPECT_EQ(m.peek_isr(), 0);
    EXPECT_EQ(m.pending_host_bytes(), 0u);
}

TEST(SimMachine, HoldsTheInterruptWhileAConditionIsMissing) {
    struct Case {
        const char* name;
        void (*block)(SimMachine&);
        // Null when the condition is not lifted again; the case then ends after the blocked
        // checks.
        void (*unblock)(SimMachine&);
    };
    const Case cases[] = {
        {"interrupts disabled", [](SimMachine& m) { m.interrupts_disable(); },
         [](SimMachine& m) { m.interrupts_enable(); }},
        {"IR4 masked", [](SimMachine& m) { m.port_out(0x02, 0xFF); },
         [](SimMachine& m) { m.port_out(0x02, 0xEF); }},
        {"8255 receive enable reset", [](SimMachine& m) { m.port_out(0x37, 0x00); },
         [](SimMachine& m) { m.port_out(0x37, 0x01); }},
        {"no handler", [](SimMachine& m) { m.set_vector(0x0C, {}); }, nullptr},
    };
    for (const Case& c : cases) {
        SimMachine m;
        Handler h;
        open_port(m, h);
        c.block(m);
        m.host_send("xy");
        (void)m.port_in(0x33);
        (void)m.dos_key();
        EXPECT_EQ(h.bytes, "") << c.name;
        // The count includes the byte already sitting in the USART, hence 2 and not 1.
        EXPECT_EQ(m.pending_host_bytes(), 2u) << c.name;
        if (c.unblock == nullptr) continue;
        c.unblock(m);
        (void)m.dos_time();
        EXPECT_EQ(h.bytes, "xy") << c.name;
    }
}

TEST(SimMachine, WithoutEoiTheHandlerIsNotEnteredAgain) {
    SimMachine m;
    Handler h;
    h.send_eoi = false;
    open_port(m, h);
    m.host_send("abc");
    (void)m.dos_time();
    (void)m.dos_time();
    EXPECT_EQ(h.bytes, "a");
    EXPECT_EQ(m.peek_isr(), 0x10);
    // Delivery is tried on entry to port_out, before the write takes effect, so this EOI does not
    // bring in 'b' itself; the next dos_time does.
    m.port_out(0x00, 0x20);  // the EOI comes late, from the foreground
    EXPECT_EQ(m.peek_isr(), 0x00);
    (void)m.dos_time();
    EXPECT_EQ(h.bytes, "ab");
    EXPECT_EQ(m.peek_isr(), 0x10);
}

TEST(SimMachine, AHandlerThatLeavesTheByteIsAskedAgainLater) {
    SimMachine m;
    Handler h;
    h.read_data = false;
    open_port(m, h);
    m.host_send("z");
    (void)m.dos_time();
    EXPECT_EQ(h.statuses.size(), 1u) << "no loop on a byte nobody takes";
    (void)m.dos_time();
    EXPECT_EQ(h.statuses.size(), 2u);
}

TEST(SimMachine, RtsOffStopsTheFlowAfterTheByteInTheUsart) {
    SimMachine m;
    Handler h;
    open_port(m, h);
    // Holding interrupts off keeps 'a' in the USART while RTS drops. Command 0x07 lacks the RTS
    // bit 0x20 that 0x27 has, so 'b' and 'c' stay with the host.
    m.interrupts_disable();
    m.host_send("abc");  // 'a' is already in the USART
    m.port_out(0x32, 0x07);
    EXPECT_FALSE(m.peek_rts());
    m.interrupts_enable();
    EXPECT_EQ(h.bytes, "a");
    (void)m.dos_time();
    EXPECT_EQ(h.bytes, "a");
    m.port_out(0x32, 0x27);
    EXPECT_TRUE(m.peek_rts());
    (void)m.dos_time();
    EXPECT_EQ(h.bytes, "abc");
}

TEST(SimMachine, ALineErrorShowsInTheStatusUntilErrorReset) {
    SimMachine m;
    Handler h;
    open_port(m, h);
    m.interrupts_disable();
    // The error attaches to the next byte sent, so it must be injected before 'a'.
    m.inject_line_error(0x20);
    m.host_send("a");  // in the USART already
    m.host_send("bc");
    m.port_out(0x32, 0x07);  // a hold: the handler's error reset turns RTS on again
    m.interrupts_enable();
    // With RTS off only 'a' could come. Its status shows 0x20, the handler answers with 0x37, RTS
    // returns, and 'b' and 'c' follow within the same interrupts_enable.
    EXPECT_EQ(h.bytes, "abc");
    ASSERT_EQ(h.statuses.size(), 3u);
    EXPECT_EQ(h.statuses[0] & 0x38, 0x20);
    EXPECT_EQ(h.statuses[1] & 0x38, 0);
    EXPECT_EQ(h.statuses[2] & 0x38, 0);
    EXPECT_TRUE(m.peek_rts());
    EXPECT_EQ(m.peek_status(0) & 0x38, 0);
}

TEST(SimMachine, ErrorBitsStayUntilCommandBit4) {
    SimMachine m;
    m.inject_line_error(0x08);
    m.host_send("q");
    EXPECT_EQ(m.port_in(0x32), 0x01 | 0x02 | 0x04 | 0x08);
    EXPECT_EQ(m.port_in(0x30), 'q');
    // 0x3A is the error bits plus 0x02, the byte-waiting bit. Reading 'q' cleared 0x02, so only
    // the injected 0x08 is left.
    EXPECT_EQ(m.port_in(0x32) & 0x3A, 0x08) << "sticky after the byte is read";
    m.port_out(0x32, 0x27);
    EXPECT_EQ(m.port_in(0x32) & 0x38, 0x08) << "0x27 has no error reset";
    m.port_out(0x32, 0x37);
    EXPECT_EQ(m.port_in(0x32), 0x05);
}

TEST(SimMachine, TheLineFeedsOnlyTheAttachedUsart) {
    const struct {
        int port_select;
        // Selections 3 and 9 expect the same ports as 0: an unknown selection falls back to the
        // first USART.
        uint16_t data, status;
    } cases[] = {
        {0, 0x30, 0x32}, {1, 0xB1, 0xB3}, {2, 0xB9, 0xBB}, {3, 0x30, 0x32}, {9, 0x30, 0x32}};
    for (const auto& c : cases) {
        SimMachine m;
        Handler h;
        h.data_port = c.data;
        h.status_port = c.status;
        m.attach_line(c.port_select);
        open_port(m, h);
        m.host_send("k");
        (void)m.dos_time();
        EXPECT_EQ(h.bytes, "k") << "port_select " << c.port_select;
        m.port_out(c.data, 'o');
        // Picks a data port of a USART that is not attached, to show that output is collected from
        // there too.
        m.port_out(0x30 == c.data ? 0xB1 : 0x30, 'p');
        EXPECT_EQ(m.take_sent(), "op") << "every data port goes to the line";
        EXPECT_EQ(m.take_sent(), "");
    }
}

TEST(SimMachine, CtsIsPortBBit6ActiveLow) {
    SimMachine m;
    EXPECT_EQ(m.port_in(0x33) & 0x40, 0);
    m.set_cts(false);
    EXPECT_EQ(m.port_in(0x33) & 0x40, 0x40);
    m.set_cts(true);
    EXPECT_EQ(m.port_in(0x33) & 0x40, 0);
}

TEST(SimMachine, RecordsEveryPortWriteInOrder) {
    SimMachine m;
    Handler h;
    open_port(m, h);
    m.clear_port_writes();
    m.host_send("A");
    m.port_out(0x30, 'x');
    // The status has no error bits, so the handler writes no 0x37 and its EOI is its only entry.
    const std::vector<PortWrite> want = {{0x00, 0x20}, {0x30, 'x'}};
    EXPECT_EQ(m.port_writes(), want) << "the handler's EOI comes first, at the entry";
    m.clear_port_writes();
    EXPECT_TRUE(m.port_writes().empty());
}

TEST(SimMachine, PeeksChangeNothing) {
    SimMachine m;
    m.host_send("ab");
    // Repeated so that a peek that consumed a byte or changed a flag would show in the next round.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m.peek_status(0), 0x07);
        EXPECT_EQ(m.peek_imr(), 0x7C);
        EXPECT_TRUE(m.peek_rts());
        EXPECT_FALSE(m.peek_rx_interrupt_enabled());
        EXPECT_TRUE(m.peek_interrupts_enabled());
    }
    EXPECT_EQ(m.pending_host_bytes(), 2u);
    EXPECT_TRUE(m.port_writes().empty());
}

TEST(SimMachine, ClockStartsAtItsDefaultAndCarriesOver) {
    SimMachine m;
    DosTime t = m.dos_time();
    EXPECT_EQ(t.hours, 21);
    EXPECT_EQ(t.minutes, 5);
    EXPECT_EQ(t.seconds, 9);
    LocalDateTime l = m.local_time();
    EXPECT_EQ(l.year, 1995);
    EXPECT_EQ(l.month, 3);
    EXPECT_EQ(l.day, 7);
    m.set_time(LocalDateTime{1996, 2, 28, 23, 59, 59});
    // One second turns 23:59:59 on Feb 28 into midnight on Feb 29; the 86400 seconds of a full day
    // then reach Mar 1.
    m.advance_seconds(1 + 86400);
    l = m.local_time();
    EXPECT_EQ(l.month, 3) << "1996 is a leap year: Feb 29 comes first";
    EXPECT_EQ(l.day, 1);
    EXPECT_EQ(l.hours, 0);
    EXPECT_EQ(l.seconds, 0);
}

TEST(SimMachine, IdleCallsTheHookThenMovesTheClockOnlyWithoutBytes) {
    SimMachine m;
    Handler h;
    open_port(m, h);
    int calls = 0;
    m.on_idle = [&] {
        ++calls;
        // The clock starts at second 9. The first idle moves it to 10, this byte holds it there in
        // the second, step 0 holds it in the third, and step 5 takes it to 15.
        if (calls == 2) m.host_send("r");
    };
    m.idle();
    EXPECT_EQ(m.dos_time().seconds, 10);
    m.idle();
    EXPECT_EQ(m.dos_time().seconds, 10) << "the hook's byte stops the clock";
    EXPECT_EQ(h.bytes, "r");
    m.set_idle_step(0);
    m.idle();
    EXPECT_EQ(m.dos_time().seconds, 10);
    m.set_idle_step(5);
    m.idle();
    EXPECT_EQ(m.dos_time().seconds, 15);
    EXPECT_EQ(m.idle_count(), 4u);
    EXPECT_EQ(calls, 4);
}

TEST(SimMachine, IdleKeepsTimeMovingForBytesThatCannotArrive) {
    SimMachine m;  // the port is not open: nothing could take the byte
    m.host_send("x");
    // If an undeliverable byte stopped the clock, a caller idling towards a timeout would never
    // reach it.
    m.idle();
    EXPECT_EQ(m.dos_time().seconds, 10);
}

TEST(SimMachine, KeysComeInOrderAndNotWithoutAKeyboard) {
    SimMachine m;
    EXPECT_TRUE(m.has_keyboard());
    EXPECT_EQ(m.dos_key(), -1);
    m.push_keys(" y");
    EXPECT_EQ(m.dos_key(), ' ');
    EXPECT_EQ(m.dos_key(), 'y');
    EXPECT_EQ(m.dos_key(), -1);
    m.push_keys("n");
    // The queued 'n' must not show through: without a keyboard dos_key gives -1, as for an empty
    // queue.
    m.set_keyboard(false);
    EXPECT_FALSE(m.has_keyboard());
    EXPECT_EQ(m.dos_key(), -1);
}

TEST(SimMachine, LineClosesAfterTheLastQueuedByte) {
    SimMachine m;
    Handler h;
    EXPECT_FALSE(m.line_closed());
    m.host_send("ab");
    m.close_line();
    EXPECT_FALSE(m.line_closed());
    // The close waits for the queue. Opening the port drains both bytes, and only then does
    // line_closed turn true.
    open_port(m, h);
    EXPECT_EQ(h.bytes, "ab");
    EXPECT_TRUE(m.line_closed());
}

TEST(SimMachine, ConsoleAndErrorsAreKeptApart) {
    SimMachine m;
    m.console_write("out", 3);
    m.error_write("err", 3);
    EXPECT_EQ(m.console(), "out");
    EXPECT_EQ(m.errors(), "err");
    m.clear_console();
    m.clear_errors();
    EXPECT_EQ(m.console(), "");
    EXPECT_EQ(m.errors(), "");
}

TEST(SimMachine, VectorsKeepWhatWasSet) {
    SimMachine m;
    EXPECT_TRUE(m.get_vector(0x0C).empty());
    int x = 0;
    // The context is not a Handler, which is harmless only because no byte is sent and IR4 is
    // still masked, so isr never runs.
    m.set_vector(0x0C, InterruptVector{&Handler::isr, &x});
    EXPECT_EQ(m.get_vector(0x0C).context, &x);
    EXPECT_TRUE(m.get_vector(0x0D).empty());
}

}  // namespace
