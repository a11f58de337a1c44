/*
 * Checks how the agent treats packets that begin with T: what each command returns, prints,
 * acknowledges or sends back. Most tests deliver one packet into a rig, pass it to the dispatch of
 * the main loop or to that of a running download, then pump the host so that the agent's output is
 * in the host's log before it is compared. The same letters are tried on both paths because a
 * command taken on one may be refused on the other. A command that starts a download needs its
 * later packets queued first, since that dispatch returns once the download has ended.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "link/failure.h"
#include "link/receiver.h"
#include "support/agent_rig.h"
#include "transfer/transfer_host.h"

namespace {

using namespace transfer_test;

// The packet delivered, through the dispatch loop's dispatch or inside a download (its file a
// temporary one) through the download's own.
int16_t dispatch(Rig& r, bool in_download) {
    if (!in_download) return t_dispatch(r.a.transfer);
    Download d;
    d.file = std::tmpfile();
    const int16_t result = download_dispatch(r.a.transfer, d);
    // TC closes the download's file and leaves the pointer null, so closing here without the test
    // would hand fclose a null pointer.
    if (d.file != nullptr) std::fclose(d.file);
    return result;
}

// The array holds a fourth byte, x, beyond the length of 3. Reading back "A.B" shows that the NUL
// is put after the given length and that nothing past it is copied.
TEST(StoreHostName, KeepsACopyWithANulAndReplacesThePreviousOne) {
    test_support::AgentRig rig;
    Agent& a = rig.a;
    const uint8_t first[] = {'A', '.', 'B', 'x'};
    ASSERT_EQ(store_host_name(a.transfer, first, 3), 0);
    EXPECT_STREQ(a.transfer.host_name.name.get(), "A.B");
    const uint8_t second[] = {'C'};
    ASSERT_EQ(store_host_name(a.transfer, second, 1), 0);
    EXPECT_STREQ(a.transfer.host_name.name.get(), "C");
}

// The length is signed, so -3 has to be refused before it could serve as a copy size. The refusal
// comes before the old name is given up: KEEP survives both calls.
TEST(StoreHostName, AnEmptyOrNegativeLengthChangesNothing) {
    test_support::AgentRig rig;
    Agent& a = rig.a;
    const uint8_t name[] = {'K', 'E', 'E', 'P'};
    ASSERT_EQ(store_host_name(a.transfer, name, 4), 0);
    EXPECT_EQ(store_host_name(a.transfer, name, 0), TRANSFER_FAILED);
    EXPECT_EQ(store_host_name(a.transfer, name, -3), TRANSFER_FAILED);
    EXPECT_STREQ(a.transfer.host_name.name.get(), "KEEP");
}

struct RefusedCase {
    const char* what;
    bool in_download;
    std::string packet;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.what;
}

class Refused : public ::testing::TestWithParam<RefusedCase> {};

INSTANTIATE_TEST_SUITE_P(Letters, Refused,
                         ::testing::Values(RefusedCase{"TC_outside", false, "TC"},
                                           RefusedCase{"Tf_outside", false, "Tf"},
                                           RefusedCase{"unknown_outside", false, "TQ?x"},
                                           RefusedCase{"no_letter", false, "T"},
                                           RefusedCase{"TD_inside", true, "TD?X.DAT"},
                                           RefusedCase{"TU_inside", true, "TU?X.DAT"},
                                           RefusedCase{"Tu_inside", true, "Tu?1 2 X.DATabc"},
                                           RefusedCase{"unknown_inside", true, "Tz"}),
                         [](const auto& info) { return std::string(info.param.what); });

// A refusal is told to both sides: the user gets a console line, and the host gets one failure
// packet, after which the link's state is sent. A letter that is valid elsewhere, such as TC
// outside a download, is treated like an unknown one.
TEST_P(Refused, ALetterNotTakenHereFailsWithInvalidTPacket) {
    const RefusedCase& c = GetParam();
    Rig r;
    ASSERT_EQ(r.deliver(c.packet), 0);
    EXPECT_EQ(dispatch(r, c.in_download), TRANSFER_FAILED);
    r.host.pump();
    EXPECT_NE(r.console().find("処理できないデータを受け取りました\n"), std::string::npos);
    const auto packets = r.host.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].data, "FNInvalid T Packet");
    EXPECT_EQ(r.a.link.failure_state, FailureState::sent);
}

TEST(Dispatch, ACommandWithoutANameFailsWithItsReason) {
    // With the sequence digit in front, the name would start at offset 4. These packets end at
    // offset 3, so the name is empty.
    for (const char* packet : {"TD?", "TU?"}) {
        Rig r;
        // Set beforehand so that the check below can tell a cleared flag from one that was never
        // set.
        r.a.transfer.file_info.valid = true;
        ASSERT_EQ(r.deliver(packet), 0);
        EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_FAILED) << packet;
        r.host.pump();
        EXPECT_TRUE(r.host.log.empty()) << packet;  // neither acknowledged nor refused
        EXPECT_EQ(r.console(), "ホストがファイル名を送ってきません\n") << packet;
        EXPECT_FALSE(r.a.transfer.file_info.valid) << packet;
        EXPECT_EQ(r.a.link.failure_state, FailureState::none);
    }
}

struct InfoCase {
    const char* what;
    bool in_download;
    std::string fields;
    bool valid;
};

void PrintTo(const InfoCase& c, std::ostream* os) {
    *os << c.what << (c.valid ? ", valid" : ", not valid");
}

class TakeInfo : public ::testing::TestWithParam<InfoCase> {};

// The literals are split after \x05 because the A that follows is a hex digit and would be taken
// into the escape.
INSTANTIATE_TEST_SUITE_P(
    Rows, TakeInfo,
    ::testing::Values(InfoCase{"outside", false,
                               "1234 -540 19930405 45296 0 0 \x05"
                               "A.DAT",
                               true},
                      InfoCase{"inside", true,
                               "1234 -540 19930405 45296 0 0 \x05"
                               "A.DAT",
                               true},
                      InfoCase{"malformed_outside", false, "12x4 -540 0 0 0 0 ", false},
                      InfoCase{"no_length_inside", true, "1234 -540 19930405 45296 0 0 ", false}),
    [](const auto& info) { return std::string(info.param.what); });

// Malformed information is acknowledged too and gives the same result. The valid flag alone tells
// a usable record from a broken one, so code that reads the record must look at it first.
TEST_P(TakeInfo, TiIsTakenAcknowledgedAndYieldsTwo) {
    const InfoCase& c = GetParam();
    Rig r;
    // The NUL is added as a character because a C string literal would end there and lose the rest
    // of the packet.
    ASSERT_EQ(r.deliver(std::string("TIB") + '\0' + c.fields), 0);
    EXPECT_EQ(dispatch(r, c.in_download), TRANSFER_INFO_TAKEN);
    r.host.pump();
    EXPECT_EQ(r.host.acks(), std::vector<int>{1});
    EXPECT_EQ(r.a.transfer.file_info.valid, c.valid);
    if (c.valid) {
        EXPECT_EQ(r.a.transfer.file_info.size, 1234u);
    }
    EXPECT_EQ(r.a.link.failure_state, FailureState::none);
}

TEST(Dispatch, TfInsideADownloadAsksForARestartWithoutAcknowledging) {
    Rig r;
    Download d;
    d.file = std::tmpfile();
    ASSERT_EQ(r.deliver("Tf"), 0);
    EXPECT_EQ(download_dispatch(r.a.transfer, d), TRANSFER_RESTART);
    r.host.pump();
    EXPECT_TRUE(r.host.log.empty());  // the download acknowledges it once the file is new
    std::fclose(d.file);
}

TEST(Dispatch, TcInsideADownloadClosesAndAcknowledges) {
    Rig r;
    Download d;
    d.file = std::fopen("done.dat", "wb");
    ASSERT_NE(d.file, nullptr);
    ASSERT_EQ(r.deliver("TC"), 0);
    EXPECT_EQ(download_dispatch(r.a.transfer, d), TRANSFER_DONE);
    EXPECT_EQ(d.file, nullptr) << "the download's file is closed";
    r.host.pump();
    EXPECT_EQ(r.host.acks(), std::vector<int>{1});
}

TEST(Dispatch, TdStoresTheNameFromOffsetFour) {
    Rig r;
    // Queued before the dispatch, which runs the whole download: the name is taken from TD, the
    // file is created, and this TC ends it.
    r.host.queue("TC");
    ASSERT_EQ(r.deliver("TD\x7fNAME.TXT"), 0);
    EXPECT_EQ(t_dispatch(r.a.transfer), TRANSFER_DONE);
    EXPECT_STREQ(r.a.transfer.host_name.name.get(), "NAME.TXT");
    EXPECT_TRUE(std::filesystem::exists(r.path("NAME.TXT")));
}

}  // namespace
