#include "codec/frame_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/control_codes.h"
#include "link/link_fixture.h"
#include "support/check_method_io.h"

namespace {

QuoteTable preset(int n) {
    QuoteTable t;
    quote_preset(t, static_cast<int16_t>(n));
    return t;
}

std::string encode(int seq, const std::string& bytes, CheckMethod method, const QuoteTable& quote,
                   FrameDamage damage = {}) {
    std::string out;
    frame_append(out, seq, bytes, method, quote, damage);
    return out;
}

// A decoder with a buffer of its own and what it said about each byte.
struct Reader {
    explicit Reader(const QuoteTable& table, CheckMethod m = CheckMethod::checksum,
                    size_t room = 4096)
        : method(m), buffer(room), d(method, table, buffer.data(), buffer.size()) {}

    struct Said {
        FrameEvent event;
        int seq;
        std::string bytes;
        FrameFault fault;
        bool held;
    };
    // The events other than none for these bytes: one at a time, or (run > 0) as a host
    // reads them, a packet's plain bytes in runs of up to run bytes between single ones.
    std::vector<Said> feed(const std::string& wire) {
        std::vector<Said> said;
        const auto* bytes = reinterpret_cast<const uint8_t*>(wire.data());
        for (size_t i = 0; i < wire.size();) {
            if (run > 0) {
                i += frame_decode_plain(d, bytes + i, std::min(run, wire.size() - i));
                if (i == wire.size()) break;
            }
            const FrameEvent e = frame_decode(d, bytes[i++]);
            if (e != FrameEvent::none) said.push_back(describe(e));
        }
        return said;
    }
    Said describe(FrameEvent e) const {
        std::string bytes;
        if (e == FrameEvent::packet || e == FrameEvent::bad_packet)
            bytes.assign(reinterpret_cast<const char*>(buffer.data()), d.length);
        return {e, d.seq, bytes, d.fault, d.check_held};
    }

    CheckMethod method;
    std::vector<uint8_t> buffer;
    FrameDecoder d;
    size_t run = 0;
};

// Byte by byte, and in runs of a byte, a few, and more than any packet.
constexpr size_t RUNS[] = {0, 1, 7, 5000};

std::string kinds(const std::vector<Reader::Said>& said) {
    std::string out;
    for (const auto& s : said) {
        if (!out.empty()) out += ", ";
        out += to_string(s.event);
        if (s.event == FrameEvent::bad_packet) out += std::string(" (") + to_string(s.fault) + ")";
    }
    return out;
}

uint32_t next_random(uint64_t& r) {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(r >> 33);
}

}  // namespace

// Frames worked out by hand from the published check algorithms, quoting included.
TEST(FrameCodec, KnownFrames) {
    struct Row {
        int seq;
        std::string bytes;
        CheckMethod method;
        int preset;
        std::string wire;
    };
    const Row rows[] = {
        {1, "TC", CheckMethod::checksum, 1, "\x10\x42\x31\x54\x43\x03\x64"},
        {1, "TC", CheckMethod::crc16, 1, "\x10\x42\x31\x54\x43\x03\x34\x6f"},
        {1, "TC", CheckMethod::fcs16, 1, "\x10\x42\x31\x54\x43\x03\x80\x12\x1e"},
        {1, "TC", CheckMethod::crc32, 1, "\x10\x42\x31\x54\x43\x03\xc8\x8b\x3b\x40\x1e"},
        {0, "+", CheckMethod::checksum, 1, "\x10\x42\x30\x2b\x03\x1a"},
        {0, "+", CheckMethod::crc16, 1, "\x10\x42\x30\x2b\x03\xe3\x46"},
        {0, "+", CheckMethod::fcs16, 1, "\x10\x42\x30\x2b\x03\x62\xb5\x1e"},
        {0, "+", CheckMethod::crc32, 1, "\x10\x42\x30\x2b\x03\x51\x90\x53\x34\x1e"},
        {7, "TC", CheckMethod::fcs16, 1, "\x10\x42\x37\x54\x43\x03\x1a\x59\x1e"},
        {7, "TC", CheckMethod::checksum, 1, "\x10\x42\x37\x54\x43\x03\x94"},
        // DLE, ETX, ENQ, XON, XOFF and NAK quoted by preset 1.
        {2, std::string("N\x10\x03\x05\x11\x13\x15"), CheckMethod::crc16, 1,
         "\x10\x42\x32\x4e\x10\x50\x10\x43\x10\x45\x10\x51\x10\x53\x10\x55\x03\x23\xdf"},
        // NUL quoted by preset 0 only.
        {3, std::string("N\0A", 3), CheckMethod::crc16, 0,
         "\x10\x42\x33\x4e\x10\x40\x41\x03\x31\x68"},
        {3, std::string("N\0A", 3), CheckMethod::crc16, 1,
         std::string("\x10\x42\x33\x4e\x00\x41\x03\x31\x68", 9)},
        // 0x91 and 0x93 by preset 2, not 0x92.
        {4, "N\x91\x93\x92", CheckMethod::crc32, 2,
         "\x10\x42\x34\x4e\x10\x71\x10\x73\x92\x03\x7a\x3b\x3d\xe9\x1e"},
        // Preset 3: every code of 0x00-0x1F and 0x80-0x9F, none above.
        {5, "N\x1f\x80\x9f\xa0", CheckMethod::checksum, 3,
         "\x10\x42\x35\x4e\x10\x5f\x10\x60\x10\x7f\xa0\x03\xcf"},
        // Check bytes quoted like any other: ETX, DLE.
        {6, "N\x1e", CheckMethod::crc16, 1, "\x10\x42\x36\x4e\x1e\x03\x99\x10\x43"},
        {8, "T\x6b", CheckMethod::fcs16, 1, "\x10\x42\x38\x54\x6b\x03\x10\x50\x06\x1e"},
        {8, "T\x8b", CheckMethod::crc32, 1, "\x10\x42\x38\x54\x8b\x03\x04\x99\x10\x50\x3e\x1e"},
    };
    for (const Row& r : rows) {
        const QuoteTable quote = preset(r.preset);
        const std::string where = "seq " + std::to_string(r.seq) + " " + link_test::hex(r.bytes) +
                                  " method " + std::to_string(check_method_number(r.method)) +
                                  " preset " + std::to_string(r.preset);
        const std::string wire = encode(r.seq, r.bytes, r.method, quote);
        EXPECT_EQ(link_test::hex(wire), link_test::hex(r.wire)) << where;
        EXPECT_LE(wire.size(), frame_size_max(r.bytes.size())) << where;

        Reader reader(quote, r.method);
        const auto said = reader.feed(r.wire);
        ASSERT_EQ(said.size(), 1u) << where << ": " << kinds(said);
        EXPECT_EQ(said[0].event, FrameEvent::packet) << where << ": " << kinds(said);
        EXPECT_EQ(said[0].seq, r.seq) << where;
        EXPECT_EQ(said[0].bytes, r.bytes) << where;
    }
}

// Random packets under every method, each preset and random masks (which always hold the codes
// the framing rests on) go through the encoder and come back whole from one decoder, in a stream
// with acknowledgements and fillers between them; every third one, damaged, is refused.
TEST(FrameCodec, SeededRoundTripsUnderEveryMethodAndTable) {
    uint64_t r = 12345;
    std::string every;
    for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
    std::vector<QuoteTable> tables;
    for (int p = 0; p <= 3; ++p) tables.push_back(preset(p));
    for (int k = 0; k < 4; ++k) {
        QuoteMask mask{};
        for (size_t i = 0; i < mask.size(); ++i)
            mask[i] = static_cast<uint8_t>(next_random(r) | FRAMING_MASK[i]);
        QuoteTable t;
        quote_table_build(t, mask);
        tables.push_back(t);
    }
    for (const CheckMethod m : CHECK_METHODS) {
        for (size_t t = 0; t < tables.size(); ++t) {
            Reader reader(tables[t], m);
            for (int round = 0; round < 40; ++round) {
                reader.run = RUNS[round % std::size(RUNS)];
                std::string payload = "N";
                if (round == 0) {
                    payload += every;
                } else {
                    const uint32_t len = next_random(r) % 1100;
                    for (uint32_t i = 0; i < len; ++i)
                        payload.push_back(static_cast<char>(next_random(r) & 0xFF));
                }
                const int seq = static_cast<int>(next_random(r) % 10);
                const bool spoil = round % 3 == 2;
                FrameDamage damage;
                if (spoil) damage = {static_cast<int64_t>(next_random(r) % payload.size()), 0x40};
                const std::string wire = encode(seq, payload, m, tables[t], damage) +
                                         std::string{char(DLE), '4', char(RS)};
                const std::string where = "method " + std::to_string(check_method_number(m)) +
                                          " table " + std::to_string(t) + " round " +
                                          std::to_string(round) + " run " +
                                          std::to_string(reader.run);
                const auto said = reader.feed(wire);
                ASSERT_EQ(said.size(), 2u) << where << ": " << kinds(said);
                EXPECT_EQ(said[1].event, FrameEvent::ack) << where;
                EXPECT_EQ(said[1].seq, 4) << where;
                if (spoil) {
                    EXPECT_EQ(said[0].event, FrameEvent::bad_packet) << where << ": spoilt, taken";
                    EXPECT_FALSE(reader.d.check_held) << where;
                    continue;
                }
                EXPECT_EQ(said[0].event, FrameEvent::packet) << where << ": " << kinds(said);
                EXPECT_EQ(said[0].seq, seq) << where;
                EXPECT_EQ(said[0].bytes, payload)
                    << where << ": the packet did not come back whole";
            }
        }
    }
}

// The damage of a noisy line: one bit of any packet or check byte, flipped. Every check method
// must refuse every such packet, or a transfer on a noisy line could take damaged data.
TEST(FrameCodec, EverySingleFlippedBitIsCaughtByEveryMethod) {
    uint64_t r = 777;
    const QuoteTable quote = preset(1);
    for (const CheckMethod m : CHECK_METHODS) {
        Reader reader(quote, m);
        for (int round = 0; round < 400; ++round) {
            std::string payload = "N";
            const uint32_t len = 1 + next_random(r) % 300;
            for (uint32_t i = 0; i < len; ++i)
                payload.push_back(static_cast<char>(next_random(r) & 0xFF));
            const int64_t span = static_cast<int64_t>(payload.size()) + check_byte_count(m);
            // The first rounds go through every check byte, the others anywhere.
            const int64_t at = round < 4 * 8 ? static_cast<int64_t>(payload.size()) + round / 8 % 4
                                             : static_cast<int64_t>(next_random(r) % span);
            if (at >= span) continue;
            const FrameDamage flip{at, static_cast<uint8_t>(1u << (round % 8))};
            const auto said =
                reader.feed(encode(static_cast<int>(next_random(r) % 10), payload, m, quote, flip));
            ASSERT_EQ(said.size(), 1u) << "method " << m << " byte " << at << ": " << kinds(said);
            EXPECT_EQ(said[0].event, FrameEvent::bad_packet)
                << "method " << m << ": a flipped bit at byte " << at << " was not refused";
        }
    }
}

// A host that spoils what it receives: the nth packet to begin is refused, the others taken.
TEST(FrameCodec, TheSpoiltPacketIsRefusedAndTheNextTaken) {
    const QuoteTable quote = preset(1);
    for (const CheckMethod m : CHECK_METHODS) {
        Reader reader(quote, m);
        (void)reader.feed(encode(1, "TC", m, quote));
        reader.d.spoil_nth = reader.d.begun + 1;
        const auto said = reader.feed(encode(3, "TC", m, quote));
        ASSERT_EQ(said.size(), 1u) << kinds(said);
        EXPECT_EQ(said[0].event, FrameEvent::bad_packet) << "method " << m;
        EXPECT_FALSE(said[0].held);
        EXPECT_STREQ(frame_refusal(reader.d), "the check does not hold (spoilt on purpose)");
        EXPECT_EQ(said[0].seq, 3);
        const auto next = reader.feed(encode(4, "Nx", m, quote));
        ASSERT_EQ(next.size(), 1u) << kinds(next);
        EXPECT_EQ(next[0].event, FrameEvent::packet) << "method " << m;
        EXPECT_EQ(reader.d.begun, 3u);
    }
}

// What the agent says outside its packets, and how a frame can go wrong.
TEST(FrameCodec, SignalsAndFaultsOneEventEach) {
    const QuoteTable quote = preset(1);
    QuoteTable none;
    struct Said {
        FrameEvent event;
        int seq = -1;
        FrameFault fault = FrameFault::none;
        bool held = false;  // the check, for a bad packet
    };
    struct Row {
        const char* what;
        std::string wire;
        std::vector<Said> said;
    };
    const std::string good = encode(2, "Nok", CheckMethod::crc16, quote);
    // The sender's check over "Nx", with a raw XON put between the two.
    std::string raw_xon = encode(2, "Nx", CheckMethod::crc16, quote);
    raw_xon.insert(4, 1, static_cast<char>(XON));
    const std::string unquoted_xon = encode(2, "N\x11x", CheckMethod::crc16, none);
    const Row rows[] = {
        {"the ENQ reply",
         "\x10++\x10\x30",
         {{FrameEvent::enq_reply}, {FrameEvent::stray}, {FrameEvent::ack, 0}}},
        {"NAK, ENQ, keep-alive, an ack, a filler",
         "\x15\x05\x10;\x10\x37\x1e",
         {{FrameEvent::nak}, {FrameEvent::enq}, {FrameEvent::keep_alive}, {FrameEvent::ack, 7}}},
        {"stray bytes, DLE and a letter, DLE DLE before a digit",
         "x\x10x\x10\x10\x35",
         {{FrameEvent::stray}, {FrameEvent::stray}, {FrameEvent::ack, 5}}},
        {"DLE ENQ", "\x10\x05", {{FrameEvent::enq}}},
        {"no digit after DLE 'B'",
         "\x10\x42x" + good,
         {{FrameEvent::bad_packet, -1, FrameFault::no_digit}, {FrameEvent::packet, 2}}},
        {"ENQ after DLE 'B'", "\x10\x42\x05" + good, {{FrameEvent::enq}, {FrameEvent::packet, 2}}},
        {"ENQ inside a packet drops it",
         good.substr(0, 5) + "\x05" + good,
         {{FrameEvent::enq, 2}, {FrameEvent::packet, 2}}},
        {"a raw XON that the check does not cover",
         raw_xon,
         {{FrameEvent::bad_packet, 2, FrameFault::raw_control, false}}},
        {"a raw XON inside a packet, though the check covers it",
         unquoted_xon,
         {{FrameEvent::bad_packet, 2, FrameFault::raw_control, true}}},
        {"a malformed pair inside a packet",
         "\x10\x42\x31N\x10 \x03\x01\x02",
         {{FrameEvent::bad_packet, 1, FrameFault::malformed_pair, false}}},
        {"a raw control byte among the check bytes",
         "\x10\x42\x31N\x03\x11\x22",
         {{FrameEvent::bad_packet, 1, FrameFault::raw_check}}},
        {"a malformed pair among the check bytes",
         "\x10\x42\x31N\x03\x10 ",
         {{FrameEvent::bad_packet, 1, FrameFault::malformed_check}}},
        {"a good packet after them all", good, {{FrameEvent::packet, 2}}},
    };
    for (const size_t run : RUNS) {
        for (const Row& r : rows) {
            Reader reader(quote, CheckMethod::crc16);
            reader.run = run;
            const std::string what = r.what + std::string(", run ") + std::to_string(run);
            const auto said = reader.feed(r.wire);
            ASSERT_EQ(said.size(), r.said.size()) << what << ": " << kinds(said);
            for (size_t i = 0; i < said.size(); ++i) {
                EXPECT_EQ(said[i].event, r.said[i].event)
                    << what << " #" << i << ": " << kinds(said);
                if (r.said[i].event == FrameEvent::ack || r.said[i].event == FrameEvent::packet ||
                    r.said[i].event == FrameEvent::bad_packet) {
                    EXPECT_EQ(said[i].seq, r.said[i].seq) << what << " #" << i;
                }
                EXPECT_EQ(said[i].fault, r.said[i].fault) << what << " #" << i;
                if (r.said[i].event == FrameEvent::bad_packet) {
                    EXPECT_EQ(said[i].held, r.said[i].held) << what << " #" << i;
                }
            }
        }
    }
    // A frame refused before its digit holds none of the bytes of the packet before it.
    Reader after(quote, CheckMethod::crc16);
    const auto refused = after.feed(good + "\x10\x42\x1e");
    ASSERT_EQ(refused.size(), 2u) << kinds(refused);
    EXPECT_EQ(refused[1].event, FrameEvent::bad_packet);
    EXPECT_EQ(refused[1].bytes, "");
    // The malformed pair is told apart when the check happens to hold: method 0 over "1N" ETX.
    Reader sum(quote, CheckMethod::checksum);
    CheckState c;
    check_start(c, '1');
    check_update(c, 'N');
    check_update(c, ETX);
    const auto said =
        sum.feed(std::string("\x10\x42\x31N\x10 \x03", 7) + static_cast<char>(c.reg.value16));
    ASSERT_EQ(said.size(), 1u) << kinds(said);
    EXPECT_EQ(said[0].fault, FrameFault::malformed_pair);
    EXPECT_TRUE(said[0].held);
    EXPECT_STREQ(frame_refusal(sum.d), "a malformed DLE pair inside the packet");
}

TEST(FrameCodec, AnOverlongPacketIsRefusedAndTheBufferNeverOverrun) {
    const QuoteTable quote = preset(1);
    for (const size_t run : RUNS) {
        Reader reader(quote, CheckMethod::crc16, 8);
        reader.run = run;
        const auto said = reader.feed(encode(1, "N12345678", CheckMethod::crc16, quote) +
                                      encode(2, "N123456", CheckMethod::crc16, quote));
        ASSERT_EQ(said.size(), 2u) << "run " << run << ": " << kinds(said);
        EXPECT_EQ(said[0].event, FrameEvent::bad_packet) << "run " << run;
        EXPECT_EQ(said[0].fault, FrameFault::too_long) << "run " << run;
        EXPECT_EQ(said[0].bytes, "N1234567") << "run " << run;
        EXPECT_EQ(said[1].event, FrameEvent::packet) << "run " << run;
        EXPECT_EQ(said[1].bytes, "N123456") << "run " << run;
    }
}

TEST(FrameCodec, GivingUpRefusesOnlyAPacketBegun) {
    const QuoteTable quote = preset(1);
    const std::string wire = encode(5, "Nsome bytes", CheckMethod::fcs16, quote);
    for (size_t cut = 0; cut + 1 < wire.size(); ++cut) {  // all but the filler after the check
        Reader reader(quote, CheckMethod::fcs16);
        ASSERT_TRUE(reader.feed(wire.substr(0, cut)).empty()) << cut;
        const FrameEvent e = frame_give_up(reader.d);
        // DLE alone is not a packet yet; DLE 'B' is.
        EXPECT_EQ(e, cut >= 2 ? FrameEvent::bad_packet : FrameEvent::none) << cut;
        if (e == FrameEvent::bad_packet) {
            EXPECT_EQ(reader.d.fault, FrameFault::timeout);
        }
        const auto after = reader.feed(wire);
        ASSERT_EQ(after.size(), 1u) << cut << ": " << kinds(after);
        EXPECT_EQ(after[0].event, FrameEvent::packet) << cut;
    }
}

// The value an upload resume carries is what check_verify takes after the same bytes.
TEST(FrameCodec, TheCheckValueOfTheBytesVerifies) {
    const std::string data = "The quick brown fox jumps over the lazy dog";
    for (const CheckMethod m : CHECK_METHODS) {
        CheckState c;
        c.method = m;
        check_start(c, static_cast<uint8_t>(data[0]));
        check_over(c, reinterpret_cast<const uint8_t*>(data.data()) + 1,
                   static_cast<uint32_t>(data.size() - 1));
        const uint32_t value = frame_check_value(c);
        EXPECT_EQ(frame_check_value(c), value) << "the register is left as it was";
        EXPECT_EQ(check_verify(c, value), 1) << "method " << m;
    }
    // The wire order of a known frame: '1' "TC" ETX under CRC-32 ends C8 8B 3B 40.
    CheckState c;
    c.method = CheckMethod::crc32;
    check_start(c, '1');
    check_update(c, 'T');
    check_update(c, 'C');
    check_update(c, ETX);
    EXPECT_EQ(frame_check_value(c), 0xC88B3B40u);
}
