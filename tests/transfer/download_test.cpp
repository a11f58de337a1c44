/*
 * Runs whole downloads against a simulated host and checks the file on disk, the console and the
 * packets exchanged. A test sets options, queues what the host will send, delivers the TD that
 * starts the transfer and calls the dispatch, which returns after the last packet or a failure.
 * Sequence digits tie the two sides together: TD is 1, each later packet from either side takes
 * the next digit, and 0 follows 9, so the acknowledgement lists also show where a Tr took a turn.
 * The tests after that call the prefix check and the echo directly, and a seeded round trip closes
 * the set.
 */
#include <gtest/gtest.h>

#include "link/failure.h"
#include "link/receiver.h"
#include "support/agent_rig.h"
#include "transfer/transfer_host.h"

namespace {

using namespace transfer_test;

// A host TI: data type, size, time zone -540, created 1993-04-05 12:34:56, no modification.
std::string host_ti(char type, uint32_t size, const std::string& name = "HOST.DAT") {
    std::string s = "TI";
    s += type;
    // This byte is the compression field, where zero means none. It is appended alone because a
    // NUL inside a literal would end the string.
    s += '\0';
    s += std::to_string(size) + " -540 19930405 45296 0 0 ";
    // The length goes out as one raw byte, 8 for HOST.DAT, so a name passed here must not exceed
    // 255 bytes.
    s += static_cast<char>(name.size());
    s += name;
    return s;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The 3000 bytes go out as 2048 and 952 with an empty data packet between them. That packet adds
// nothing to the file but still takes a sequence digit and needs its acknowledgement, which makes
// six in all: TD, TI, three data packets and TC.
TEST(Download, NewFileIsOpenedAcknowledgedWrittenAndClosed) {
    Rig r;
    const std::string data = pattern(3000);
    r.host.queue(host_ti('B', 3000));
    r.host.queue("N" + data.substr(0, 2048));
    r.host.queue("N");  // a data packet without data bytes
    r.host.queue("N" + data.substr(2048));
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("new.dat")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();

    EXPECT_EQ(read_file(r.path("new.dat")), data);
    // TD once the file is open, TI, each data packet once written, TC once closed.
    EXPECT_EQ(r.host.acks(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(r.host.packets().empty());
    EXPECT_TRUE(contains(r.console(), "総サイズ: 3000 バイト\n"));
    EXPECT_FALSE(r.host.ran_away());
}

// The host's name is not used even as a second file: nothing called HOST.TXT may appear.
TEST(Download, TheFirstCommandLineNameWinsOverTheHostName) {
    Rig r;
    r.add_name("mine.txt");
    r.host.queue("Nabc");
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("HOST.TXT")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    EXPECT_EQ(read_file(r.path("mine.txt")), "abc");
    EXPECT_FALSE(std::filesystem::exists(r.path("HOST.TXT")));
}

// Resuming would answer TD with a Tr packet and leave digit 1 unacknowledged. Here TD, the data
// and TC are acknowledged as 1, 2 and 3, so the file is simply extended.
TEST(Download, AppendModeAddsToTheExistingFileWithoutResuming) {
    Rig r;
    r.a.transfer.settings.append = true;
    r.a.transfer.in_force.dr = 2;  // append wins over resume
    write_file(r.path("log.txt"), "old;");
    r.host.queue("Nnew");
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("log.txt")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();
    EXPECT_EQ(read_file(r.path("log.txt")), "old;new");
    EXPECT_TRUE(r.host.packets().empty());  // no Tr
    EXPECT_EQ(r.host.acks(), (std::vector<int>{1, 2, 3}));
}

struct ResumeCase {
    CheckMethod method;
    std::string existing;
    uint32_t check;  // the value Tr carries
};

void PrintTo(const ResumeCase& c, std::ostream* os) {
    *os << "method " << c.method << ", " << c.existing.size() << " bytes, check " << c.check;
}

// For the empty file, fcs16 and crc32 start with all bits set and end with a complement, which
// gives 0. crc16 has no such last step and stays at 0xFFFF.
class DownloadResume : public ::testing::TestWithParam<ResumeCase> {};

// "123456789" has the published check values; an empty file carries the method's start value
// after its final step.
INSTANTIATE_TEST_SUITE_P(Methods, DownloadResume,
                         ::testing::Values(ResumeCase{CheckMethod::checksum, "123456789", 41},
                                           ResumeCase{CheckMethod::crc16, "123456789", 0x29B1},
                                           ResumeCase{CheckMethod::fcs16, "123456789", 0x906E},
                                           ResumeCase{CheckMethod::crc32, "123456789", 0xCBF43926},
                                           ResumeCase{CheckMethod::checksum, "", 0},
                                           ResumeCase{CheckMethod::crc16, "", 0xFFFF},
                                           ResumeCase{CheckMethod::fcs16, "", 0},
                                           ResumeCase{CheckMethod::crc32, "", 0}),
                         [](const auto& info) {
                             // The test framework needs a unique name for each row, made of
                             // letters, digits and underscores. The method number alone would
                             // occur twice, hence the suffix.
                             return "method" +
                                    std::to_string(check_method_number(info.param.method)) +
                                    (info.param.existing.empty() ? "_empty" : "_digits");
                         });

// With resume in force and a file already there, the agent tells the host what it holds. Nine
// bytes under the checksum method give "Tr9 41 ", each number followed by a space. The host's data
// is then appended to the old bytes.
TEST_P(DownloadResume, TrCarriesSizeAndCheckInPlaceOfTheAcknowledgement) {
    const ResumeCase& c = GetParam();
    Rig r(c.method);
    r.a.transfer.in_force.dr = 2;
    write_file(r.path("part.dat"), c.existing);
    r.host.queue("Nabc");
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("part.dat")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();

    const auto packets = r.host.packets();
    ASSERT_EQ(packets.size(), 1u);
    // Tr uses the digit after TD's, so the host's data and TC become 3 and 4.
    EXPECT_EQ(packets[0].seq, 2);
    EXPECT_EQ(packets[0].data,
              "Tr" + std::to_string(c.existing.size()) + " " + std::to_string(c.check) + " ");
    // The TD (1) is never acknowledged: Tr answers it.
    EXPECT_EQ(r.host.acks(), (std::vector<int>{3, 4}));
    EXPECT_EQ(read_file(r.path("part.dat")), c.existing + "abc");
    EXPECT_EQ(contains(r.console(), "既存ファイル内容は空です\n"), c.existing.empty());
}

TEST(Download, ALostTrIsSentAgainByteForByte) {
    Rig r(CheckMethod::crc32);
    r.a.transfer.in_force.dr = 2;
    write_file(r.path("part.dat"), pattern(5000));
    int dropped = 0;
    // The counter moves only for packets that start with Tr, because && stops at the first false
    // test. The first Tr is lost and the second gets through; the host's log holds both.
    r.host.drop = [&dropped](const Sent& s) {
        return s.data.rfind("Tr", 0) == 0 && dropped++ == 0;
    };
    r.host.queue("Nabc");
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("part.dat")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();
    const auto packets = r.host.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].data, packets[1].data);
    // The repeat keeps digit 2. A new digit would make it a different packet to the host.
    EXPECT_EQ(packets[1].seq, 2);
    EXPECT_EQ(read_file(r.path("part.dat")), pattern(5000) + "abc");
}

// The file ends at 2000 bytes, of which 1000 were there before. Counting those as well would show
// 100.0 instead of 50.0.
TEST(Download, ResumedSpeedCountsOnlyTheNewBytes) {
    Rig r;
    r.a.transfer.in_force.dr = 2;
    write_file(r.path("part.dat"), pattern(1000));
    r.host.seconds_per_packet = 10;
    r.host.queue("N" + pattern(500, 2));
    r.host.queue("N" + pattern(500, 3));
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("part.dat")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    // The clock starts after the Tr exchange; 1000 new bytes over the 20 s of the last two.
    EXPECT_TRUE(contains(r.console(), "速度: 50.0 バイト／秒\n")) << r.console();
    EXPECT_EQ(read_file(r.path("part.dat")).size(), 2000u);
}

TEST(Download, TfCreatesTheFileAnewAndRestartsTheCount) {
    Rig r;
    r.a.transfer.in_force.dr = 2;
    // Lets the agent replace the existing file without a question, which nobody could answer in
    // this rig.
    r.a.transfer.settings.overwrite = true;
    write_file(r.path("part.dat"), "stale bytes");
    // A value that a fresh sampler would not have, so the zero expected at the end proves a reset.
    r.a.transfer.progress.samples.next_slot = 7;
    r.host.queue(host_ti('B', 8));
    r.host.queue("Nxx");
    r.host.queue("Nxx");
    r.host.queue("Nxx");
    r.host.queue("Tf");
    r.host.queue("Nfresh");
    r.host.queue("N!!");
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("part.dat")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();

    EXPECT_EQ(read_file(r.path("part.dat")), "fresh!!");
    EXPECT_TRUE(contains(r.console(), "内容が合致しません。新規作成します。\n"));
    EXPECT_TRUE(contains(r.console(), "同名のファイルを削除して作業を続けます\n"));
    // TD is 1 and Tr is 2. TI, three data packets and Tf take 3 to 7, the two new data packets 8
    // and 9, and TC wraps round to 0. Tf is acknowledged like the others, although it swaps the
    // file in mid-transfer.
    EXPECT_EQ(r.host.acks(), (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 0}));
    // The two packets after Tf count as the first two of a new transfer: the sampling was
    // reset and has not sampled since.
    EXPECT_EQ(r.a.transfer.progress.samples.next_slot, 0);
    EXPECT_EQ(r.a.transfer.progress.samples.last_sample, 0u);
}

// The refusal does not end the download. The old file keeps its content, and local_path is changed
// to name the temporary file, so later steps that use the path act on the file really written.
TEST(Download, TfWithoutLeaveToReplaceGoesToATemporaryFile) {
    Rig r;  // no keyboard: the question is declined
    r.a.transfer.in_force.dr = 2;
    write_file(r.path("part.dat"), "keep me");
    r.host.queue("Tf");
    r.host.queue("Nnew");
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("part.dat")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    EXPECT_EQ(read_file(r.path("part.dat")), "keep me");
    ASSERT_TRUE(r.a.transfer.names.local_path.path);
    EXPECT_EQ(read_file(r.a.transfer.names.local_path.path.get()), "new");
}

TEST(Download, TiIsShownAtTheDetailedLevel) {
    Rig r;
    // The information block is printed at this level; the total size line of the download does not
    // depend on it.
    r.a.shell.options.message_bits = 2;
    r.host.queue(host_ti('B', 3));
    r.host.queue("Nabc");
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("x.bin")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    EXPECT_TRUE(contains(r.console(), "*** ファイル情報 ***\n"));
    EXPECT_TRUE(contains(r.console(), "・データ形式: バイナリ\n"));
    EXPECT_TRUE(contains(r.console(), "総サイズ: 3 バイト\n"));
}

// The bytes 0x82 and 0xA0 form one character in code page 932. The lead byte has to be held from
// one packet to the next, since printing it alone would break both the character and the line.
TEST(Download, EchoShowsATextLineSplitOverTwoPacketsAsOneLine) {
    Rig r;
    r.a.transfer.settings.echo = true;
    r.host.queue(host_ti('A', 12));
    r.host.queue("Nhello wo\x82");  // a two-byte character across the packets
    r.host.queue("N\xa0rld\n");
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("t.txt")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    EXPECT_TRUE(contains(r.console(), "hello woあrld\n")) << r.console();
}

// Echo is on here as well, so the data type B from TI is what suppresses the text.
TEST(Download, BinaryDataIsNotEchoed) {
    Rig r;
    r.a.transfer.settings.echo = true;
    r.host.queue(host_ti('B', 6));
    r.host.queue("Nhello\n");
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("t.bin")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    EXPECT_FALSE(contains(r.console(), "hello"));
}

struct FailureCase {
    const char* what;
    std::string packet;  // what the host sends after the TD's acknowledgement
    std::string failure;
    std::string console;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.what;
}

class DownloadFailure : public ::testing::TestWithParam<FailureCase> {};

INSTANTIATE_TEST_SUITE_P(
    Rows, DownloadFailure,
    ::testing::Values(FailureCase{"unknown packet", "X123", "FNUnknown packet", ""},
                      FailureCase{"TD inside a download", "TD?y.dat", "FNInvalid T Packet",
                                  "処理できないデータを受け取りました\n"},
                      FailureCase{"TU inside a download", "TU?y.dat", "FNInvalid T Packet",
                                  "処理できないデータを受け取りました\n"},
                      FailureCase{"unknown command", "TZ", "FNInvalid T Packet",
                                  "処理できないデータを受け取りました\n"}),
    [](const auto& info) {
        std::string n = info.param.what;
        // Spaces are not allowed in a test name. The cast is needed because isalnum is undefined
        // for negative values, which a plain char can hold.
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_P(DownloadFailure, SendsItsFailurePacketAndOffersToDeleteTheNewFile) {
    const FailureCase& c = GetParam();
    Rig r;
    // Gives the new file some content first, so that there is a partial file to ask about when the
    // next packet fails the download.
    r.host.queue("Nabc");
    r.host.queue(c.packet);
    ASSERT_EQ(r.deliver(td("f.dat")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    r.host.pump();
    EXPECT_EQ(failure_text(r), c.failure);
    EXPECT_TRUE(contains(r.console(), c.console));
    EXPECT_TRUE(contains(r.console(), "受信途中のファイル (")) << r.console();
    EXPECT_EQ(r.a.link.failure_state, FailureState::sent);
}

// With or without the host's file information: the speed needs no total size.
TEST(Download, ALineBelowTheMinimumSpeedKeepsThePartialFileWithoutAsking) {
    for (const bool with_ti : {true, false}) {
        SCOPED_TRACE(with_ti ? "with TI" : "without TI");
        Rig r;
        // The setting counts in tens of bytes per second. At 512 bytes a minute the line manages
        // about 8.5 bytes per second, far below the limit of 1000.
        r.a.transfer.settings.min_speed = 100;  // 1000 bytes per second
        r.host.seconds_per_packet = 60;
        if (with_ti) r.host.queue(host_ti('B', 10 * 512));
        for (int i = 0; i < 10; ++i) r.host.queue("N" + pattern(512, i));
        ASSERT_EQ(r.deliver(td("slow.dat")), 0);
        EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_TOO_SLOW);
        r.host.pump();
        EXPECT_TRUE(contains(r.console(), "転送速度が遅いので処理を中断します\n"));
        EXPECT_EQ(failure_text(r), "FAUser abort");
        EXPECT_FALSE(contains(r.console(), "受信途中のファイル"));
        const auto kept = read_file(r.path("slow.dat"));
        // Some packets were written before the speed was judged, but not all ten. The file is kept
        // without a question, so a later download can resume from it.
        EXPECT_GT(kept.size(), 0u);
        EXPECT_LT(kept.size(), 10u * 512);
    }
}

// On Linux, /dev/full accepts an open and fails writes for lack of space. The device exists
// already, so overwrite has to be on.
TEST(Download, AWriteFailureSendsEWriteFailure) {
    Rig r;
    r.add_name("/dev/full");
    r.a.transfer.settings.overwrite = true;
    // The stream may take small writes into its buffer without an error. Six packets, 12288 bytes,
    // are meant to be more than it holds, so the failure shows while data is still arriving. No TC
    // is queued.
    for (int i = 0; i < 6; ++i) r.host.queue("N" + pattern(2048, i));
    ASSERT_EQ(r.deliver(td("x")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    r.host.pump();
    EXPECT_EQ(failure_text(r), "FEWrite failure");
    EXPECT_TRUE(contains(r.console(), "書き込み失敗です。処理を中断します\n"));
}

// The name points to the parent of the download directory. The file may appear neither there nor,
// with the path stripped, inside sub. The data is still received, under a temporary name.
TEST(Download, AnUnusableHostNameNeverLeavesTheDirectory) {
    Rig r;
    std::filesystem::create_directory(r.path("sub"));
    const std::string sub = r.path("sub").string();
    r.a.transfer.settings.directory = sub.c_str();
    r.host.queue("Nevil");
    r.host.queue("TC");
    ASSERT_EQ(r.deliver(td("..\\evil.txt")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    EXPECT_FALSE(std::filesystem::exists(r.path("evil.txt")));
    EXPECT_FALSE(std::filesystem::exists(r.path("sub/evil.txt")));
    ASSERT_TRUE(r.a.transfer.names.local_path.path);
    EXPECT_EQ(read_file(r.a.transfer.names.local_path.path.get()), "evil");
}

// A name DOS cannot use goes to a temporary file in silence; one that would leave the
// directory goes to one with a warning.
TEST(Download, AnUnusableHostNameGoesToATemporaryFile) {
    // In turn: two dots, nothing before the dot, a directory without a file, and a step to the
    // parent.
    for (const char* name : {"a.b.c", ".x", "sub\\", "..\\x"}) {
        SCOPED_TRACE(name);
        Rig r;
        r.host.queue("Ndata");
        r.host.queue("TC");
        ASSERT_EQ(r.deliver(td(name)), 0);
        EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
        ASSERT_TRUE(r.a.transfer.names.local_path.path);
        const std::string local = r.a.transfer.names.local_path.path.get();
        // The stored path includes the directory, so the file can be found without knowing the
        // settings.
        EXPECT_EQ(local, r.path("TMP1.$$$").string()) << "named with its directory";
        EXPECT_EQ(read_file(local), "data");
        EXPECT_EQ(r.host.acks().front(), 1);  // the TD, once the file was open
        // Compares two truths: the error output must be empty for the first three names and must
        // not be empty for the last.
        EXPECT_EQ(r.m.errors().empty(), std::string(name) != "..\\x") << r.m.errors();
    }
}

// Nothing is queued after TD, so the agent has to give up by itself. Without such an end the call
// would never return.
TEST(Download, ASilentHostEndsTheDownloadWithInterruption) {
    Rig r;
    ASSERT_EQ(r.deliver(td("quiet.dat")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    EXPECT_TRUE(contains(r.console(), "\n処理を中断します\n"));
    EXPECT_FALSE(r.host.ran_away());
}

struct PrefixCase {
    int32_t limit;
    int32_t covered;
};

void PrintTo(const PrefixCase& c, std::ostream* os) {
    *os << "limit " << c.limit << ", covers " << c.covered;
}

// A limit of -1 means the whole file. A limit above the size is no error: 100 on nine bytes covers
// 9.
class CheckFilePrefix : public ::testing::TestWithParam<PrefixCase> {};

INSTANTIATE_TEST_SUITE_P(Limits, CheckFilePrefix,
                         ::testing::Values(PrefixCase{-1, 9}, PrefixCase{1, 1}, PrefixCase{5, 5},
                                           PrefixCase{9, 9}, PrefixCase{100, 9}),
                         [](const auto& info) {
                             // A minus sign is not allowed in a test name, so the negative limit
                             // gets a word instead.
                             const int32_t limit = info.param.limit;
                             return limit < 0 ? std::string("whole")
                                              : "limit" + std::to_string(limit);
                         });

// The result is the number of bytes covered, while the check value stays in the link's register.
// Under crc16 that is value16, compared here with the host's own calculation over the same prefix,
// such as "12345" for a limit of 5.
TEST_P(CheckFilePrefix, CoversTheFirstBytesUpToTheLimit) {
    Rig r(CheckMethod::crc16);
    write_file(r.path("p.dat"), "123456789");
    ASSERT_EQ(build_local_path(r.a.transfer, "p.dat", NameOrigin::user), 0);
    EXPECT_EQ(check_file_prefix(r.a.transfer, GetParam().limit), GetParam().covered);
    EXPECT_EQ(
        r.a.link.check.reg.value16,
        host_check(CheckMethod::crc16,
                   std::string("123456789").substr(0, static_cast<size_t>(GetParam().covered))));
    EXPECT_TRUE(contains(r.console(), "しばらくお待ちください\n"));
}

// The resume ends there, and the console says why.
TEST(CheckFilePrefixFailure, AFileThatCannotBeOpenedGivesMinusOneAndSaysSo) {
    Rig r;
    ASSERT_EQ(build_local_path(r.a.transfer, "none.dat", NameOrigin::user), 0);
    // A real count is zero or more, so -1 cannot be mistaken for an empty file.
    EXPECT_EQ(check_file_prefix(r.a.transfer, -1), -1);
    EXPECT_EQ(r.console(),
              "しばらくお待ちください\nファイル (none.dat) を読み出せないので再開できません\n");
}

// A machine whose clock moves on by three seconds whenever the agent reads it.
class TickingMachine : public SimMachine {
public:
    DosTime dos_time() override {
        advance_seconds(3);
        return SimMachine::dos_time();
    }
};

TEST(CheckFilePrefixKeepAlive, GoesOutEachTimeMoreThanEightSecondsHavePassed) {
    // The limit is more than 8 seconds: 6 is not enough and 9 is. The count must start again after
    // each keep-alive, otherwise every chunk after the third would send one.
    BasicRig<TickingMachine> r;
    write_file(r.path("big.dat"), pattern(1 + 9 * 2048));
    ASSERT_EQ(build_local_path(r.a.transfer, "big.dat", NameOrigin::user), 0);
    (void)r.m.take_sent();
    EXPECT_EQ(check_file_prefix(r.a.transfer, -1), 1 + 9 * 2048);
    // Nine chunks, the clock read after each, 3 s apart: 9 s have passed at the 3rd, 6th, 9th.
    EXPECT_EQ(r.m.take_sent(), std::string("\x10;\x10;\x10;"));
}

// The echo buffer keeps a two-byte character whole even where a piece ends at the limit.
TEST(Echo, APieceEndsOnlyAfterAWholeCharacter) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    // The buffer is larger than the limit because a piece may run over it by one byte: seven
    // letters and a two-byte character make 9 bytes against a limit of 8.
    a.transfer.echo.bytes = std::make_unique<char[]>(12);
    a.transfer.echo.limit = 8;
    for (char ch : std::string("abcdefg")) echo_byte(a.transfer, static_cast<uint8_t>(ch));
    EXPECT_EQ(m.console(), "");
    echo_byte(a.transfer, 0x82);  // the lead byte would be the eighth: it waits
    EXPECT_EQ(m.console(), "");
    echo_byte(a.transfer, 0xA0);
    EXPECT_EQ(m.console(), "abcdefgあ");
    EXPECT_EQ(a.transfer.echo.write_pos, 0);
    // The first range of lead bytes runs up to 0xAF.
    echo_byte(a.transfer, 0xAF);
    // A lead byte waits in held, outside the buffer, until its second byte arrives and both can be
    // stored together.
    EXPECT_EQ(a.transfer.echo.held, 0xAF);
}

// The line is split over two blocks and comes out once, whole. The word after the line end is
// missing from the console because it has neither ended nor reached the limit of 60.
TEST(Echo, ALineIsShownWhenItEnds) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    a.transfer.echo.bytes = std::make_unique<char[]>(64);
    a.transfer.echo.limit = 60;
    const std::string first = "one li";
    const std::string second = "ne\ntwo";
    echo_block(a.transfer, static_cast<uint16_t>(first.size()),
               reinterpret_cast<const uint8_t*>(first.data()));
    echo_block(a.transfer, static_cast<uint16_t>(second.size()),
               reinterpret_cast<const uint8_t*>(second.data()));
    EXPECT_EQ(m.console(), "\n\n\none line\n\n");
}

// A missing buffer means that echo is off, so the block must be dropped before anything is stored.
TEST(Echo, WithoutABufferNothingIsShown) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    const uint8_t text[] = {'a', '\n'};
    echo_block(a.transfer, 2, text);
    EXPECT_EQ(m.console(), "");
}

}  // namespace

namespace {

using namespace transfer_test;

// Seeded whole downloads: any size split into packets of any length up to the block size, under
// any check method, are written byte for byte.
TEST(DownloadRoundTrip, SeededFilesAreWrittenWhole) {
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        uint32_t x = seed * 104729u;
        // A small linear congruential generator that relies on 32-bit wraparound. The low bits of
        // such a generator repeat quickly, so they are shifted out before the remainder is taken.
        // The same seed gives the same draws, which lets a failing seed be run again.
        const auto next = [&x](uint32_t n) {
            x = x * 1103515245u + 12345u;
            return (x >> 8) % n;
        };
        // The method is drawn first, then the size, then the packet lengths. Changing this order
        // changes what each seed tests. The draw of 0 to 3 covers the four methods.
        Rig r(static_cast<CheckMethod>(next(4)));
        const std::string content = pattern(next(12000), seed);
        for (size_t at = 0; at < content.size();) {
            // Gives 1 to 2048 bytes, cut to what is left. The added 1 ensures progress; a length
            // of zero would leave the position where it is.
            const size_t n = std::min<size_t>(1 + next(2048), content.size() - at);
            r.host.queue("N" + content.substr(at, n));
            at += n;
        }
        r.host.queue("TC");
        ASSERT_EQ(r.deliver(td("R.DAT")), 0);
        EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE) << "seed " << seed;
        EXPECT_EQ(read_file(r.path("R.DAT")), content) << "seed " << seed;
    }
}

}  // namespace
