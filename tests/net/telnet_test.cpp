// The telnet codec byte by byte: what each negotiation is answered with, what the peer's data
// becomes, and that a command split anywhere across reads gives the same.
#include "net/telnet.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace telnet;

// Takes ints and casts each one, so 0xFF and embedded NULs can stand in a list beside the telnet
// constants; a plain string literal turned into a std::string would end at the first NUL.
std::string b(std::initializer_list<int> bytes) {
    std::string s;
    for (const int v : bytes) s.push_back(static_cast<char>(v));
    return s;
}

// Both strings gather over a whole run of reads, so a result can be compared with no regard to how
// the input was cut.
struct Decoded {
    std::string data;
    std::string answers;
};

// Feeds the pieces as separate reads.
Decoded feed(TelnetCodec& codec, const std::vector<std::string>& pieces) {
    Decoded d;
    // Each piece is taken by value because decode rewrites the buffer in place: the kept bytes
    // move to the front and their count is returned. For 'a' IAC IAC 'b' it gets four bytes and
    // keeps three.
    for (std::string piece : pieces) {
        auto* bytes = reinterpret_cast<uint8_t*>(piece.data());
        // The same answers string goes to each call, so the comparison holds only if decode
        // appends to it and does not clear it.
        const size_t kept = codec.decode(bytes, piece.size(), d.answers);
        d.data.append(piece.data(), kept);
    }
    return d;
}

struct Case {
    const char* what;
    bool started;  // our own requests are out (the answers to them are then no news)
    std::string in;
    std::string data;
    std::string answers;
};

// ctest's names show the row by its meaning, not as bytes (which hold pointers).
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

// An answer is due only when a request changes an option's state or must be refused; a
// confirmation or a repeat gets silence, which keeps two peers from answering each other forever.
// In "BINARY agreed, then ended" the WILL meets our open DO and gets nothing, while the later WONT
// turns the option off and gets DONT. In "data around a negotiation", 0xFF - 1 has the value of
// DONT but stays data, as no IAC stands before it.
const Case CASES[] = {
    {"our DO BINARY agreed", true, b({IAC, WILL, OPT_BINARY}), "", ""},
    {"our WILL BINARY agreed", true, b({IAC, DO, OPT_BINARY}), "", ""},
    {"our SGA agreed both ways", true, b({IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA}), "", ""},
    {"BINARY offered", false, b({IAC, WILL, OPT_BINARY}), "", b({IAC, DO, OPT_BINARY})},
    {"BINARY asked for", false, b({IAC, DO, OPT_BINARY}), "", b({IAC, WILL, OPT_BINARY})},
    {"SGA offered and asked for", false, b({IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA}), "",
     b({IAC, DO, OPT_SGA, IAC, WILL, OPT_SGA})},
    {"BINARY refused to us", true, b({IAC, WONT, OPT_BINARY, IAC, DONT, OPT_BINARY}), "", ""},
    {"BINARY agreed, then ended", true,
     b({IAC, WILL, OPT_BINARY, IAC, WONT, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, DONT, OPT_BINARY}),
     "", b({IAC, DONT, OPT_BINARY, IAC, WONT, OPT_BINARY})},
    {"BINARY offered again once agreed", true,
     b({IAC, WILL, OPT_BINARY, IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, DO, OPT_BINARY}),
     "", ""},
    {"ECHO offered", true, b({IAC, WILL, OPT_ECHO}), "", b({IAC, DONT, OPT_ECHO})},
    {"ECHO asked for", true, b({IAC, DO, OPT_ECHO}), "", b({IAC, WONT, OPT_ECHO})},
    {"ECHO declined while off", true, b({IAC, WONT, OPT_ECHO, IAC, DONT, OPT_ECHO}), "", ""},
    {"an unknown option offered and asked for", true, b({IAC, WILL, 0x99, IAC, DO, 0x99}), "",
     b({IAC, DONT, 0x99, IAC, WONT, 0x99})},
    {"an unknown option declined while off", true, b({IAC, WONT, 0x99, IAC, DONT, 0x99}), "", ""},
    {"IAC IAC is 0xFF", true, b({'a', IAC, IAC, IAC, IAC, 'b'}), b({'a', 0xFF, 0xFF, 'b'}), ""},
    {"commands without options carry nothing", true,
     b({'a', IAC, 241, 'b', IAC, 249, 'c', IAC, 242, IAC, 244, 'd'}), "abcd", ""},
    {"a subnegotiation is taken away whole", true,
     b({'x', IAC, SB, 24, 1, IAC, IAC, 7, IAC, SE, 'y'}), "xy", ""},
    {"data around a negotiation", true, b({0x10, 'B', IAC, WILL, OPT_ECHO, 0xFF - 1, IAC, IAC, 0}),
     b({0x10, 'B', 0xFE, 0xFF, 0}), b({IAC, DONT, OPT_ECHO})},
    // Without BINARY from the peer the NVT rules hold: CR NUL is CR, CR LF stays.
    {"CR NUL and CR LF without BINARY", false,
     b({'A', '\r', 0, 'B', '\r', '\n', 'C', '\r', '\r', 0}),
     b({'A', '\r', 'B', '\r', '\n', 'C', '\r', '\r'}), ""},
    {"CR before a command without BINARY", false, b({'\r', IAC, IAC, '\r', 'x'}),
     b({'\r', 0xFF, '\r', 'x'}), ""},
    {"CR NUL as it is with BINARY", false, b({IAC, WILL, OPT_BINARY, '\r', 0, '\r', '\n'}),
     b({'\r', 0, '\r', '\n'}), b({IAC, DO, OPT_BINARY})},
};

class TelnetDecode : public testing::TestWithParam<Case> {};

// Runs one row three ways: in one read, cut in two at each inner position, and byte by byte. A
// codec carries option states and half-read commands from read to read, so each run needs a new
// one.
TEST_P(TelnetDecode, InOneReadAndSplitAnywhere) {
    const Case& c = GetParam();
    // Takes what start() writes, apart from the answers, so the rows list only replies to the
    // peer. Its content is not compared here.
    std::string requests;
    {
        TelnetCodec codec;
        if (c.started) codec.start(requests);
        const Decoded whole = feed(codec, {c.in});
        EXPECT_EQ(whole.data, c.data) << c.what;
        EXPECT_EQ(whole.answers, c.answers) << c.what;
    }
    // Cuts run from 1 to size - 1, so neither piece is empty. For IAC WILL OPT_BINARY that means a
    // cut after IAC and one after WILL.
    for (size_t cut = 1; cut < c.in.size(); ++cut) {
        TelnetCodec codec;
        if (c.started) codec.start(requests);
        const Decoded split = feed(codec, {c.in.substr(0, cut), c.in.substr(cut)});
        EXPECT_EQ(split.data, c.data) << c.what << ", split after byte " << cut;
        EXPECT_EQ(split.answers, c.answers) << c.what << ", split after byte " << cut;
    }
    // Each string is built with a count of one, so a NUL byte still makes a piece of length 1.
    std::vector<std::string> bytes;
    for (const char ch : c.in) bytes.emplace_back(1, ch);
    TelnetCodec codec;
    if (c.started) codec.start(requests);
    const Decoded single = feed(codec, bytes);
    EXPECT_EQ(single.data, c.data) << c.what << ", byte by byte";
    EXPECT_EQ(single.answers, c.answers) << c.what << ", byte by byte";
}

// GoogleTest wants parameter names that are unique and made of letters, digits and underscores, so
// "IAC IAC is 0xFF" becomes IAC_IAC_is_0xFF. Two rows whose texts differ only in punctuation or
// spaces would clash.
std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.what; *p != '\0'; ++p)
        name.push_back(std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, TelnetDecode, testing::ValuesIn(CASES), case_name);

TEST(Telnet, StartAsksForBinaryAndSuppressGoAheadBothWays) {
    TelnetCodec codec;
    std::string requests;
    codec.start(requests);
    // The order is part of the check: DO before WILL, BINARY before SGA, twelve bytes in all.
    EXPECT_EQ(requests, b({IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY, IAC, DO, OPT_SGA, IAC, WILL,
                           OPT_SGA}));
    // Asking is not having: both directions stay off until the peer agrees.
    EXPECT_FALSE(codec.binary_in());
    EXPECT_FALSE(codec.binary_out());
    std::string again;
    codec.start(again);
    EXPECT_EQ(again, "") << "a request still open is not asked again";
}

TEST(Telnet, ATerminalLetsTheServerEchoAndStillNeverEchoesItself) {
    TelnetCodec codec;
    // Comes before start() and the peer's first bytes, so the permission is in place when the
    // offer arrives. It covers one direction of one option: WILL ECHO gets DO, while DO ECHO and
    // the unknown option are still refused.
    codec.accept_remote_echo();
    std::string requests;
    codec.start(requests);
    const Decoded d = feed(codec, {b({IAC, WILL, OPT_ECHO, IAC, DO, OPT_ECHO, IAC, WILL, 0x99})});
    EXPECT_EQ(d.answers, b({IAC, DO, OPT_ECHO, IAC, WONT, OPT_ECHO, IAC, DONT, 0x99}));
}

TEST(Telnet, ASideThatKeepsToTheNvtRefusesBinaryAndAsksOnlyForSuppressGoAhead) {
    TelnetCodec codec;
    // Set before start(), which then leaves out both BINARY requests: six bytes go out, not
    // twelve.
    codec.refuse_binary();
    std::string requests;
    codec.start(requests);
    EXPECT_EQ(requests, b({IAC, DO, OPT_SGA, IAC, WILL, OPT_SGA}));
    // The CR NUL follows the peer's BINARY requests in the same read. It comes out as a bare CR,
    // which shows that the refused WILL did not switch the input to binary.
    const Decoded d = feed(codec, {b({IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY, '\r', 0})});
    EXPECT_EQ(d.answers, b({IAC, WONT, OPT_BINARY, IAC, DONT, OPT_BINARY}));
    EXPECT_EQ(d.data, "\r");
    EXPECT_EQ(codec.encode(b({'\r', 0xFF})), b({'\r', 0, 0xFF, 0xFF}));
}

TEST(Telnet, BinaryStateFollowsTheAnswersAndARefusalIsToldOnce) {
    TelnetCodec codec;
    std::string answers;
    codec.start(answers);
    (void)feed(codec, {b({IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY})});
    // The directions are tracked apart: the peer's WILL turns on binary_in, its DO turns on
    // binary_out.
    EXPECT_TRUE(codec.binary_in());
    EXPECT_TRUE(codec.binary_out());
    EXPECT_FALSE(codec.take_binary_refused());

    TelnetCodec refused;
    refused.start(answers);
    (void)feed(refused, {b({IAC, WONT, OPT_BINARY}), b({IAC, DONT, OPT_BINARY})});
    EXPECT_FALSE(refused.binary_in());
    EXPECT_FALSE(refused.binary_out());
    // WONT and DONT refuse one direction each, in two reads, yet make a single report; taking it
    // clears it.
    EXPECT_TRUE(refused.take_binary_refused());
    EXPECT_FALSE(refused.take_binary_refused());
}

TEST(Telnet, EncodeDoublesIacAndQuotesCrOnlyWithoutBinary) {
    // Holds a lone 0xFF, a pair of them, a CR before LF and a CR before NUL, the places where
    // quoting could go wrong.
    const std::string data = b({'a', 0xFF, '\r', '\n', 0xFF, 0xFF, '\r', 0});
    TelnetCodec nvt;
    // Without BINARY each CR gains a NUL, even before LF, so the eight bytes become thirteen. The
    // closing CR NUL goes out as CR NUL NUL: the receiver removes one NUL and keeps the one that
    // was data.
    EXPECT_EQ(nvt.encode(data),
              b({'a', 0xFF, 0xFF, '\r', 0, '\n', 0xFF, 0xFF, 0xFF, 0xFF, '\r', 0, 0}));
    // Only DO BINARY is fed to this codec, as encode depends on the outgoing direction alone. The
    // CRs now go out bare, and eight bytes become eleven.
    TelnetCodec binary;
    std::string answers;
    binary.start(answers);
    (void)feed(binary, {b({IAC, DO, OPT_BINARY})});
    EXPECT_EQ(binary.encode(data),
              b({'a', 0xFF, 0xFF, '\r', '\n', 0xFF, 0xFF, 0xFF, 0xFF, '\r', 0}));
    // special_out must name just the bytes that encode changes in the current mode. The counter is
    // an int because a uint8_t would wrap at 255 and the loop would not end.
    for (int v = 0; v < 256; ++v) {
        const auto byte = static_cast<uint8_t>(v);
        EXPECT_EQ(binary.special_out(byte), v == 0xFF) << v;
        EXPECT_EQ(nvt.special_out(byte), v == 0xFF || v == '\r') << v;
    }
}

// What one side sends, the other takes back byte for byte: every byte value, 0xFF runs and CRs
// included, with BINARY and without.
TEST(Telnet, EveryByteValueCrossesAPairOfCodecs) {
    std::string data;
    for (int round = 0; round < 3; ++round)
        for (int v = 0; v < 256; ++v) data.push_back(static_cast<char>(v));
    // Brings the data to 1073 bytes, with 303 of 0xFF and six CRs: 1376 on the wire with BINARY,
    // 1382 without. The last NUL is added as a counted string, since a literal would lose it.
    data += std::string(300, '\xff') + "\r\r\n\r" + std::string(1, '\0');
    for (const bool binary : {false, true}) {
        TelnetCodec sender;
        TelnetCodec receiver;
        // Only the direction in use is agreed: the sender needs DO to send binary, the receiver
        // WILL to read it. Were just one side switched, CR would be quoted and not undone, or the
        // reverse.
        if (binary) {
            std::string requests;
            sender.start(requests);
            receiver.start(requests);
            (void)feed(sender, {b({IAC, DO, OPT_BINARY})});
            (void)feed(receiver, {b({IAC, WILL, OPT_BINARY})});
            ASSERT_TRUE(sender.binary_out());
            ASSERT_TRUE(receiver.binary_in());
        }
        const std::string wire = sender.encode(data);
        // Reads of 1 and 7 bytes cut some IAC pairs and CR NUL pairs in the middle.
        for (const size_t piece : {size_t{1}, size_t{7}, wire.size()}) {
            std::vector<std::string> pieces;
            for (size_t i = 0; i < wire.size(); i += piece) pieces.push_back(wire.substr(i, piece));
            // A copy keeps the negotiated state but nothing left over from the previous piece
            // size.
            TelnetCodec fresh = receiver;
            EXPECT_TRUE(feed(fresh, pieces).data == data)
                << (binary ? "binary" : "nvt") << ", reads of " << piece;
        }
    }
}

// A subnegotiation that never ends holds at most the limit: past it the bytes are data again,
// and the peer's fault is told once, however the input is split. One that ends at the limit is
// dropped whole, as any other.
TEST(Telnet, AnEndlessSubnegotiationIsCutAtTheLimit) {
    struct Row {
        const char* what;
        std::string in;
        std::string data;
        bool overlong;
    };
    // The option byte 24 and the 1 after it count towards the limit; IAC SB does not.
    const std::string opening = b({IAC, SB, 24, 1});
    const std::string body(SUBNEGOTIATION_LIMIT - 2, 'x');  // with 24 and 1, the limit
    // The third row shows that IAC IAC counts as two bytes: 24, 1 and the shortened body make the
    // limit less 2, the pair fills it, and 'q' is the first byte past it. In the last row the
    // second opening is recognised again after the cut, and the two faults give one report.
    const Row rows[] = {
        {"ended at the limit", "a" + opening + body + b({IAC, SE}) + "z", "az", false},
        {"never ended", "a" + opening + body + "DATA", "aDATA", true},
        {"never ended, IAC IAC up to the limit", opening + body.substr(2) + b({IAC, IAC, 'q'}), "q",
         true},
        {"two never ended", opening + body + "1" + opening + body + "2", "12", true},
    };
    for (const Row& row : rows) {
        for (const size_t piece : {size_t{1}, size_t{5}, row.in.size()}) {
            SCOPED_TRACE(std::string(row.what) + ", reads of " + std::to_string(piece));
            TelnetCodec codec;
            std::string requests;
            codec.start(requests);
            Decoded d;
            // Decodes by hand and not through feed(), as the held length has to be checked after
            // each read, not just at the end.
            for (size_t at = 0; at < row.in.size(); at += piece) {
                std::string part = row.in.substr(at, piece);
                const size_t kept =
                    codec.decode(reinterpret_cast<uint8_t*>(part.data()), part.size(), d.answers);
                d.data.append(part.data(), kept);
                ASSERT_LE(codec.subnegotiation_length(), SUBNEGOTIATION_LIMIT);
            }
            EXPECT_EQ(d.data, row.data);
            EXPECT_EQ(d.answers, "");
            EXPECT_EQ(codec.take_overlong_subnegotiation(), row.overlong);
            EXPECT_FALSE(codec.take_overlong_subnegotiation()) << "told once";
        }
    }
}

}  // namespace
