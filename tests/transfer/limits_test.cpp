// What the protocol cannot carry and what a resume cannot do: sizes of 4 GiB and more (sparse
// files, so nothing of them is read), partial files that cannot be read or appended to.
#include <gtest/gtest.h>

#include "link/failure.h"
#include "link/receiver.h"
#include "support/unusable_partial.h"
#include "transfer/transfer_host.h"

namespace {

using namespace transfer_test;
namespace fs = std::filesystem;

// The 64-bit operand keeps 4 * GIB at 4294967296. In 32 bits the product would wrap to 0, and the
// size tests would then run on empty files.
constexpr uint64_t GIB = uint64_t{1} << 30;

// Used for console texts, where the notice may stand among other lines. Exact comparison is kept
// for failure_text.
bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Compares the first two bytes only, since whatever follows "Tr" varies with the partial file. The
// packets are those the simulated host received, so a Tr that was prepared but not sent does not
// count.
bool sent_tr(const Rig& r) {
    for (const auto& p : r.host.packets())
        if (p.data.rfind("Tr", 0) == 0) return true;
    return false;
}

// Looks at the top level of the rig's directory only and goes by the TMP prefix alone, so a
// leftover is found whatever its number or suffix.
std::vector<std::string> temporary_files(const Rig& r) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(r.dir.path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("TMP", 0) == 0) out.push_back(name);
    }
    return out;
}

// The space marks the end of the number. Without it a prefix comparison with 4294967295 would also
// accept 42949672950.
std::string with_one_space(uint64_t n) {
    return std::to_string(n) + " ";
}

// The limit is on the sum: 0xFFFFF800 + 0x7FF is 0xFFFFFFFF and still fits, while one byte more
// makes 0x100000000. UINT64_MAX + 1 wraps to 0 even in 64 bits, so a check that adds first and
// compares afterwards would wrongly accept the last two rows.
TEST(ProtocolCarries, UpToFourGibibytesLessOneAndNeverByWrapping) {
    struct Case {
        uint64_t count, more;
        bool carried;
    };
    const Case cases[] = {
        {0, 0xFFFFFFFF, true},          {0, 0x100000000, false},         {0xFFFFFFFF, 0, true},
        {0xFFFFFFFF, 1, false},         {0xFFFFF800, 0x7FF, true},       {0xFFFFF800, 0x800, false},
        {0x7FFFFFFF, 0x80000000, true}, {0x80000000, 0x80000000, false}, {0x100000000, 0, false},
        {UINT64_MAX, 1, false},         {1, UINT64_MAX, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(protocol_carries(c.count, c.more), c.carried) << c.count << " + " << c.more;
    }
}

// --- downloads -------------------------------------------------------------------------------

using test_support::Unusable;

// Shared by both resume suites, so that a failing case is reported by the kind of file and not by
// an index.
std::string kind_name(const ::testing::TestParamInfo<Unusable>& info) {
    return test_support::name_of(info.param);
}

// A partial file that the resume can read but not append to.
class ResumeCannotAppend : public ::testing::TestWithParam<Unusable> {};

INSTANTIATE_TEST_SUITE_P(Kinds, ResumeCannotAppend,
                         ::testing::Values(Unusable::read_only_file, Unusable::kernel_file),
                         kind_name);

TEST_P(ResumeCannotAppend, FailsBeforeTrAndNeverFallsBackToATemporaryFile) {
    Rig r;
    // A nonzero dr makes the collision check choose a resume for an existing file, so no question
    // is asked and no key is needed.
    r.a.transfer.in_force.dr = 2;
    const fs::path part = r.path("PART.BIN");
    const std::string why_not = test_support::make_unusable(GetParam(), part, "the first part");
    // A non-empty text means that this kind of file could not be made on this system. Skipping
    // then avoids testing an ordinary file by mistake.
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    // What the file really holds is read back and compared again at the end. An empty file would
    // leave nothing to resume, and the test would pass without reaching the append.
    const std::string before = read_file(part);
    ASSERT_FALSE(before.empty()) << "nothing to resume over";
    // The data is queued although the transfer should fail before it. If the agent went on
    // regardless, it would have something to write, and the checks on the temporary files and on
    // the partial file would show it.
    r.host.queue("Nthe rest");
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("PART.BIN")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    r.host.pump();

    // The order matters to the host: after a Tr it sends only the rest of the file. Falling back
    // to a temporary file at that point would leave a file without its beginning, so appending
    // must be known to work before the Tr goes out.
    EXPECT_FALSE(sent_tr(r)) << "the host was told to send only the rest";
    EXPECT_EQ(failure_text(r), "FCCannot create file");
    EXPECT_TRUE(contains(r.console(), "ファイル (PART.BIN) に書き込めないので再開できません\n"))
        << r.console();
    EXPECT_TRUE(temporary_files(r).empty());
    EXPECT_EQ(read_file(part), before);
}

// An existing file that cannot be read: the resume ends, and the console says why.
class ResumeCannotRead : public ::testing::TestWithParam<Unusable> {};

INSTANTIATE_TEST_SUITE_P(Kinds, ResumeCannotRead,
                         ::testing::Values(Unusable::write_only_file, Unusable::socket), kind_name);

TEST_P(ResumeCannotRead, SaysSoAndSendsNoTr) {
    Rig r;
    r.a.transfer.in_force.dr = 2;
    const std::string why_not =
        test_support::make_unusable(GetParam(), r.path("PART.BIN"), "the first part");
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    r.host.queue("Nthe rest");
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("PART.BIN")), 0);
    // The failure comes from the read, one step earlier than in the append test, and has its own
    // console text. A shared message would hide which permission is lacking.
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    r.host.pump();

    EXPECT_TRUE(contains(r.console(), "ファイル (PART.BIN) を読み出せないので再開できません\n"))
        << r.console();
    EXPECT_FALSE(sent_tr(r));
    EXPECT_TRUE(temporary_files(r).empty());
}

TEST(ResumeTooLarge, APartialFileOfFourGibibytesOrMoreIsRefusedUnread) {
    // Each size looks harmless when cut to 32 bits: 4 GiB becomes 0, 4 GiB + 1 becomes 1 and 5 GiB
    // becomes 1 GiB. Only a comparison on the whole 64-bit size refuses all three.
    for (const uint64_t size : {4 * GIB, 4 * GIB + 1, 5 * GIB}) {
        SCOPED_TRACE(size);
        Rig r;
        r.a.transfer.in_force.dr = 2;
        // GTEST_SKIP returns from the whole test, so the sizes after this one are not tried
        // either.
        if (!write_sparse(r.path("PART.BIN"), size)) GTEST_SKIP() << "no sparse file that large";
        r.host.queue("Nmore");
        r.host.queue("TC");
        ASSERT_EQ(r.deliver(td("PART.BIN")), 0);
        EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
        r.host.pump();

        EXPECT_FALSE(sent_tr(r));
        EXPECT_EQ(failure_text(r), "FEFile too large");
        EXPECT_TRUE(contains(r.console(), "既存ファイルが 4G バイト以上あるので再開できません\n"))
            << r.console();
        // The wait notice belongs to reading the partial file. Its absence shows that the size
        // alone decided, before gigabytes were read.
        EXPECT_FALSE(contains(r.console(), "しばらくお待ちください")) << "it was read";
        EXPECT_EQ(fs::file_size(r.path("PART.BIN")), size);
    }
}

// A TI that gives the host's size of 4 GiB or more ends the download at once: the data could
// only fail once it passed 4 GiB.
TEST(DownloadTooLarge, AHostSizeOfFourGibibytesOrMoreIsRefusedAtItsTi) {
    struct Case {
        const char* size;
        bool refused;
    };
    // 4294967295 is the largest size accepted. 4294967306 is 2^32 + 10 and would pass as 10 bytes
    // if it were parsed into 32 bits.
    const Case cases[] = {
        {"4294967295", false}, {"4294967296", true}, {"4294967306", true}, {"99999999999", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Rig r;
        // The NUL is added as a char because a string literal would be cut off at it. The escape
        // \x04 ends before the X, which is no hexadecimal digit.
        r.host.queue(std::string("TIB") + '\0' + c.size + " -540 19930405 45296 0 0 \x04X.DAT");
        r.host.queue("Nabc");
        r.host.queue("TC");
        ASSERT_EQ(r.deliver(td("X.DAT")), 0);
        // The announced size is not held against the data: the accepted case promises 4294967295
        // bytes, gets three and still ends as done.
        EXPECT_EQ(t_dispatch(r.a.transfer), c.refused ? TRANSFER_FAILED : TRANSFER_DONE);
        r.host.pump();

        EXPECT_EQ(failure_text(r), c.refused ? "FEFile too large" : "");
        EXPECT_EQ(contains(r.console(), "ホストのファイルが 4G バイト以上あるので受信できません\n"),
                  c.refused)
            << r.console();
        EXPECT_EQ(read_file(r.path("X.DAT")), c.refused ? "" : "abc");
        if (!c.refused) {
            EXPECT_TRUE(contains(r.console(), "総サイズ: 4294967295 バイト\n")) << r.console();
        }
    }
}

// --- uploads ---------------------------------------------------------------------------------

// The host sees the TI; then the line goes: nothing more of the file is read.
void end_after_ti(Rig& r, std::string& ti) {
    SimMachine& m = r.m;
    Host& host = r.host;
    // The callback keeps references to the machine, the host and ti, so all three must live until
    // the dispatch has returned. The caller therefore declares ti beside the rig.
    host.on_packet = [&m, &host, &ti](const Sent& s) {
        if (s.data.rfind("TI", 0) != 0) return;
        ti = s.data;
        // Acknowledgements stop before the line closes, so the TI stays unanswered and the upload
        // cannot move on to its data.
        host.ack_packets = false;
        m.close_line();
    };
}

TEST(UploadSize, FourGibibytesOrMoreIsRefusedAtOnceLessIsAnnouncedExactly) {
    struct Case {
        uint64_t size;
        bool refused;
    };
    // 2 GiB and 4 GiB - 1 do not fit a signed 32-bit number. The second would be announced as -1,
    // which the exact comparison of the TI would catch.
    const Case cases[] = {
        {2 * GIB, false}, {4 * GIB - 1, false}, {4 * GIB, true}, {4 * GIB + 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Rig r;
        if (!write_sparse(r.path("BIG.DAT"), c.size)) GTEST_SKIP() << "no sparse file that large";
        std::string ti;
        end_after_ti(r, ti);
        ASSERT_EQ(r.deliver("TU?BIG.DAT"), 0);
        // Negative for every row: a refused size fails by itself, and an accepted one fails when
        // end_after_ti cuts the line. The branches below tell the two apart.
        EXPECT_LT(t_dispatch(r.a.transfer), 0);
        r.host.pump();

        if (c.refused) {
            EXPECT_TRUE(r.host.acks().empty()) << "the TU was acknowledged";
            EXPECT_EQ(failure_text(r), "FEFile too large");
            // The failure packet is the only one sent, so the refusal came before any TI.
            EXPECT_EQ(r.host.packets().size(), 1u);
            EXPECT_TRUE(contains(r.console(),
                                 "ファイル (BIG.DAT) は 4G バイト以上あるので送信できません\n"))
                << r.console();
        } else {
            EXPECT_EQ(r.host.acks(), std::vector<int>{1});
            ASSERT_GT(ti.size(), 4u);
            // The size starts at offset 4, after as many bytes as "TIB" and its NUL take up in the
            // download test.
            EXPECT_EQ(ti.substr(4, with_one_space(c.size).size()), with_one_space(c.size));
            EXPECT_TRUE(contains(r.console(), "総サイズ: " + std::to_string(c.size) + " バイト\n"))
                << r.console();
        }
    }
}

TEST(UploadSize, AResumeOfAFileOfFourGibibytesIsRefusedBeforeItsCheck) {
    Rig r;
    if (!write_sparse(r.path("BIG.DAT"), 4 * GIB)) GTEST_SKIP() << "no sparse file that large";
    ASSERT_EQ(r.deliver("Tu?10 0 BIG.DATxyz"), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    r.host.pump();
    // Here the request is acknowledged first and refused afterwards, whereas an oversized TU gets
    // the failure packet and no acknowledgement.
    EXPECT_EQ(r.host.acks(), std::vector<int>{1});  // the Tu, at once
    EXPECT_EQ(failure_text(r), "FEFile too large");
    EXPECT_EQ(r.host.packets().size(), 1u);  // no Tf, no Fr, no data
    EXPECT_FALSE(contains(r.console(), "しばらくお待ちください")) << "it was read";
}

TEST(UploadSize, AnAppendedStreamThatWouldReachFourGibibytesEndsBeforeTheNextFile) {
    Rig r;
    r.a.transfer.settings.append = true;
    r.add_name("BIG.DAT");
    write_file(r.path("UP.DAT"), pattern(100));
    // 100 + (4294967296 - 100) is exactly 4 GiB, one more than the largest total protocol_carries
    // accepts. Each file alone would fit, so only the running total can refuse the second.
    if (!write_sparse(r.path("BIG.DAT"), 4 * GIB - 100)) {
        GTEST_SKIP() << "no sparse file that large";
    }
    ASSERT_EQ(r.deliver("TU?UP.DAT"), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    r.host.pump();
    // The first file has arrived whole and nothing of the second follows it: the total is checked
    // between files, not in the middle of one.
    EXPECT_EQ(r.host.received, pattern(100));
    EXPECT_EQ(failure_text(r), "FEFile too large");
    EXPECT_TRUE(contains(r.console(), "送信するデータが 4G バイトに達するので処理を中断します\n"))
        << r.console();
}

TEST(FileSizeLarge, FourGibibytesAndMoreAreMeasuredWhole) {
    Rig r;
    // Cut to 32 bits this size would read as 1073741831. The extra 7 also shows a result that was
    // rounded to whole blocks.
    if (!write_sparse(r.path("BIG.DAT"), 5 * GIB + 7)) GTEST_SKIP() << "no sparse file that large";
    std::FILE* f = std::fopen(r.path("BIG.DAT").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_size(f), 5 * GIB + 7);
    std::fclose(f);
}

}  // namespace
