// The host engine against the model agent in memory: the start, the parameters in force, both
// directions under every check method and window, a resume either way, losses repaired once
// each, the exchange started again when the agent lost it, and every wait bounded.
#include <gtest/gtest.h>

#include <string>

#include "host/host_fields.h"
#include "host/host_rig.h"

namespace host_test {
namespace {

// Settles what the later tests lean on: after opening, the link and the host's parameters hold the
// agreed values rather than either side's offer.
TEST(HostStart, OpensAndAgreesAsTheAgentDoes) {
    Rig rig;
    ASSERT_EQ(rig.open(), StartResult::open);
    // The host offers CRC-16, the agent 32: the smaller wins; both offer two ahead, 16 units.
    EXPECT_EQ(rig.s.link.method, CheckMethod::crc16);
    EXPECT_EQ(rig.s.link.window, 2);
    // A size unit is 128 bytes, so 16 units give blocks of 2048 bytes.
    EXPECT_EQ(rig.s.link.block_bytes, 2048u);
    // Both ends must keep the same reply byte for byte, since each derives its window, check
    // method and quoting from it without asking again.
    EXPECT_EQ(rig.s.params.reply, rig.agent.agreed);
    EXPECT_EQ(rig.s.params.upload_resume, 0);
}

TEST(HostStart, AnAgentThatNeverAnswersIsAskedABoundedNumberOfTimes) {
    MemoryLine line;  // nobody on the other end
    RecordingHooks hooks;
    HostSession s(line, hooks);
    s.start.enq_interval_ms = 5000;
    s.start.enq_tries = 4;
    EXPECT_EQ(host_open(s), StartResult::no_answer);
    // enq_tries counts the repeats after the first ENQ, so 4 gives five single-byte sends, and
    // nothing else may go out on a line that stays silent.
    EXPECT_EQ(line.sent_bytes, 5u) << "one ENQ and four again";
}

TEST(HostStart, AnswersToEveryOpeningEnqAreTakenAsOne) {
    Rig rig;
    rig.s.start.enq_count = 3;  // the agent answers each, and once by itself
    ASSERT_EQ(rig.open(), StartResult::open);
    EXPECT_EQ(rig.agent.start_replies, 4);
    // A transfer follows at once because surplus replies do harm only later: one left unread could
    // be taken as the answer to a download packet.
    const std::string src = seeded_bytes(5000, 1);
    EXPECT_EQ(rig.download(src), HostOutcome::done);
    EXPECT_EQ(rig.agent.received, src);
}

TEST(HostParams, FromTheOfferAndTheReply) {
    // One reply as the agent might send it, with the values host_params must derive from it. The
    // expected check method is not listed, since it is read from the fourth byte of the reply.
    struct Case {
        const char* what;
        std::vector<uint8_t> offer;
        std::vector<uint8_t> reply;
        int window;
        size_t block;
        uint8_t fi;
        uint8_t quoted;  // a byte the agreed quoting must quote (0: none asked)
    };
    const std::vector<uint8_t> full = offer(2, 2, 16, 1);
    // The third reply byte times 128 gives the block: 4 gives 512 and 8 gives 1024, while 32 would
    // give 4096 and is held to 2048. A zero there counts as 4, hence 512 again. A window of 9 is
    // held to 8.
    const Case cases[] = {
        {"as agreed",
         full,
         {2, 2, 16, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1},
         2,
         2048,
         1,
         0x10},
        {"BS 0 is 4",
         full,
         {0, 0, 0, 0, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         512,
         0,
         0x03},
        {"BS above 16 sends no more than 2048",
         full,
         {1, 1, 32, 2, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 2, 2, 1},
         1,
         2048,
         1,
         0x05},
        {"a window past 8 is 8",
         full,
         {9, 9, 4, 3, 1, 0, 0x94, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1},
         8,
         512,
         1,
         0x00},
        {"a short offer quotes by DQ and keeps FI",
         {1, 1, 8, 1},
         {1, 1, 8, 1, 0},
         1,
         1024,
         1,
         0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HostParams p = host_params(c.offer, c.reply.data(), c.reply.size());
        EXPECT_EQ(p.window, c.window);
        EXPECT_EQ(p.block_bytes, c.block);
        EXPECT_EQ(p.method, check_method_from_number(c.reply[3]));
        EXPECT_EQ(p.file_info, c.fi);
        // This runs for each case, so a quoted value of 0x00 demands that the zero byte itself be
        // quoted.
        EXPECT_NE(p.quote.entry[c.quoted], 0) << "0x" << std::hex << int{c.quoted};
        // An ordinary letter must stay unquoted; otherwise a table that quotes everything would
        // pass the line above.
        EXPECT_EQ(p.quote.entry['A'], 0);
    }
}

// One combination of file size, check method number, window and block size in units of 128 bytes.
struct Shape {
    size_t size;
    int cm;
    int window;
    int bs;
};

class EveryShape : public testing::TestWithParam<Shape> {};

// Each direction gets a Rig of its own, so the upload starts from a fresh session and its counters
// and state owe nothing to the download.
TEST_P(EveryShape, DownloadsAndUploadsArriveWhole) {
    const Shape sh = GetParam();
    const std::string src = seeded_bytes(sh.size, static_cast<uint32_t>(sh.size + sh.cm));
    {
        Rig rig;
        rig.s.start.offer = offer(sh.window, sh.window, sh.bs, sh.cm);
        // The agent's own two window settings are raised or lowered to match the offer, because
        // the test below expects exactly this window to be agreed.
        rig.agent.own[0] = rig.agent.own[1] = static_cast<uint8_t>(sh.window);
        ASSERT_EQ(rig.open(), StartResult::open);
        EXPECT_EQ(rig.s.link.window, sh.window);
        TransferStats stats;
        EXPECT_EQ(rig.download(src, stats), HostOutcome::done);
        EXPECT_EQ(rig.agent.received, src);
        EXPECT_EQ(rig.agent.downloads_done, 1);
        EXPECT_EQ(stats.bytes, static_cast<int64_t>(src.size()));
        // On a clean line a needless resend would still deliver the right file, so only this count
        // shows that none happened.
        EXPECT_EQ(rig.s.link.counts.resends, 0);
    }
    {
        Rig rig;
        rig.s.start.offer = offer(sh.window, sh.window, sh.bs, sh.cm);
        rig.agent.upload = src;
        ASSERT_EQ(rig.open(), StartResult::open);
        StringSink sink;
        UploadPlan plan;
        plan.name = {"UP.X", "up.x"};
        TransferStats stats;
        EXPECT_EQ(host_upload(rig.s, plan, sink, stats), HostOutcome::done);
        EXPECT_EQ(sink.bytes, src);
        // The file's size, date and name reach the host through the hooks, apart from the data
        // that goes to the sink, and so they are checked apart.
        EXPECT_EQ(rig.hooks.info.size, static_cast<int64_t>(src.size()));
        EXPECT_EQ(rig.hooks.info.created_date, 19930405);
        EXPECT_EQ(rig.hooks.info.name, "UP.X");
    }
}

// Sizes sit on the edges of a block: 2047, 2048 and 2049 around 16 units, 511, 512 and 513 around
// 4 units, besides the empty file and a single byte. The 100000-byte files do not divide evenly:
// at 16 units they make 48 full blocks and one of 1696 bytes.
INSTANTIATE_TEST_SUITE_P(HostTransfer, EveryShape,
                         testing::Values(Shape{0, 1, 2, 16}, Shape{1, 0, 0, 16},
                                         Shape{2047, 2, 2, 16}, Shape{2048, 3, 2, 16},
                                         Shape{2049, 1, 8, 16}, Shape{511, 0, 1, 4},
                                         Shape{512, 2, 8, 4}, Shape{513, 3, 0, 4},
                                         Shape{100000, 3, 8, 16}, Shape{100000, 0, 2, 8}),
                         [](const testing::TestParamInfo<Shape>& info) {
                             // Test names must be unique and may hold only letters, digits and
                             // underscores, so the fields are joined as in size0_cm1_window2_bs16.
                             return "size" + std::to_string(info.param.size) + "_cm" +
                                    std::to_string(info.param.cm) + "_window" +
                                    std::to_string(info.param.window) + "_bs" +
                                    std::to_string(info.param.bs);
                         });

// Damages the first transmission of the nth data packet.
struct DamageOne : RecordingHooks {
    long nth = 3;
    // The test on first lets the repeat through undamaged, and control packets are left alone by
    // the test on slot.data. The transfer therefore meets exactly one loss, which is what makes a
    // count of one round a fair demand.
    TransmitPlan before_transmit(int, const HostSlot& slot, bool first, long data_sent) override {
        TransmitPlan plan;
        if (slot.data && first && data_sent == nth) plan.damage = {5, 0x01};
        return plan;
    }
};

TEST(HostLoss, OneDamagedPacketCostsOneRound) {
    for (const int window : {0, 2, 8}) {
        SCOPED_TRACE("window " + std::to_string(window));
        MemoryLine line;
        ModelAgent agent;
        DamageOne hooks;
        // The session is put together by hand here because it takes its hooks when it is
        // constructed, and these must be the damaging ones. The agent has to be joined to the line
        // and started before host_open, or the opening would find nobody.
        HostSession s(line, hooks);
        line.set_peer(&agent);
        s.start.offer = offer(window, window, 16, 1);
        agent.own[0] = agent.own[1] = static_cast<uint8_t>(window);
        agent.start(line);
        ASSERT_EQ(host_open(s), StartResult::open);
        const std::string src = seeded_bytes(40 * 2048, 7);
        // The plan holds only the raw pointer, so this owner must live until host_download
        // returns.
        File f = file_of(src);
        DownloadPlan plan;
        plan.name = {"D", "d"};
        plan.file = f.get();
        plan.size = static_cast<int64_t>(src.size());
        TransferStats stats;
        EXPECT_EQ(host_download(s, plan, stats), HostOutcome::done);
        EXPECT_EQ(agent.received, src);
        EXPECT_EQ(s.link.counts.rounds, 1);
        // The packets that followed the damaged one were refused too; their NAKs come after
        // the round began and start none.
        EXPECT_EQ(s.link.counts.late_naks, agent.naks_sent - 1);
        // At worst the damaged packet and those already sent ahead of it go again: one packet for
        // window 0, three for window 2, nine for window 8.
        EXPECT_LE(s.link.counts.resends, window + 1);
    }
}

// An acknowledgement carries no check: a flipped bit can make the agent's DLE 4 a DLE 5, which
// the host takes for its packet 5 too, just as that packet arrives damaged. The agent then
// answers the host's ENQs with 4, behind what the host took as acknowledged: the host goes back
// there (the rounds resent only what came after the false digit, and the agent refused them for
// ever). With up to three packets ahead the agent's digit is then always outside the window.
TEST(HostLoss, AnAlteredAcknowledgementCostsOneRound) {
    for (const int window : {0, 1, 2, 3}) {
        SCOPED_TRACE("window " + std::to_string(window));
        Rig rig;
        rig.s.start.offer = offer(window, window, 16, 1);
        rig.agent.own[0] = rig.agent.own[1] = static_cast<uint8_t>(window);
        rig.agent.altered_ack_of = 5;
        // Caps the rounds, so that a host which kept resending from the wrong place would end with
        // a failure instead of running on.
        rig.s.link.settings.max_rounds = 16;
        ASSERT_EQ(rig.open(), StartResult::open);
        const std::string src = seeded_bytes(20 * 2048, 8);
        EXPECT_EQ(rig.download(src), HostOutcome::done);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both 40 KiB strings.
        EXPECT_TRUE(rig.agent.received == src) << "the file differs";
        EXPECT_EQ(rig.s.link.counts.rounds, 1);
    }
}

TEST(HostLoss, ANoisyLineBothWaysCostsAtMostTwiceTheFile) {
    // A bit in 10^4 bytes flips, either way: about a fifth of the 2 KiB packets arrive damaged.
    for (const int window : {0, 2}) {
        SCOPED_TRACE("window " + std::to_string(window));
        Rig rig;
        // The seed depends on the window, so each run has its own flips and yet repeats exactly
        // from one run of the test to the next.
        rig.line.set_flips(1e-4, 1e-4, 11 + static_cast<uint64_t>(window));
        rig.s.start.offer = offer(window, window, 16, 3);
        rig.agent.own[0] = rig.agent.own[1] = static_cast<uint8_t>(window);
        rig.s.start.max_restarts = 10;
        ASSERT_EQ(rig.open(), StartResult::open);
        const std::string src = seeded_bytes(3 << 20, 12);
        TransferStats stats;
        EXPECT_EQ(rig.download(src, stats), HostOutcome::done);
        EXPECT_TRUE(rig.agent.received == src) << "the file differs";
        // Three MiB at one flip in 10^4 bytes should meet about 314 flips in the data alone. The
        // floor of 250 proves that the noise was really applied.
        EXPECT_GT(rig.line.flipped, 250u);
        std::printf("window %d: %llu bytes sent for %zu, %ld rounds, %ld late NAKs\n", window,
                    static_cast<unsigned long long>(rig.line.sent_bytes), src.size(),
                    rig.s.link.counts.rounds, rig.s.link.counts.late_naks);
        // sent_bytes counts all that the host put on the line, framing, quoting and opening
        // included, so the allowance of twice the file covers more than resent data.
        EXPECT_LE(rig.line.sent_bytes, 2 * src.size())
            << "rounds " << rig.s.link.counts.rounds << ", resends " << rig.s.link.counts.resends
            << ", late NAKs " << rig.s.link.counts.late_naks;
    }
}

TEST(HostLoss, UploadsThroughANoisyLineArriveWhole) {
    Rig rig;
    rig.line.set_flips(1e-4, 1e-4, 5);
    rig.agent.upload = seeded_bytes(1 << 20, 13);
    ASSERT_EQ(rig.open(), StartResult::open);
    StringSink sink;
    UploadPlan plan;
    plan.name = {"UP.X", "up.x"};
    TransferStats stats;
    EXPECT_EQ(host_upload(rig.s, plan, sink, stats), HostOutcome::done);
    EXPECT_TRUE(sink.bytes == rig.agent.upload);
    // Without a refused packet the noise would have tested nothing on the receiving side.
    EXPECT_GT(rig.s.link.counts.refused, 0);
}

TEST(HostResume, ADownloadGoesOnWhereTheAgentsPartMatches) {
    const std::string src = seeded_bytes(20000, 21);
    struct Case {
        const char* what;
        std::string part;
        bool matched;
    };
    std::string spoilt = src.substr(0, 7000);
    // The changed byte lies inside the 7000 that the agent holds, so the length still looks right
    // and only a comparison of contents can tell the parts apart.
    spoilt[6000] ^= 0x20;
    // The part longer than the file agrees in its first 20000 bytes and must still be rejected, as
    // no offset inside the file continues it. The empty part matches trivially and resumes at 0.
    const Case cases[] = {
        {"matching", src.substr(0, 7000), true},
        {"differing", spoilt, false},
        {"longer than the file", src + "x", false},
        {"empty", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.agent.own[14] = 2;  // the agent's DR
        rig.agent.has_partial = true;
        rig.agent.partial = c.part;
        ASSERT_EQ(rig.open(), StartResult::open);
        TransferStats stats;
        EXPECT_EQ(rig.download(src, stats), HostOutcome::done);
        EXPECT_TRUE(rig.agent.received == src);
        EXPECT_EQ(rig.hooks.resume_matched, c.matched);
        EXPECT_EQ(stats.offset, c.matched ? static_cast<int64_t>(c.part.size()) : 0);
        // Only what was sent after the resume point counts: with 7000 bytes matched, 13000 remain,
        // and after a mismatch the count is the full 20000.
        EXPECT_EQ(stats.bytes, static_cast<int64_t>(src.size() - stats.offset));
    }
}

TEST(HostResume, AnUploadGoesOnFromThePartTheHostHolds) {
    const std::string src = seeded_bytes(9000, 22);
    struct Case {
        const char* what;
        std::string part;
        int ur;  // the agent's UR
        HostOutcome outcome;
        int sink_restarts;
    };
    std::string spoilt = src.substr(0, 3000);
    spoilt[0] ^= 1;
    // The same spoilt part meets two agent settings: with UR 2 the agent sends the file from the
    // start and the sink is restarted once, with UR 0 the transfer fails and the sink is never
    // restarted.
    const Case cases[] = {
        {"matching", src.substr(0, 3000), 0, HostOutcome::done, 0},
        {"differing, the agent starts again", spoilt, 2, HostOutcome::done, 1},
        {"differing, the agent refuses", spoilt, 0, HostOutcome::agent_failed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.agent.upload = src;
        rig.agent.own[15] = static_cast<uint8_t>(c.ur);
        ASSERT_EQ(rig.open(), StartResult::open);
        File part = file_of(c.part);
        StringSink sink;
        // The sink begins with the same bytes as the partial file, because a resumed upload adds
        // to what is held and the result is compared with the whole source.
        sink.bytes = c.part;
        UploadPlan plan;
        plan.name = {"UP.X", "up.x"};
        plan.resume = true;
        plan.partial = part.get();
        TransferStats stats;
        EXPECT_EQ(host_upload(rig.s, plan, sink, stats), c.outcome);
        EXPECT_EQ(sink.restarts, c.sink_restarts);
        if (c.outcome == HostOutcome::done) {
            EXPECT_TRUE(sink.bytes == src);
        }
    }
}

TEST(HostRestart, ALostTdStartsTheExchangeAgain) {
    Rig rig;
    rig.agent.lose_td = 1;
    ASSERT_EQ(rig.open(), StartResult::open);
    const std::string src = seeded_bytes(6000, 31);
    EXPECT_EQ(rig.download(src), HostOutcome::done);
    EXPECT_EQ(rig.agent.received, src);
    EXPECT_EQ(rig.hooks.restarts, 1);
}

TEST(HostRestart, IsBounded) {
    Rig rig;
    // Far more losses than the two restarts allowed, so it is the host's limit that ends the
    // exchange and not the agent's recovery.
    rig.agent.lose_td = 100;
    rig.s.start.max_restarts = 2;
    ASSERT_EQ(rig.open(), StartResult::open);
    EXPECT_EQ(rig.download(seeded_bytes(100, 32)), HostOutcome::lost);
    EXPECT_EQ(rig.hooks.restarts, 2);
    EXPECT_LT(rig.line.now_ms(), 1000000 + 10 * 60 * 1000) << "ten minutes of virtual time";
}

TEST(HostFailure, TheAgentsFailurePacketEndsTheTransfer) {
    Rig rig;
    rig.agent.fail_with = "CCannot create file";
    ASSERT_EQ(rig.open(), StartResult::open);
    EXPECT_EQ(rig.download("abc"), HostOutcome::agent_failed);
    // The text reaches the hook whole, with its leading code letter still in place.
    EXPECT_EQ(rig.hooks.failure, "CCannot create file");
}

TEST(HostFailure, ASinkThatIsFullTellsTheAgent) {
    Rig rig;
    rig.agent.upload = seeded_bytes(10000, 41);
    ASSERT_EQ(rig.open(), StartResult::open);
    StringSink sink;
    sink.limit = 4000;
    UploadPlan plan;
    plan.name = {"UP.X", "up.x"};
    TransferStats stats;
    EXPECT_EQ(host_upload(rig.s, plan, sink, stats), HostOutcome::local_failure);
    EXPECT_EQ(rig.agent.host_failure, "EFile too large");
    // The first block of 2048 bytes fits under 4000, but the second would reach 4096. It is
    // refused as a whole, so the sink keeps exactly one block and no torn part of another.
    EXPECT_EQ(sink.bytes, rig.agent.upload.substr(0, 2048));
}

TEST(HostWaits, AnAgentThatGoesSilentIsGivenUp) {
    Rig rig;
    rig.s.link.settings.retries = 3;
    ASSERT_EQ(rig.open(), StartResult::open);
    // Packets taken during the opening are already in the count, so the silence is set relative to
    // it and falls in the middle of the download.
    rig.agent.silent_after_packets = rig.agent.packets_taken + 5;
    const int64_t before = rig.line.now_ms();
    EXPECT_EQ(rig.download(seeded_bytes(50000, 51)), HostOutcome::lost);
    EXPECT_TRUE(rig.hooks.gave_up_at_all);
    EXPECT_EQ(rig.hooks.gave_up_why, GiveUp::timeouts);
    // Time here is the line's virtual clock. Five timeouts leave room for the three retries, the
    // first wait and the traffic before the silence.
    EXPECT_LE(rig.line.now_ms() - before, 5 * rig.s.link.settings.timeout_ms);
}

TEST(HostLimits, AFileOfFourGibibytesIsRefusedBeforeTd) {
    Rig rig;
    ASSERT_EQ(rig.open(), StartResult::open);
    const uint64_t before = rig.line.sent_bytes;
    DownloadPlan plan;
    plan.name = {"BIG", "big"};
    // The plan names a size but no file, so the refusal has to come from the size alone, before
    // any reading.
    plan.size = PROTOCOL_SIZE_MAX + 1;
    TransferStats stats;
    EXPECT_EQ(host_download(rig.s, plan, stats), HostOutcome::local_failure);
    EXPECT_EQ(rig.line.sent_bytes, before);
}

TEST(HostFields, NumbersAsTheAgentWritesThem) {
    NumberCursor c{"  123 45 -540 7x 99999999999999999999 ", 0};
    EXPECT_EQ(c.next(), 123);
    EXPECT_EQ(c.next(), 45);
    EXPECT_EQ(c.next(), -540);
    EXPECT_FALSE(c.error);
    // A number ends at the first character that is not a digit, without an error. The error comes
    // from the next call, which starts on the x and finds no number.
    EXPECT_EQ(c.next(), 7);
    EXPECT_FALSE(c.error);
    (void)c.next();  // 'x'
    EXPECT_TRUE(c.error);
    std::string out;
    // The largest unsigned 32-bit value must not wrap to a negative one. Each call appends to the
    // string and closes its number with a space.
    put_number(out, 4294967295LL);
    put_number(out, -1);
    EXPECT_EQ(out, "4294967295 -1 ");
}

}  // namespace
}  // namespace host_test
