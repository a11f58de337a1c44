/*
 * Tests the framing code against fixed bytes and against itself. Known frames pin what
 * frame_packet writes; the seeded tests then pass its output through a FrameReader by way of
 * feed_all and compare the events that come out, and packets damaged on purpose must come back as
 * bad_packet. Separate tests cover the short line signals and the check value for resuming an
 * upload. The tests report through fail, which adds to one shared count that self_test clears
 * first and returns at the end.
 */
#include "self_test.h"

#include <cstdio>
#include <string>
#include <vector>

#include "framing.h"

namespace bphost {

namespace {

int failures = 0;

void fail(const std::string& what) {
    std::fprintf(stderr, "bphost self-test: %s\n", what.c_str());
    ++failures;
}

// Two digits, a space and the terminating zero fill buf exactly. Without the cast a negative char
// would widen to ffffffxx and be cut short.
std::string hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (const char c : s) {
        std::snprintf(buf, sizeof buf, "%02x ", static_cast<unsigned char>(c));
        out += buf;
    }
    return out;
}

// Bytes that yield nothing and stray ones are dropped, so tests can count the events left. The
// reader is the caller's, so one reader can take many packets in turn.
std::vector<Event> feed_all(FrameReader& reader, const std::string& bytes) {
    std::vector<Event> events;
    for (const char c : bytes) {
        Event e = reader.feed(static_cast<uint8_t>(c));
        if (e.kind != EventKind::none && e.kind != EventKind::stray) events.push_back(std::move(e));
    }
    return events;
}

void known_check_bytes() {
    struct Case {
        int seq;
        const char* bytes;
        CheckMethod method;
        std::string tail;
    };
    const Case cases[] = {
        {1, "TC", 0, "\x64"},
        {1, "TC", 1, "\x34\x6f"},
        {1, "TC", 2, std::string("\x80\x12\x1e", 3)},
        {1, "TC", 3, std::string("\xc8\x8b\x3b\x40\x1e", 5)},
        {0, "+", 0, "\x1a"},
        {0, "+", 1, "\xe3\x46"},
        {0, "+", 2, std::string("\x62\xb5\x1e", 3)},
        {0, "+", 3, std::string("\x51\x90\x53\x34\x1e", 5)},
    };
    for (const auto& c : cases) {
        LinkSetting link;
        link.method = c.method;
        quote_preset(link.quote, 1);
        std::string out;
        frame_packet(out, c.seq, c.bytes, link);
        // The sequence digit follows 10 42, then come the payload, 03 and the check bytes:
        // sequence 1, "TC" and method 0 give 10 42 31 54 43 03 64.
        const std::string want =
            std::string("\x10\x42") + static_cast<char>('0' + c.seq) + c.bytes + "\x03" + c.tail;
        if (out != want)
            fail("method " + std::to_string(c.method) + " frame " + hex(out) + "expected " +
                 hex(want));
    }
}

void round_trips() {
    uint64_t r = 12345;
    // The shift leaves 31 bits, so results stay non-negative when cast to int or long; the fixed
    // start value makes each run draw the same packets.
    auto next = [&r]() {
        r = r * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(r >> 33);
    };
    std::string every;
    for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
    for (CheckMethod m = 0; m <= 3; ++m) {
        for (int preset = 0; preset <= 3; ++preset) {
            LinkSetting link;
            link.method = m;
            quote_preset(link.quote, static_cast<int16_t>(preset));
            // One reader serves all 40 rounds, so a refused packet must also leave it able to take
            // the next: round 2 is spoilt, round 3 whole.
            FrameReader reader(link);
            for (int round = 0; round < 40; ++round) {
                std::string payload = "N";
                if (round == 0) {
                    payload += every;
                } else {
                    // Lengths run from 0 to 1099, but the leading N keeps payload.size() at 1 or
                    // more, so the modulo that picks the spoilt position never divides by zero.
                    const uint32_t len = next() % 1100;
                    for (uint32_t i = 0; i < len; ++i)
                        payload.push_back(static_cast<char>(next() & 0xFF));
                }
                const int seq = static_cast<int>(next() % 10);
                const bool spoil = round % 3 == 2;
                std::string wire;
                frame_packet(wire, seq, payload, link,
                             spoil ? static_cast<long>(next() % payload.size()) : -1, 0x40);
                const auto events = feed_all(reader, wire);
                const std::string where = "method " + std::to_string(m) + " preset " +
                                          std::to_string(preset) + " round " +
                                          std::to_string(round);
                if (events.size() != 1) {
                    fail(where + ": " + std::to_string(events.size()) + " events");
                    continue;
                }
                if (spoil) {
                    if (events[0].kind != EventKind::bad_packet)
                        fail(where + ": a spoilt packet was taken");
                } else if (events[0].kind != EventKind::packet || events[0].seq != seq ||
                           events[0].data != payload) {
                    fail(where + ": the packet did not come back whole (" +
                         to_string(events[0].kind) + ", " + events[0].why + ")");
                }
            }
            // The frame itself is whole here; the damage has to come from the reader.
            reader.spoil_next();
            std::string wire;
            frame_packet(wire, 3, "TC", link);
            const auto events = feed_all(reader, wire);
            if (events.size() != 1 || events[0].kind != EventKind::bad_packet)
                fail("spoil_next did not spoil");
        }
    }
}

// The damage of a noisy line: one bit of any packet or check byte, flipped. Every check method
// must refuse every such packet, or a transfer on a noisy line could take damaged data.
void single_bit_damage() {
    uint64_t r = 777;
    auto next = [&r]() {
        r = r * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(r >> 33);
    };
    for (CheckMethod m = 0; m <= 3; ++m) {
        LinkSetting link;
        link.method = m;
        quote_preset(link.quote, 1);
        FrameReader reader(link);
        for (int round = 0; round < 400; ++round) {
            std::string payload = "N";
            const uint32_t len = 1 + next() % 300;
            for (uint32_t i = 0; i < len; ++i) payload.push_back(static_cast<char>(next() & 0xFF));
            const long span = static_cast<long>(payload.size()) + check_byte_count(m);
            // The first rounds go through every check byte, the others anywhere.
            const long at = round < 4 * 8 ? static_cast<long>(payload.size()) + round / 8 % 4
                                          : static_cast<long>(next() % span);
            // Rounds 0 to 31 walk four check bytes, eight bits each: round 13 flips bit 5 of check
            // byte 1, counting from 0. Rounds that point past a method's last check byte are
            // skipped, so with a single check byte rounds 8 to 31 do nothing.
            if (at >= span) continue;
            std::string wire;
            frame_packet(wire, static_cast<int>(next() % 10), payload, link, at,
                         static_cast<uint8_t>(1u << (round % 8)));
            const auto events = feed_all(reader, wire);
            if (events.size() != 1 || events[0].kind != EventKind::bad_packet)
                fail("method " + std::to_string(m) + ": a flipped bit at byte " +
                     std::to_string(at) + " was not refused");
        }
    }
}

void signals() {
    LinkSetting link;
    quote_preset(link.quote, 1);
    FrameReader reader(link);
    // Expected in turn: 10 2b 2b gives enq_reply, 10 30 ack 0, 15 nak, 05 enq, 10 3b keep_alive
    // and 10 37 ack 7. The closing 1e must add no event.
    const std::string bytes = std::string("\x10\x2b\x2b\x10\x30\x15\x05\x10\x3b\x10\x37\x1e", 12);
    const auto events = feed_all(reader, bytes);
    const EventKind want[] = {EventKind::enq_reply, EventKind::ack,        EventKind::nak,
                              EventKind::enq,       EventKind::keep_alive, EventKind::ack};
    if (events.size() != 6) {
        fail("signals: " + std::to_string(events.size()) + " events");
        return;
    }
    for (size_t i = 0; i < 6; ++i) {
        if (events[i].kind != want[i])
            fail(std::string("signal ") + std::to_string(i) + ": " + to_string(events[i].kind));
    }
    if (events[1].seq != 0 || events[5].seq != 7) fail("signals: wrong digits");
    // A raw control byte inside a packet: refused although its check holds.
    LinkSetting loose;
    loose.method = 1;
    FrameReader strict(link);
    std::string wire;
    frame_packet(wire, 2, "N\x11x", loose);
    link.method = 1;
    const auto got = feed_all(strict, wire);
    if (got.size() != 1 || got[0].kind != EventKind::bad_packet)
        fail("a raw XON inside a packet was taken");
}

// The first byte starts the check and the other 42 run over it, so data must not be empty. No
// value is pinned: the test shows only that wire_value and check_verify agree on the same state.
void resume_values() {
    const std::string data = "The quick brown fox jumps over the lazy dog";
    for (CheckMethod m = 0; m <= 3; ++m) {
        CheckState c;
        c.method = m;
        check_start(c, static_cast<uint8_t>(data[0]));
        check_over(c, reinterpret_cast<const uint8_t*>(data.data()) + 1,
                   static_cast<uint32_t>(data.size() - 1));
        const uint32_t w = wire_value(m, c.reg);
        if (check_verify(c, w) != 1)
            fail("method " + std::to_string(m) + ": the Tu check value does not verify");
    }
}

}  // namespace

int self_test() {
    failures = 0;
    known_check_bytes();
    round_trips();
    single_bit_damage();
    signals();
    resume_values();
    if (failures == 0) std::fputs("bphost self-test: ok\n", stderr);
    return failures;
}

}  // namespace bphost
