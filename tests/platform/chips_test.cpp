/*
 * Plays known sequences of calls into the simulated serial chip, parallel port and interrupt
 * controller, and compares status bits, data and return values with worked-out results. A test
 * builds its own chip object, so it starts from the chip's initial state, but the steps inside it
 * build on one another and can't be reordered freely. Received bytes go in by a direct call and
 * come out through the data read, while interrupt requests are raised, acknowledged and ended in
 * that order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/pic8259.h"
#include "platform/ppi8255.h"
#include "platform/usart8251.h"

namespace {

TEST(Usart8251, ReceiverFifoStatusAndCommands) {
    Usart8251 u;
    EXPECT_EQ(u.status(), 0x05) << "TxRDY and TxEMPTY, nothing received";
    EXPECT_TRUE(u.rts());
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(u.receive(bytes, 3, 0x10), 3u);
    // 0x17 is the idle 0x05 plus RxRDY 0x02 plus the 0x10 passed to receive().
    EXPECT_EQ(u.read_status(), 0x17) << "RxRDY and the overrun of the head byte";
    EXPECT_EQ(u.read_data(), 1);
    EXPECT_EQ(u.read_data(), 2);
    EXPECT_EQ(u.read_data(), 3);
    EXPECT_EQ(u.status() & Usart8251::STATUS_RXRDY, 0);
    EXPECT_EQ(u.read_data(), 3) << "an empty holding register keeps its last byte";
    EXPECT_EQ(u.bytes_read(), 3u);
    u.write_command(0x07);
    EXPECT_FALSE(u.rts());
    // The error outlives the bytes: the FIFO is empty by now, yet 0x10 stays until a command has
    // the error reset bit. 0x07 lacks it; 0x37 is 0x27 with that bit added, so 0x27 is what
    // remains as the command.
    EXPECT_EQ(u.status() & Usart8251::STATUS_ERRORS, 0x10);
    u.write_command(0x37);
    EXPECT_TRUE(u.rts());
    EXPECT_EQ(u.status(), 0x05);
    EXPECT_EQ(u.command(), 0x27) << "error reset is an action, not a state";
}

TEST(Usart8251, FifoTakesNoMoreThanItsRoom) {
    Usart8251 u;
    uint8_t block[Usart8251::RX_FIFO_SIZE + 10] = {};
    for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(i);
    // The ten bytes too many are not taken, and the return value is how the caller learns where to
    // resume.
    EXPECT_EQ(u.receive(block, sizeof block), Usart8251::RX_FIFO_SIZE);
    EXPECT_EQ(u.rx_room(), 0u);
    for (size_t i = 0; i < Usart8251::RX_FIFO_SIZE; ++i) {
        ASSERT_EQ(u.read_data(), static_cast<uint8_t>(i));
    }
    EXPECT_EQ(u.receive(block, 2), 2u) << "wraps around";
    EXPECT_EQ(u.read_data(), 0);
    EXPECT_EQ(u.read_data(), 1);
}

// A read from the line lands in one piece even where the FIFO's memory wraps round, and each
// byte keeps the error bits it came with.
TEST(Usart8251, FifoKeepsOrderAndErrorsAcrossItsEnd) {
    Usart8251 u;
    // Filling and draining all but three places leaves the FIFO empty but three short of its end,
    // so the next five bytes have to be split.
    std::vector<uint8_t> block(Usart8251::RX_FIFO_SIZE - 3);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(u.receive(block.data(), block.size()), block.size());
    for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(u.read_data(), block[i]);
    const uint8_t clean[] = {1, 2, 3, 4, 5};
    const uint8_t damaged[] = {6, 7};
    EXPECT_EQ(u.receive(clean, sizeof clean), 5u) << "3 bytes at the end, 2 at the start";
    EXPECT_EQ(u.receive(damaged, sizeof damaged, Usart8251::STATUS_FE), 2u);
    for (uint8_t expected = 1; expected <= 5; ++expected) {
        // Damaged bytes already wait behind these five, but status must show the errors of the
        // head byte only.
        EXPECT_EQ(u.status() & Usart8251::STATUS_ERRORS, 0) << int{expected};
        EXPECT_EQ(u.read_data(), expected);
    }
    EXPECT_EQ(u.status() & Usart8251::STATUS_ERRORS, Usart8251::STATUS_FE);
    EXPECT_EQ(u.read_data(), 6);
    EXPECT_EQ(u.read_data(), 7);
    EXPECT_EQ(u.status() & Usart8251::STATUS_RXRDY, 0);
}

TEST(Ppi8255, BitSetResetAndModeWords) {
    Ppi8255 p;
    EXPECT_FALSE(p.rx_interrupt_enabled());
    // With bit 7 clear, bits 3 to 1 of the control word pick a port C bit and bit 0 is its new
    // value: 0x0F sets bit 7, turning 0x05 into 0x85, and 0x04 clears bit 2, giving 0x81. With bit
    // 7 set it is a mode word, and 0x82 clears port C.
    const struct {
        uint8_t control;
        uint8_t port_c;
    } steps[] = {{0x01, 0x01}, {0x05, 0x05}, {0x0F, 0x85}, {0x04, 0x81},
                 {0x00, 0x80}, {0x01, 0x81}, {0x82, 0x00}};
    for (const auto& s : steps) {
        p.write_control(s.control);
        EXPECT_EQ(p.read_port_c(), s.port_c) << "after control 0x" << std::hex << +s.control;
    }
    EXPECT_EQ(p.mode(), 0x82);
    // The bit is active low: it reads 0 while CTS is on and 1 once CTS is off.
    EXPECT_EQ(p.read_port_b() & Ppi8255::PORT_B_CS, 0);
    p.set_cts(false);
    EXPECT_EQ(p.read_port_b() & Ppi8255::PORT_B_CS, Ppi8255::PORT_B_CS);
}

TEST(Pic8259, MaskPriorityAndEndOfInterrupt) {
    Pic8259 pic;
    EXPECT_EQ(pic.read(true), 0x7C);
    pic.set_irq(4, true);
    EXPECT_EQ(pic.pending(), -1) << "IR4 masked";
    // Clears bit 4 of the initial mask 0x7C, which lets through the request that was already
    // waiting.
    pic.write(true, 0x6C);
    EXPECT_EQ(pic.read(true), 0x6C);
    ASSERT_EQ(pic.pending(), 4);
    // The vector is the base 0x08 plus the level 4.
    EXPECT_EQ(pic.acknowledge(4), 0x0C);
    EXPECT_EQ(pic.isr(), 0x10);
    pic.set_irq(4, true);
    EXPECT_EQ(pic.pending(), -1) << "not again before EOI";
    pic.set_irq(0, true);
    EXPECT_EQ(pic.pending(), 0) << "the timer has priority over the one in service";
    (void)pic.acknowledge(0);
    pic.write(false, 0x20);
    EXPECT_EQ(pic.isr(), 0x10) << "non-specific EOI ends the highest one, IR0";
    pic.write(false, 0x0B);  // OCW3: read ISR
    EXPECT_EQ(pic.read(false), 0x10);
    pic.write(false, 0x20);
    EXPECT_EQ(pic.isr(), 0x00);
    pic.write(false, 0x0A);  // OCW3: read IRR
    // The request raised during service stayed latched, so IR4 becomes pending again once its EOI
    // has been given.
    EXPECT_EQ(pic.read(false), 0x10);
    EXPECT_EQ(pic.pending(), 4);
    (void)pic.acknowledge(4);
    pic.write(false, 0x64);  // specific EOI, level 4
    EXPECT_EQ(pic.isr(), 0x00);
}

// Fully nested mode: the lowest requested, unmasked level is served unless a level at or above
// its priority (a lower or equal number) is in service; the mask does not hide an in-service one.
TEST(Pic8259, PendingFollowsFullyNestedPriority) {
    // In the row 0x24, 0x04, 0x10 the mask removes IR2, and IR5 ranks below IR4 in service, so
    // nothing is served.
    const struct {
        uint8_t irr, imr, isr;
        int served;
    } cases[] = {
        {0x00, 0x00, 0x00, -1}, {0x01, 0x00, 0x00, 0},  {0x80, 0x00, 0x00, 7},
        {0x90, 0x00, 0x00, 4},  {0x90, 0x10, 0x00, 7},  {0xFF, 0xFF, 0x00, -1},
        {0x10, 0x00, 0x10, -1}, {0x10, 0x00, 0x08, -1}, {0x10, 0x00, 0x20, 4},
        {0x04, 0x00, 0x20, 2},  {0x24, 0x04, 0x10, -1}, {0x30, 0x10, 0x10, -1},
        {0x03, 0x01, 0x02, -1}, {0x80, 0x00, 0x80, -1}, {0x08, 0x00, 0x80, 3},
        {0x10, 0x00, 0x18, -1}, {0x00, 0x00, 0xFF, -1}, {0xE0, 0x20, 0x00, 6},
    };
    for (const auto& c : cases) {
        Pic8259 pic;
        pic.write(true, c.imr);
        for (int ir = 0; ir < 8; ++ir) {
            if ((c.isr & (1u << ir)) != 0) {
                // Request and acknowledge set the in-service bit. This comes before the row's own
                // requests are set, because acknowledging uses up the request.
                pic.set_irq(ir, true);
                (void)pic.acknowledge(ir);
            }
        }
        for (int ir = 0; ir < 8; ++ir) pic.set_irq(ir, (c.irr & (1u << ir)) != 0);
        ASSERT_EQ(pic.isr(), c.isr);
        EXPECT_EQ(pic.pending(), c.served)
            << std::hex << "irr " << +c.irr << " imr " << +c.imr << " isr " << +c.isr;
    }
}

TEST(Pic8259, InitialisationSequenceSetsTheVectorBase) {
    Pic8259 pic;
    pic.write(false, 0x11);  // ICW1: cascade, ICW4 follows
    pic.write(true, 0x20);   // ICW2
    pic.write(true, 0x80);   // ICW3
    pic.write(true, 0x1D);   // ICW4
    // The three writes after ICW1 went to ICW2 to ICW4 and not to the mask, which initialisation
    // cleared.
    EXPECT_EQ(pic.imr(), 0x00);
    pic.write(true, 0xEF);  // OCW1 again
    EXPECT_EQ(pic.imr(), 0xEF);
    // ICW2 gave the base 0x20, so level 4 has vector 0x24.
    EXPECT_EQ(pic.vector_of(4), 0x24);
}

}  // namespace
