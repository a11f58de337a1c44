#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "link/failure.h"
#include "link/receiver.h"
#include "transfer/transfer_host.h"

namespace {

using namespace transfer_test;

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Copies the packets whose first character is the given type, whole and in the order of the host's
// log, so front and back mean first and last. A resent packet is logged again, so counts taken
// from the result hold only while no acknowledgement is lost.
std::vector<std::string> data_of(const Rig& r, char type) {
    std::vector<std::string> out;
    for (const auto& p : r.host.packets())
        if (!p.data.empty() && p.data[0] == type) out.push_back(p.data);
    return out;
}

// Builds a resume request: tu(512, 77, "UP.DAT") gives "Tu?512 77 UP.DATxyz". The size is how many
// bytes the host already has and the check is its value over them. The last three characters are
// not part of the name, and the agent has to drop them before it opens the file.
std::string tu(uint32_t size, uint32_t check, const std::string& name) {
    return "Tu?" + std::to_string(size) + " " + std::to_string(check) + " " + name + "xyz";
}

// A file size and the data packets it must take. 5000 bytes are nine blocks of 512 and one of 392,
// so 10; an empty file takes none.
struct SizeCase {
    size_t size;
    size_t packets;  // data packets of 512 bytes at most
};

// GoogleTest finds this by the type of its argument, so it has to stay in the same namespace as
// SizeCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.size << " bytes, " << c.packets << " data packets";
}

class UploadSizes : public ::testing::TestWithParam<SizeCase> {};

INSTANTIATE_TEST_SUITE_P(Blocks, UploadSizes,
                         ::testing::Values(SizeCase{0, 0}, SizeCase{1, 1}, SizeCase{512, 1},
                                           SizeCase{1000, 2}, SizeCase{1536, 3},
                                           SizeCase{5000, 10}),
                         [](const auto& info) {
                             // Test names must be unique within the suite, so a size may appear
                             // only once in the list.
                             return "bytes" + std::to_string(info.param.size);
                         });

TEST_P(UploadSizes, TiThenWholeBlocksThenTcAndEveryPacketAcknowledged) {
    const SizeCase& c = GetParam();
    Rig r;
    const std::string content = pattern(c.size);
    write_file(r.path("UP.DAT"), content);
    ASSERT_EQ(r.deliver("TU?UP.DAT"), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();

    EXPECT_EQ(r.host.acks(), std::vector<int>{1});  // the TU, once the file was open
    const auto packets = r.host.packets();
    ASSERT_EQ(packets.size(), c.packets + 2);
    // Binary unless every byte is text (the pattern's bytes are random).
    const bool text = std::all_of(content.begin(), content.end(), [](char ch) {
        const auto u = static_cast<uint8_t>(ch);
        return u >= 0x20 || u == '\t' || u == '\n' || u == '\f' || u == '\r' || u == 0x1A;
    });
    EXPECT_EQ(packets.front().data.substr(0, 4), std::string(text ? "TIA" : "TIB") + '\0');
    // The time zone is the machine's at the file's date, minutes west of UTC.
    struct stat st {};
    ASSERT_EQ(stat(r.path("UP.DAT").c_str(), &st), 0);
    std::tm local{};
    ASSERT_NE(localtime_r(&st.st_mtime, &local), nullptr);
    const std::string zone = std::to_string(-local.tm_gmtoff / 60);
    EXPECT_EQ(packets.front().data.substr(4, std::to_string(c.size).size() + zone.size() + 2),
              std::to_string(c.size) + " " + zone + " ");
    const std::string& ti = packets.front().data;
    EXPECT_EQ(ti.substr(ti.size() - 7), "\x06UP.DAT");  // the name: its length, then the path
    EXPECT_EQ(packets.back().data, "TC");
    for (size_t i = 1; i + 1 < packets.size(); ++i) EXPECT_LE(packets[i].data.size(), 513u);
    EXPECT_EQ(r.host.received, content);
    EXPECT_EQ(r.a.link.sender.last_acked,
              r.a.link.sender.current_seq);  // nothing left unacknowledged
    EXPECT_FALSE(r.host.ran_away());
}

TEST(Upload, NoTiWhenFiIsZeroAndTypeBWithOptionB) {
    {
        Rig r;
        r.a.transfer.in_force.fi = 0;
        write_file(r.path("A.DAT"), "abc");
        ASSERT_EQ(r.deliver("TU?A.DAT"), 0);
        EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
        r.host.pump();
        EXPECT_TRUE(data_of(r, 'T').size() == 1 && data_of(r, 'T')[0] == "TC");
    }
    {
        Rig r;
        r.a.transfer.settings.binary = true;
        write_file(r.path("A.DAT"), "abc");
        ASSERT_EQ(r.deliver("TU?A.DAT"), 0);
        EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
        r.host.pump();
        EXPECT_EQ(r.host.packets().front().data.substr(0, 3), "TIB");
    }
}

TEST(Upload, ALostAcknowledgementIsAnsweredByReadingTheBlockAgain) {
    Rig r;
    const std::string content = pattern(2000);
    write_file(r.path("UP.DAT"), content);
    bool lost = false;
    r.host.lose_ack = [&lost](const Sent& s) {
        if (s.seq != 3 || lost) return false;
        lost = true;
        return true;
    };
    ASSERT_EQ(r.deliver("TU?UP.DAT"), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();
    EXPECT_TRUE(lost);
    int sends_of_3 = 0;
    for (const auto& p : r.host.packets())
        if (p.seq == 3) {
            ++sends_of_3;
            EXPECT_EQ(p.data, "N" + content.substr(0, 512));
        }
    EXPECT_EQ(sends_of_3, 2);
    EXPECT_EQ(r.host.received, content);
}

class UploadResume : public ::testing::TestWithParam<CheckMethod> {};

INSTANTIATE_TEST_SUITE_P(Methods, UploadResume, ::testing::Values(0, 1, 2, 3));

TEST_P(UploadResume, AMatchingPrefixIsSkipped) {
    Rig r(GetParam());
    const std::string content = pattern(1500);
    write_file(r.path("UP.DAT"), content);
    ASSERT_EQ(r.deliver(tu(512, host_check(GetParam(), content.substr(0, 512)), "UP.DAT")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();
    ASSERT_FALSE(r.host.log.empty());
    EXPECT_EQ(r.host.log.front().kind, Sent::Kind::ack);  // Tu is acknowledged at once
    EXPECT_EQ(r.host.received, content.substr(512));
    EXPECT_TRUE(data_of(r, 'F').empty());
    EXPECT_EQ(data_of(r, 'T').size(), 2u);  // TI and TC, no Tf
}

TEST(UploadResumeSpeed, CountsOnlyTheBytesSent) {
    Rig r;
    const std::string content = pattern(1536);
    write_file(r.path("UP.DAT"), content);
    SimMachine& m = r.m;
    r.host.on_packet = [&m](const Sent& s) {
        if (s.data[0] == 'N') m.advance_seconds(10);
    };
    ASSERT_EQ(r.deliver(tu(512, host_check(CheckMethod::crc16, content.substr(0, 512)), "UP.DAT")),
              0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    // 1024 bytes after the host's 512, over the 20 s that their two packets took.
    EXPECT_TRUE(contains(r.console(), "速度: 51.2 バイト／秒\n")) << r.console();
}

TEST_P(UploadResume, AMismatchWithUrTwoSendsTfAndTheWholeFile) {
    Rig r(GetParam());
    r.a.transfer.in_force.ur = 2;
    const std::string content = pattern(1500);
    write_file(r.path("UP.DAT"), content);
    ASSERT_EQ(r.deliver(tu(512, host_check(GetParam(), pattern(512, 9)), "UP.DAT")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();
    const auto t = data_of(r, 'T');
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front(), "Tf");
    EXPECT_EQ(r.host.received, content);
}

TEST(UploadResumeRefused, AMismatchWithUrZeroSendsFrAndFails) {
    Rig r;
    write_file(r.path("UP.DAT"), pattern(1500));
    ASSERT_EQ(r.deliver(tu(512, 1, "UP.DAT")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    r.host.pump();
    EXPECT_EQ(failure_text(r), "Fr");
    EXPECT_TRUE(contains(r.console(),
                         "ホストの途中のファイルが手元のファイルと合わないので再開できません\n"))
        << r.console();
    EXPECT_TRUE(data_of(r, 'N').empty());
    EXPECT_EQ(r.a.link.failure_state, FailureState::none);  // Fr is a text, not the run's failure
}

TEST(UploadResumeRefused, ALocalFileShorterThanTheHostsPartNeverMatches) {
    // The one-byte checksum of the whole short file equals the host's value: still no match.
    Rig r(CheckMethod::checksum);
    const std::string content = pattern(300);
    write_file(r.path("UP.DAT"), content);
    ASSERT_EQ(r.deliver(tu(512, host_check(CheckMethod::checksum, content), "UP.DAT")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    r.host.pump();
    EXPECT_EQ(failure_text(r), "Fr");
}

TEST(UploadResumeSizeZero, StartsAtTheFirstByteWithoutComparing) {
    Rig r;
    const std::string content = pattern(700);
    write_file(r.path("UP.DAT"), content);
    ASSERT_EQ(r.deliver(tu(0, 12345, "UP.DAT")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();
    EXPECT_EQ(r.host.received, content);
    EXPECT_FALSE(contains(r.console(), "しばらくお待ちください"));
    EXPECT_TRUE(data_of(r, 'F').empty());
}

TEST(UploadResumeMalformed, AnswersFileNotFound) {
    for (const std::string& packet : {std::string("Tu?12x 5 UP.DATxyz"), std::string("Tu?5 6 xyz"),
                                      std::string("Tu?5 6 ab"), std::string("Tu?-")}) {
        Rig r;
        write_file(r.path("UP.DAT"), "abc");
        ASSERT_EQ(r.deliver(packet), 0);
        EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED) << packet;
        r.host.pump();
        EXPECT_EQ(r.host.acks(), std::vector<int>{1}) << packet;
        EXPECT_EQ(failure_text(r), "FMFile not found") << packet;
    }
}

TEST(UploadResumeMissing, FailsWithoutAFailurePacketOfItsOwn) {
    Rig r;  // no keyboard: the prompt for another name answers at once with nothing
    ASSERT_EQ(r.deliver(tu(5, 6, "MISSING.DAT")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    r.host.pump();
    EXPECT_TRUE(contains(r.console(), "ファイル (MISSING.DAT) はオープンできません\n"));
    EXPECT_TRUE(r.host.packets().empty());  // the dialogue's end tells the host
    EXPECT_EQ(r.a.link.failure_state, FailureState::none);
}

TEST(UploadAppend, SendsTheHostsFileAndEveryListedFileAsOneStream) {
    Rig r;
    r.a.transfer.settings.append = true;
    r.add_name("b.txt");  // missing: passed over
    r.add_name("c.txt");
    write_file(r.path("a.txt"), pattern(700, 1));
    write_file(r.path("c.txt"), pattern(300, 3));
    ASSERT_EQ(r.deliver("TU?a.txt"), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();
    EXPECT_EQ(r.host.received, pattern(700, 1) + pattern(300, 3));
    EXPECT_TRUE(contains(r.console(), "ファイル (b.txt) はオープンできません\n"));
    const auto first = r.console().find("総サイズ: 700 バイト\n");
    const auto grown = r.console().find("総サイズ: 1000 バイト\n");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(grown, std::string::npos);
    EXPECT_LT(first, grown);
    EXPECT_EQ(data_of(r, 'T').back(), "TC");
}

TEST(UploadPrompt, AnEmptyAnswerFailsWithFileNotFound) {
    Rig r;
    r.m.set_keyboard(true);
    ASSERT_EQ(r.deliver("TU?MISSING.DAT"), 0);
    r.m.push_keys("\r");  // after the packet: a wait for it would take the keys
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    r.host.pump();
    EXPECT_TRUE(contains(r.console(), "ファイル名（リターンのみで処理中止）\n"));
    EXPECT_EQ(failure_text(r), "FMFile not found");
    EXPECT_TRUE(r.host.acks().empty());  // TU is never acknowledged
}

TEST(UploadPrompt, ANamedFileIsSentWithoutTi) {
    Rig r;
    write_file(r.path("typed.dat"), "typed");
    r.m.set_keyboard(true);
    ASSERT_EQ(r.deliver("TU?MISSING.DAT"), 0);
    r.m.push_keys("typed.dat\r");
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();
    EXPECT_EQ(r.host.received, "typed");
    EXPECT_EQ(data_of(r, 'T'), std::vector<std::string>{"TC"});
}

// The stream reads ahead (4096 bytes here), so a cut shows where the agent next reads the disk.
TEST(UploadSlow, ALineBelowTheMinimumSpeedIsAbandoned) {
    Rig r;
    r.a.transfer.settings.min_speed = 100;  // 1000 bytes per second
    write_file(r.path("UP.DAT"), pattern(5120));
    SimMachine& m = r.m;
    r.host.on_packet = [&m](const Sent& s) {
        if (s.data[0] == 'N') m.advance_seconds(60);
    };
    ASSERT_EQ(r.deliver("TU?UP.DAT"), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_TOO_SLOW);
    r.host.pump();
    EXPECT_TRUE(contains(r.console(), "転送速度が遅いので処理を中断します\n"));
    EXPECT_EQ(failure_text(r), "FAUser abort");
    EXPECT_EQ(data_of(r, 'T').size(), 1u);  // the TI, no TC
}

TEST(UploadShrink, AFileCutShortUnderTheAgentIsAReadFailure) {
    Rig r;
    write_file(r.path("UP.DAT"), pattern(20000));
    const auto path = r.path("UP.DAT");
    r.host.on_packet = [&path](const Sent& s) {
        if (s.seq == 3) std::filesystem::resize_file(path, 512);
    };
    ASSERT_EQ(r.deliver("TU?UP.DAT"), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    r.host.pump();
    EXPECT_EQ(failure_text(r), "FEFile read failure");
    EXPECT_TRUE(contains(r.console(), "ファイルの読み込み中に異常がありました\n"));
    EXPECT_EQ(data_of(r, 'T').size(), 1u);  // the TI, no TC
    EXPECT_LT(r.host.received.size(), 20000u);
}

TEST(UploadShrink, AFileThatGrowsAndIsThenCutIsAReadFailure) {
    // Past its first size the stream's read-ahead still holds bytes the file no longer has: an
    // end of file found there is not the file's end.
    Rig r;
    write_file(r.path("UP.DAT"), pattern(1000));
    const auto path = r.path("UP.DAT");
    r.host.on_packet = [&path](const Sent& s) {
        if (s.data[0] != 'N') return;
        if (s.seq == 3) write_file(path, pattern(9000));
        if (s.seq == 6) std::filesystem::resize_file(path, 0);
    };
    ASSERT_EQ(r.deliver("TU?UP.DAT"), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    r.host.pump();
    EXPECT_EQ(failure_text(r), "FEFile read failure");
    EXPECT_EQ(data_of(r, 'T').size(), 1u);  // the TI, no TC
}

TEST(UploadShrink, ABlockThatCannotBeReadAgainForAResendIsAnIreadFailure) {
    Rig r;
    const std::string content = pattern(20000);
    write_file(r.path("UP.DAT"), content);
    const auto path = r.path("UP.DAT");
    // The block at 3584 is the last of the stream's first read-ahead: its resend must go to
    // the disk again, which no longer holds it.
    const std::string lost_block = "N" + content.substr(3584, 512);
    r.host.lose_ack = [&lost_block](const Sent& s) { return s.data == lost_block; };
    r.host.on_enq = [&path] { std::filesystem::resize_file(path, 0); };
    ASSERT_EQ(r.deliver("TU?UP.DAT"), 0);
    EXPECT_LT(t_dispatch(r.a.transfer), 0);
    r.host.pump();
    EXPECT_EQ(failure_text(r), "FIread failure");
}

// With option c a TI from an earlier download is still in the record when a Tu comes whose name
// cannot be used; the listed file sent in its place goes without any TI.
TEST(UploadAfterDownload, AnEarlierTiNeverGoesOutForAnotherFile) {
    Rig r;
    r.a.transfer.settings.append = true;
    r.add_name("c.txt");
    std::string ti = std::string("TIB") + '\0' + "3 -540 19930405 45296 0 0 ";
    ti += static_cast<char>(5);
    ti += "HOSTF";
    r.host.queue(ti);
    r.host.queue("Nabc");
    r.host.queue("TC");
    ASSERT_EQ(r.deliver("TD?c.txt"), 0);
    ASSERT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    ASSERT_TRUE(r.a.transfer.file_info.valid);
    r.host.pump();
    r.host.log.clear();

    ASSERT_EQ(r.deliver(tu(0, 0, "..\\x")), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();
    EXPECT_EQ(r.host.received, "abc");
    EXPECT_EQ(data_of(r, 'T'), std::vector<std::string>{"TC"});
    EXPECT_FALSE(r.a.transfer.file_info.valid);
}

// A name DOS cannot use is harmless: it stands for a temporary name that names no file, so the
// operator is asked for another one. Only a name that would leave the directory is answered
// with "MFile not found" at once.
struct NameCase {
    const char* name;
    bool resume;  // Tu, else TU
    bool asked;
    const char* failure;  // the upload's own failure packet, "" for none
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << (c.resume ? "Tu " : "TU ") << c.name << (c.asked ? ", asked" : "") << ", "
        << (c.failure[0] != '\0' ? c.failure : "no failure packet");
}

class UploadName : public ::testing::TestWithParam<NameCase> {};

// After an empty answer to the prompt a TU sends its own failure packet, while a Tu with a
// harmless name sends none. A Tu whose name leaves the directory does send one, since it is
// refused before any prompt.
INSTANTIATE_TEST_SUITE_P(
    Rows, UploadName,
    ::testing::Values(NameCase{"a.b.c", false, true, "FMFile not found"},
                      NameCase{".x", false, true, "FMFile not found"},
                      NameCase{"dir\\", false, true, "FMFile not found"},
                      NameCase{"a.b.c", true, true, ""}, NameCase{".x", true, true, ""},
                      NameCase{"..\\x", false, false, "FMFile not found"},
                      NameCase{"/etc/passwd", false, false, "FMFile not found"},
                      NameCase{"..\\x", true, false, "FMFile not found"}),
    [](const auto& info) {
        std::string n = std::string(info.param.resume ? "Tu_" : "TU_") + info.param.name;
        // GoogleTest accepts only letters, digits and underscores in test names. The index added
        // at the end keeps rows apart even if their names turn into the same text. The cast is
        // needed because isalnum is undefined for negative char values.
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n + std::to_string(info.index);
    });

TEST_P(UploadName, HarmlessNamesLeadToThePromptHostileOnesFailAtOnce) {
    const NameCase& c = GetParam();
    Rig r;
    r.m.set_keyboard(true);
    ASSERT_EQ(r.deliver(c.resume ? tu(0, 0, c.name) : std::string("TU?") + c.name), 0);
    r.m.push_keys("\r");
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    r.host.pump();
    const std::string prompt = "ファイル名（リターンのみで処理中止）\n";
    EXPECT_EQ(contains(r.console(), prompt), c.asked) << r.console();
    if (c.asked) {
        ASSERT_TRUE(r.a.transfer.names.local_path.path);
        const std::string cannot = std::string("ファイル (") +
                                   r.a.transfer.names.local_path.path.get() +
                                   ") はオープンできません\n";
        EXPECT_TRUE(contains(r.console(), cannot)) << r.console();
        EXPECT_EQ(r.m.errors(), "");
    } else {
        EXPECT_TRUE(contains(r.m.errors(), "ホストのファイル名 ("));
    }
    EXPECT_EQ(failure_text(r), c.failure);
}

TEST(UploadName, AHarmlessNameAndATypedFileGoWithoutTi) {
    Rig r;
    r.m.set_keyboard(true);
    write_file(r.path("typed.dat"), "typed");
    ASSERT_EQ(r.deliver("TU?a.b.c"), 0);
    r.m.push_keys("typed.dat\r");
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    r.host.pump();
    EXPECT_EQ(r.host.received, "typed");
    EXPECT_EQ(data_of(r, 'T'), std::vector<std::string>{"TC"});
}

// Only a regular file is sent: a directory, a FIFO or a device counts as a file that cannot
// be opened (and a FIFO is not waited on).
class UploadNotRegular : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Kinds, UploadNotRegular, ::testing::Values("dir", "fifo", "device"));

TEST_P(UploadNotRegular, CountsAsAFileThatCannotBeOpened) {
    const std::string kind = GetParam();
    for (bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "prompt");
        Rig r;
        // The host's name stays inside the directory; a device is reached by a user's name.
        std::string refused = "X.DAT";
        if (kind == "dir") {
            std::filesystem::create_directory(r.path(refused));
        } else if (kind == "fifo") {
            ASSERT_EQ(mkfifo(r.path(refused).c_str(), 0600), 0);
        } else {
            refused = "/dev/zero";
            r.add_name(refused);
        }
        write_file(r.path("good.dat"), "good");
        if (append) {
            r.a.transfer.settings.append = true;
            r.add_name("good.dat");
        } else {
            r.m.set_keyboard(true);
        }
        ASSERT_EQ(r.deliver("TU?X.DAT"), 0);
        if (!append) r.m.push_keys("good.dat\r");
        EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
        r.host.pump();
        EXPECT_EQ(r.host.received, "good");
        EXPECT_TRUE(contains(r.console(), "ファイル (" + refused + ") はオープンできません\n"))
            << r.console();
        // The TI prepared for the refused file does not go out with another one.
        EXPECT_EQ(data_of(r, 'T'), std::vector<std::string>{"TC"});
    }
}

class HostileName : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Names, HostileName,
                         ::testing::Values("..\\secret.txt", "../secret.txt", "/etc/passwd",
                                           "\\secret.txt", "a/../../secret.txt",
                                           "a\\..\\..\\secret.txt", "C:secret.txt"));

TEST_P(HostileName, TuAndTuNeverReadOutsideTheDirectory) {
    for (bool resume : {false, true}) {
        Rig r;
        std::filesystem::create_directory(r.path("sub"));
        write_file(r.path("secret.txt"), "secret");
        const std::string sub = r.path("sub").string();
        r.a.transfer.settings.directory = sub.c_str();
        ASSERT_EQ(r.deliver(resume ? tu(0, 0, GetParam()) : "TU?" + GetParam()), 0);
        EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED) << GetParam();
        r.host.pump();
        EXPECT_EQ(failure_text(r), "FMFile not found") << GetParam() << (resume ? " Tu" : " TU");
        EXPECT_TRUE(data_of(r, 'N').empty());
        EXPECT_EQ(r.host.received, "");
    }
}

TEST(FileSize, MeasuresWithoutMovingThePosition) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789", f);
    // Position 3 differs from both the start and the end, so a measurement that seeks and does not
    // return would show. The seek also writes out the buffered characters, so the file really
    // holds ten bytes.
    std::fseek(f, 3, SEEK_SET);
    EXPECT_EQ(file_size(f), 10u);
    EXPECT_EQ(std::ftell(f), 3);
    std::fclose(f);
}

}  // namespace

namespace {

using namespace transfer_test;

// Seeded whole uploads: any size, check method, block size and send-ahead, with now and then an
// acknowledgement lost, give the host the file byte for byte.
TEST(UploadRoundTrip, SeededFilesArriveWhole) {
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        uint32_t x = seed * 7919u;
        const auto next = [&x](uint32_t n) {
            x = x * 1103515245u + 12345u;
            return (x >> 8) % n;
        };
        Rig r(static_cast<CheckMethod>(next(4)));
        r.a.link.sender.send_ahead = static_cast<int16_t>(next(3));
        r.a.transfer.in_force.block_units = static_cast<int16_t>(1 + next(16));
        const std::string content = pattern(next(9000), seed);
        write_file(r.path("R.DAT"), content);
        const uint32_t lose_every = 3 + next(5);
        uint32_t n = 0;
        r.host.lose_ack = [&n, lose_every](const Sent&) { return ++n % lose_every == 0; };
        ASSERT_EQ(r.deliver("TU?R.DAT"), 0);
        EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE) << "seed " << seed;
        EXPECT_EQ(r.host.received, content) << "seed " << seed;
        EXPECT_FALSE(r.host.ran_away()) << "seed " << seed;
    }
}

// The TI says text only for a file whose every byte is text: a host that converts a text
// file's line ends would change any other file's data. -b says binary whatever the file holds.
TEST(UploadTi, TextOnlyWhenEveryByteIsText) {
    struct Row {
        const char* name;
        std::string content;
        bool option_b;
        char type;
    };
    const std::string far_control = std::string(10000, 'a') + '\x01';  // past the first chunk
    const Row rows[] = {
        {"empty", "", false, 'A'},
        {"lines with CR LF, TAB and FF", "one\ttwo\r\nthree\f\r\n", false, 'A'},
        {"LF alone", "one\ntwo\n", false, 'A'},
        {"DOS's end-of-file SUB", "end\r\n\x1a", false, 'A'},
        {"Shift-JIS text", "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\r\n", false, 'A'},
        {"UTF-8 text", "こんにちは\n", false, 'A'},
        {"a NUL", std::string("ab\0cd", 5), false, 'B'},
        {"an escape sequence", "\x1b[31mred\x1b[0m\r\n", false, 'B'},
        {"a bell", "ding\x07", false, 'B'},
        {"a control byte far in", far_control, false, 'B'},
        {"text with -b", "plain text\r\n", true, 'B'},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig r;
        r.a.transfer.settings.binary = row.option_b;
        write_file(r.path("UP.DAT"), row.content);
        ASSERT_EQ(r.deliver("TU?UP.DAT"), 0);
        EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
        r.host.pump();
        const auto packets = r.host.packets();
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets.front().data.substr(0, 3), std::string("TI") + row.type);
        EXPECT_EQ(r.host.received, row.content);
    }
}

// The host names the file in upper case (DOS names are case-blind): where no file of that name
// exists, the one file whose name matches without regard to case is sent; two or more are
// said and asked about as a missing file. A name the user gives is used as written.
TEST(UploadName, TheHostsNameFindsItsFileWithoutRegardToCase) {
    struct Row {
        const char* name;
        std::vector<std::string> files;
        std::string asked;
        bool listed;       // the name comes from the command line, not from the host
        std::string sent;  // the file whose bytes go, or empty: none
    };
    const Row rows[] = {
        {"the only match", {"up.bin"}, "UP.BIN", false, "up.bin"},
        {"mixed case", {"Up.Bin"}, "UP.BIN", false, "Up.Bin"},
        {"the exact name first", {"up.bin", "UP.BIN"}, "UP.BIN", false, "UP.BIN"},
        {"a long name cut to 8.3", {"longname.txt"}, "LONGNAME.TXT", false, "longname.txt"},
        {"Japanese letters match exactly",
         {"\xe8\xa1\xa8.txt"},  // 表.txt: its second byte in code page 932 is 0x5C
         "\x95\x5c.TXT",
         false,
         "\xe8\xa1\xa8.txt"},
        {"two matches", {"up.bin", "Up.Bin"}, "UP.BIN", false, ""},
        {"no match", {"other.bin"}, "UP.BIN", false, ""},
        {"a listed name is as written", {"up.bin"}, "UP.BIN", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig r;
        for (const std::string& f : row.files) write_file(r.path(f), "bytes of " + f);
        if (row.listed) r.add_name(row.asked);
        ASSERT_EQ(r.deliver("TU?" + row.asked), 0);
        const int16_t result = t_dispatch(r.a.transfer);
        r.host.pump();
        if (!row.sent.empty()) {
            EXPECT_EQ(result, TRANSFER_DONE) << r.console();
            EXPECT_EQ(r.host.received, "bytes of " + row.sent);
            EXPECT_TRUE(contains(r.console(), "処理ファイル名: " + row.sent + "\n")) << r.console();
        } else {
            EXPECT_EQ(result, TRANSFER_FAILED);
            EXPECT_EQ(failure_text(r), "FMFile not found");
        }
        const bool several = row.files.size() == 2 && row.sent.empty();
        EXPECT_EQ(contains(r.console(), "大文字と小文字だけが違うファイルが 2 つ以上ある"), several)
            << r.console();
    }
}

// A file that is there but cannot be read: the system's reason, as a download that cannot create
// its file says it; a missing file is the old message.
TEST(UploadName, AFileThatCannotBeReadSaysWhy) {
    Rig r;
    std::filesystem::create_symlink("UP.DAT", r.path("UP.DAT"));  // a loop: there, unreadable
    ASSERT_EQ(r.deliver("TU?UP.DAT"), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED);
    EXPECT_TRUE(contains(r.console(), "ファイル (UP.DAT) を読み出せません: " +
                                          std::string(std::strerror(ELOOP)) + "\n"))
        << r.console();

    Rig missing;
    ASSERT_EQ(missing.deliver("TU?NONE.DAT"), 0);
    EXPECT_EQ(t_dispatch(missing.a.transfer), TRANSFER_FAILED);
    EXPECT_TRUE(contains(missing.console(), "ファイル (NONE.DAT) はオープンできません\n"))
        << missing.console();
}

TEST(UploadName, AFileWithoutReadPermissionSaysWhy) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads a file without read permission";
    Rig locked;
    write_file(locked.path("UP.DAT"), "secret");
    std::filesystem::permissions(locked.path("UP.DAT"), std::filesystem::perms::none);
    ASSERT_EQ(locked.deliver("TU?UP.DAT"), 0);
    EXPECT_EQ(t_dispatch(locked.a.transfer), TRANSFER_FAILED);
    EXPECT_TRUE(contains(locked.console(), "ファイル (UP.DAT) を読み出せません: " +
                                               std::string(std::strerror(EACCES)) + "\n"))
        << locked.console();
}

}  // namespace
