#include "dialogue/transport_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/quote.h"
#include "dialogue/dialogue.h"
#include "dialogue/host_script.h"
#include "platform/sim_machine.h"
#include "shell/agent.h"

namespace {

using dialogue_test::DLE;
using dialogue_test::find_frame;
using dialogue_test::Frame;
using dialogue_test::host_frame;
using dialogue_test::ScriptedHost;
using dialogue_test::Session;
using dialogue_test::XON;

using Bytes = std::vector<uint8_t>;

std::string packet(char type, const Bytes& bytes) {
    std::string s(1, type);
    s.append(bytes.begin(), bytes.end());
    return s;
}

const Bytes FULL_OFFER = {1, 1, 8, 1, 1, 0, 0x14, 0x00, 0xD4, 0, 0, 0, 0, 0, 2, 0, 1};

Bytes with(Bytes b, size_t index, uint8_t value) {
    b[index] = value;
    return b;
}

// How the quoting in force after the negotiation must look: from a mask, or from a preset.
struct QuoteExpect {
    int preset = -1;  // -1: from `mask`
    QuoteMask mask{};
};

QuoteTable table_of(const QuoteExpect& q) {
    QuoteTable t;
    if (q.preset >= 0) {
        quote_preset(t, static_cast<int16_t>(q.preset));
    } else {
        quote_table_build(t, q.mask);
    }
    return t;
}

constexpr QuoteMask DEFAULT_MASK = {0x14, 0x00, 0xD4, 0, 0, 0, 0, 0};

struct NegotiationCase {
    const char* name = "";
    uint16_t flags = 0;
    uint8_t block_units = 0;
    std::vector<Bytes> offers;  // one '+' packet each, in order
    Bytes reply{};              // the agent's reply to the last offer
    int16_t send_ahead = 0;
    uint16_t block_bytes = 0;
    int16_t bs = 0;
    int16_t dr = 0;
    int16_t ur = 0;
    int16_t fi = 0;
    QuoteExpect quote{};
    QuoteMask own_mask = DEFAULT_MASK;  // option k
};

// A negotiation session: the host offers each set in turn, acknowledges each reply, and then
// the operator ends the dialogue.
struct Negotiation : Session {
    int16_t run(const NegotiationCase& c, int16_t level) {
        a.shell.options.block_units = c.block_units;
        a.shell.options.flags = c.flags;
        a.shell.options.quote_mask = c.own_mask;
        a.shell.options.message_bits = level;
        hand_down_settings(a);
        int host_seq = 1;
        // The host's packets go with the method agreed before.
        CheckMethod method = CheckMethod::checksum;
        for (const Bytes& offer : c.offers) {
            const int reply_seq = (host_seq + 1) % 10;
            const std::string reply_start = DLE + "B" + static_cast<char>('0' + reply_seq);
            host.send(host_frame(host_seq, packet('+', offer), method));
            host.send(DLE + static_cast<char>('0' + reply_seq), reply_start);
            host_seq = (reply_seq + 1) % 10;
            method = offer.size() > PARAM_CM
                         ? check_method_from_number(std::min<int>(offer[PARAM_CM], 3))
                         : CheckMethod::checksum;
        }
        host.press_abort();
        return host_dialogue(a.dialogue);
    }

    // The reply frames on the wire, each with the checksum.
    std::vector<Frame> replies() {
        std::vector<Frame> out;
        size_t from = 0;
        for (;;) {
            const Frame f = find_frame(host.wire(), from, CheckMethod::checksum);
            if (!f.found || f.bytes.empty() || f.bytes[0] != '+') {
                return out;
            }
            out.push_back(f);
            from = f.end;
        }
    }
};

TEST(TransportParams, NegotiationAgreesFieldByField) {
    const std::vector<NegotiationCase> cases = {
        {.name = "full offer",
         .flags = 0x100C,
         .block_units = 16,
         .offers = {FULL_OFFER},
         .reply = {1, 1, 8, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1},
         .send_ahead = 1,
         .block_bytes = 1024,
         .bs = 8,
         .dr = 0,
         .ur = 0,
         .fi = 1,
         .quote = {.preset = -1, .mask = DEFAULT_MASK}},
        {.name = "full offer with option r",
         .flags = 0x101C,
         .block_units = 16,
         .offers = {FULL_OFFER},
         .reply = {1, 1, 8, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 2, 0, 1},
         .send_ahead = 1,
         .block_bytes = 1024,
         .bs = 8,
         .dr = 2,
         .ur = 0,
         .fi = 1,
         .quote = {.preset = -1, .mask = DEFAULT_MASK}},
        {.name = "WS 2 and WR 1 cross in the reply",
         .flags = 0x100C,
         .block_units = 16,
         .offers = {with(FULL_OFFER, 0, 2)},
         .reply = {1, 2, 8, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1},
         .send_ahead = 2,
         .block_bytes = 1024,
         .bs = 8,
         .dr = 0,
         .ur = 0,
         .fi = 1,
         .quote = {.preset = -1, .mask = DEFAULT_MASK}},
        // Short: DR, UR and FI stay as option r set them, the quoting comes from DQ 0.
        {.name = "4-byte offer",
         .flags = 0x101C,
         .block_units = 16,
         .offers = {{1, 1, 4, 1}},
         .reply = {1, 1, 4, 1, 0, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 0},
         .send_ahead = 1,
         .block_bytes = 512,
         .bs = 4,
         .dr = 2,
         .ur = 2,
         .fi = 1,
         .quote = {.preset = 0}},
        {.name = "no parameter bytes",
         .flags = 0x100C,
         .block_units = 16,
         .offers = {{}},
         .reply = {0, 0, 4, 0, 0, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 0},
         .send_ahead = 0,
         .block_bytes = 512,
         .bs = 4,
         .dr = 0,
         .ur = 0,
         .fi = 1,
         .quote = {.preset = 0}},
        {.name = "host Q1 0x94 quotes NUL",
         .flags = 0x100C,
         .block_units = 16,
         .offers = {with(FULL_OFFER, 6, 0x94)},
         .reply = {1, 1, 8, 1, 1, 0, 0x94, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1},
         .send_ahead = 1,
         .block_bytes = 1024,
         .bs = 8,
         .dr = 0,
         .ur = 0,
         .fi = 1,
         .quote = {.preset = -1, .mask = {0x94, 0x00, 0xD4, 0, 0, 0, 0, 0}}},
        {.name = "host BS 0 counts as 4",
         .flags = 0x100C,
         .block_units = 16,
         .offers = {with(FULL_OFFER, 2, 0)},
         .reply = {1, 1, 4, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1},
         .send_ahead = 1,
         .block_bytes = 512,
         .bs = 4,
         .dr = 0,
         .ur = 0,
         .fi = 1,
         .quote = {.preset = -1, .mask = DEFAULT_MASK}},
        // The reply never agrees more than the agent can receive: every host packet would be
        // refused.
        {.name = "BS 32 both sides: the block size does not grow, nor the agreement",
         .flags = 0x100C,
         .block_units = 32,
         .offers = {with(FULL_OFFER, 2, 32)},
         .reply = {1, 1, 16, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1},
         .send_ahead = 1,
         .block_bytes = 2048,
         .bs = 16,
         .dr = 0,
         .ur = 0,
         .fi = 1,
         .quote = {.preset = -1, .mask = DEFAULT_MASK}},
        // Each negotiation starts from the agent's own block size: an earlier, smaller one would
        // leave the receiver refusing what the later agreement lets the host send.
        {.name = "BS 4 then BS 16: the second starts from the agent's own",
         .flags = 0x100C,
         .block_units = 16,
         .offers = {with(FULL_OFFER, 2, 4), with(FULL_OFFER, 2, 16)},
         .reply = {1, 1, 16, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1},
         .send_ahead = 1,
         .block_bytes = 2048,
         .bs = 16,
         .dr = 0,
         .ur = 0,
         .fi = 1,
         .quote = {.preset = -1, .mask = DEFAULT_MASK}},
        // The codes the framing rests on are quoted whatever the masks say, and the reply says
        // so: the host frames as we do.
        {.name = "neither side quotes anything: the framing codes all the same",
         .flags = 0x100C,
         .block_units = 16,
         .offers = {{1, 1, 8, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}},
         .reply = {1, 1, 8, 1, 1, 0, 0x14, 0, 0xD0, 0, 0, 0, 0, 0, 0, 0, 1},
         .send_ahead = 1,
         .block_bytes = 1024,
         .bs = 8,
         .dr = 0,
         .ur = 0,
         .fi = 1,
         .quote = {.preset = -1, .mask = {0x14, 0x00, 0xD0, 0, 0, 0, 0, 0}},
         .own_mask = {0, 0, 0, 0, 0, 0, 0, 0}},
        {.name = "option k asks for more: it is agreed, the framing codes with it",
         .flags = 0x100C,
         .block_units = 16,
         .offers = {{1, 1, 8, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}},
         .reply = {1, 1, 8, 1, 1, 0, 0x94, 0, 0xD0, 0, 0, 0, 0x50, 0, 0, 0, 1},
         .send_ahead = 1,
         .block_bytes = 1024,
         .bs = 8,
         .dr = 0,
         .ur = 0,
         .fi = 1,
         .quote = {.preset = -1, .mask = {0x94, 0x00, 0xD0, 0, 0, 0, 0x50, 0}},
         .own_mask = {0x80, 0, 0, 0, 0, 0, 0x50, 0}},
        {.name = "a CM above 3 and a DQ above 1 cannot win",
         .flags = 0x100C,
         .block_units = 16,
         .offers = {with(with(FULL_OFFER, 3, 9), 4, 7)},
         .reply = {1, 1, 8, 3, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1},
         .send_ahead = 1,
         .block_bytes = 1024,
         .bs = 8,
         .dr = 0,
         .ur = 0,
         .fi = 1,
         .quote = {.preset = -1, .mask = DEFAULT_MASK}},
    };
    for (const NegotiationCase& c : cases) {
        SCOPED_TRACE(c.name);
        Negotiation s;
        const Agent& a = s.a;
        ScriptedHost& host = s.host;
        const int16_t r = s.run(c, 1);
        EXPECT_EQ(r, -2) << "the operator ends the dialogue";
        EXPECT_TRUE(host.done());

        const std::vector<Frame> frames = s.replies();
        ASSERT_EQ(frames.size(), c.offers.size());
        const Frame& reply = frames.back();
        EXPECT_EQ(reply.digit, static_cast<char>('0' + 2 * c.offers.size()));
        EXPECT_TRUE(reply.check_ok) << "the reply goes with the checksum";
        EXPECT_EQ(reply.check_bytes, 1);
        EXPECT_TRUE(reply.controls_quoted) << "the reply goes with every control code quoted";
        EXPECT_EQ(reply.bytes, packet('+', c.reply));
        // The host's packet is acknowledged before the reply goes out.
        const std::string ack = DLE + static_cast<char>(reply.digit - 1);
        EXPECT_EQ(host.wire().rfind(ack, reply.begin), reply.begin - 2);

        EXPECT_EQ(a.link.sender.send_ahead, c.send_ahead);
        EXPECT_EQ(a.link.block_bytes, c.block_bytes);
        EXPECT_EQ(a.transfer.in_force.block_units, c.bs);
        EXPECT_EQ(a.transfer.in_force.dr, c.dr);
        EXPECT_EQ(a.transfer.in_force.ur, c.ur);
        EXPECT_EQ(a.transfer.in_force.fi, c.fi);
        EXPECT_EQ(a.link.check.method, check_method_from_number(c.reply[PARAM_CM]));
        EXPECT_EQ(a.link.quote.entry, table_of(c.quote).entry);

        // Our failure packet at the end already goes with the agreed check method.
        const Frame cancelled =
            find_frame(host.wire(), reply.end, check_method_from_number(c.reply[PARAM_CM]));
        ASSERT_TRUE(cancelled.found);
        EXPECT_EQ(cancelled.bytes, "FATransfer cancelled");
        EXPECT_TRUE(cancelled.check_ok);
        EXPECT_EQ(host.wire().substr(cancelled.end), XON);
    }
}

TEST(TransportParams, DetailedLevelShowsTheThreeSets) {
    const NegotiationCase full = {
        .name = "full offer", .flags = 0x100C, .block_units = 16, .offers = {FULL_OFFER}};
    Negotiation s;
    s.a.shell.settings.window_offer = 2;  // KOVWINDOW=2: the offer of the program kov comes from
    ASSERT_EQ(s.run(full, 2), -2);
    const std::string expected =
        "host: WS=1, WR=1, BS=8, CM=1, DQ=1, TL=0\n"
        "Q1=20, Q2=0, Q3=212, Q4=0, Q5=0, Q6=0, Q7=0, Q8=0\n"
        "DR=2, UR=0, FI=1\n"
        "my  : WS=2, WR=2, BS=16, CM=3, DQ=1, TL=0\n"
        "Q1=20, Q2=0, Q3=212, Q4=0, Q5=0, Q6=0, Q7=0, Q8=0\n"
        "DR=0, UR=0, FI=1\n"
        "our :WS=1, WR=1, BS=8, CM=1, DQ=1, TL=0\n"
        "Q1=20, Q2=0, Q3=212, Q4=0, Q5=0, Q6=0, Q7=0, Q8=0\n"
        "DR=0, UR=0, FI=1\n";
    EXPECT_NE(s.m.console().find(expected), std::string::npos) << s.m.console();
}

TEST(TransportParams, DetailedLevelShowsOnlyTheFieldsTheHostSent) {
    const NegotiationCase offer4 = {
        .name = "4 bytes", .flags = 0x100C, .block_units = 16, .offers = {{1, 1, 4, 1}}};
    Negotiation s;
    s.a.shell.settings.window_offer = 2;
    ASSERT_EQ(s.run(offer4, 2), -2);
    EXPECT_NE(s.m.console().find("host: WS=1, WR=1, BS=4, CM=1\nmy  : WS=2"), std::string::npos)
        << s.m.console();
}

TEST(TransportParams, NormalLevelShowsNoSets) {
    const NegotiationCase full = {
        .name = "full offer", .flags = 0x100C, .block_units = 16, .offers = {FULL_OFFER}};
    Negotiation s;
    ASSERT_EQ(s.run(full, 1), -2);
    EXPECT_EQ(s.m.console().find("WS="), std::string::npos) << s.m.console();
}

TEST(TransportParams, ReplyNeverAcknowledgedKeepsTheAgreedSettings) {
    // The host takes the offer but never acknowledges the reply; the operator gives up while the
    // agent waits. The exchange's own failure ends the dialogue, with the agreement in force.
    Session s;
    Agent& a = s.a;
    ScriptedHost& host = s.host;
    host.send(host_frame(1, packet('+', FULL_OFFER)));
    host.press_abort(DLE + "B2");
    const int16_t r = host_dialogue(a.dialogue);
    EXPECT_EQ(r, -2) << "the abort key ends the run as in the terminal state (exit code 254)";
    EXPECT_EQ(a.link.check.method, CheckMethod::crc16);
    QuoteTable agreed;
    quote_table_build(agreed, DEFAULT_MASK);
    EXPECT_EQ(a.link.quote.entry, agreed.entry);
    const Frame reply = find_frame(host.wire(), 0, CheckMethod::checksum);
    ASSERT_TRUE(reply.found);
    const Frame cancelled = find_frame(host.wire(), reply.end, CheckMethod::crc16);
    ASSERT_TRUE(cancelled.found);
    EXPECT_EQ(cancelled.bytes, "FATransfer cancelled");
    EXPECT_TRUE(cancelled.check_ok);
}

TEST(TransportParams, ResentReplyCarriesTheReplyBytes) {
    // The host's packet comes again while the reply waits for its acknowledgement; it lands in
    // PacketBuffer and is refused. The host then asks for a resend: what goes again must be the
    // reply, not what PacketBuffer holds by then.
    Session s;
    ScriptedHost& host = s.host;
    const std::string offer = host_frame(1, packet('+', FULL_OFFER));
    host.send(offer);
    host.send(host_frame(1, packet('+', FULL_OFFER), CheckMethod::crc16) + "\x15", DLE + "B2");
    host.send(DLE + "1" + DLE + "1", "\x05\x05");
    host.send(DLE + "2", DLE + "B2");
    host.press_abort();
    EXPECT_EQ(host_dialogue(s.a.dialogue), -2);
    EXPECT_TRUE(host.done());

    const Frame first = find_frame(host.wire(), 0, CheckMethod::checksum);
    ASSERT_TRUE(first.found);
    const Frame again = find_frame(host.wire(), first.end, CheckMethod::checksum);
    ASSERT_TRUE(again.found);
    EXPECT_EQ(again.digit, '2');
    EXPECT_EQ(again.bytes, first.bytes);
    EXPECT_EQ(again.bytes, packet('+', {1, 1, 8, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1}));
    // Every control code quoted again, though the agreed quoting is in force by then.
    EXPECT_TRUE(again.controls_quoted);
}

}  // namespace
