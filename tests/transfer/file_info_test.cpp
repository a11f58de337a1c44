/*
 * Checks the file information that travels in a TI packet, in both directions. A received packet
 * is parsed into a record, which can be printed and later gives the downloaded file its time
 * stamp; for sending, the record is filled from a file's stamp, size and name. The valid flag
 * links the steps: parsing sets or clears it, and the end of a download stamps the file only when
 * it is set. The time stamp tests work on a real file in a temporary directory, with the time zone
 * pinned so that results do not depend on the machine.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/sim_machine.h"
#include "shell/agent.h"
#include "support/agent_rig.h"
#include "support/temp_dir.h"

namespace {

// The packet as received, with its sequence digit first. The NUL is the compression byte, and the
// literal is split after \x05 because the A would be read as part of the escape.
const std::string EXAMPLE_TI = std::string("0TIB") + '\0' +
                               "1234 -540 19930405 45296 0 0 \x05"
                               "ABCDE";

TEST(TakeFileInfo, ReadsTheExampleAndShowsItsBlock) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    a.shell.options.message_bits = 2;
    test_support::hold_received(a, EXAMPLE_TI);
    EXPECT_EQ(take_file_info(a.transfer), 0);
    const FileInfo& i = a.transfer.file_info;
    EXPECT_TRUE(i.valid);
    EXPECT_EQ(i.data_type, 'B');
    EXPECT_EQ(i.compression, 0);
    EXPECT_EQ(i.size, 1234u);
    EXPECT_EQ(i.time_zone, -540);
    EXPECT_EQ(i.creation_date, 19930405u);
    EXPECT_EQ(i.creation_time, 45296u);
    EXPECT_EQ(i.modification_date, 0u);
    EXPECT_EQ(i.modification_time, 0u);
    ASSERT_TRUE(i.name);
    // The name is stored with its length in the first byte and a NUL at the end, so it can be sent
    // as it is and also read as a C string from the second byte on.
    EXPECT_EQ(i.name[0], 5);
    EXPECT_STREQ(reinterpret_cast<const char*>(i.name.get() + 1), "ABCDE");
    // The time counts seconds since midnight: 45296 is 12 x 3600 + 34 x 60 + 56. A modification
    // date of 0 means there is none, and its line is left out.
    EXPECT_EQ(m.console(),
              "*** ファイル情報 ***\n"
              "・データ形式: バイナリ\n"
              "・ファイルサイズ: 1234 バイト\n"
              "・タイムゾーン: -540\n"
              "・ファイル作成日時: 1993/4/5 12:34:56\n"
              "・ファイル名: ABCDE\n");
}

// The level affects the printing alone; the record is filled and valid either way.
TEST(TakeFileInfo, AtLevelOneOrZeroShowsNothing) {
    for (int16_t level : {int16_t{0}, int16_t{1}}) {
        test_support::AgentRig rig;
        SimMachine& m = rig.m;
        Agent& a = rig.a;
        a.shell.options.message_bits = level;
        test_support::hold_received(a, EXAMPLE_TI);
        EXPECT_EQ(take_file_info(a.transfer), 0);
        EXPECT_TRUE(a.transfer.file_info.valid);
        EXPECT_EQ(m.console(), "");
    }
}

// The flag is set before each packet so that a parser which merely left it alone would fail.
// Nothing is printed even at level 2, which means that the block is shown after the whole packet
// has been accepted.
TEST(TakeFileInfo, MalformedPacketsLeaveTheRecordNotValid) {
    const std::string cases[] = {
        std::string("0TIB") + '\0' + "1234 -540 19930405 45296 0 0 ",  // no length byte
        std::string("0TIB") + '\0' + "1234 -540 19930405 45296 0 0",
        std::string("0TIB") + '\0' +
            "12x4 -540 19930405 45296 0 0 \x01"
            "A",
        std::string("0TIB") + '\0' +
            "1234 -540 19930405 45296 0 0 \x05"
            "ABC",  // name cut short
        "0TI",
        "0TIB",
    };
    for (const std::string& c : cases) {
        test_support::AgentRig rig;
        SimMachine& m = rig.m;
        Agent& a = rig.a;
        a.shell.options.message_bits = 2;
        a.transfer.file_info.valid = true;
        test_support::hold_received(a, c);
        EXPECT_EQ(take_file_info(a.transfer), -1) << c;
        EXPECT_FALSE(a.transfer.file_info.valid) << c;
        EXPECT_EQ(m.console(), "") << c;
    }
}

// The length byte of a 32-byte name is a space, which the sixth number's trailing spaces
// swallow; the name still comes out whole.
TEST(TakeFileInfo, NamesOfEveryLengthAroundThirtyTwo) {
    const std::string numbers = std::string("0TIB") + '\0' + "1234 -540 19930405 45296 0 0 ";
    // The hardest case is the name that starts with two spaces: the separator, the length byte of
    // 32 and those two make four spaces in a row, and the name must still start at the right one.
    // The lengths 31 and 33 have ordinary length bytes.
    const std::string cases[] = {
        std::string(32, 'N'), "  " + std::string(30, 'S'),  // a name that starts with spaces
        std::string(31, 'A'), std::string(33, 'B'),        "ABCDE", std::string(1, ' '),
    };
    for (const std::string& name : cases) {
        test_support::AgentRig rig;
        Agent& a = rig.a;
        test_support::hold_received(a, numbers + static_cast<char>(name.size()) + name);
        EXPECT_EQ(take_file_info(a.transfer), 0) << name.size();
        EXPECT_TRUE(a.transfer.file_info.valid) << name.size();
        ASSERT_TRUE(a.transfer.file_info.name) << name.size();
        EXPECT_EQ(a.transfer.file_info.name[0], name.size());
        EXPECT_EQ(reinterpret_cast<const char*>(a.transfer.file_info.name.get() + 1), name);
        EXPECT_EQ(a.transfer.file_info.modification_time, 0u);
    }
    // A space as the length and a name cut short: still malformed.
    test_support::AgentRig rig;
    Agent& a = rig.a;
    // The space announces 32 bytes and 30 follow, so the special handling of a space must still
    // check the length.
    test_support::hold_received(a, numbers + " " + std::string(30, 'N'));
    EXPECT_EQ(take_file_info(a.transfer), -1);
    EXPECT_FALSE(a.transfer.file_info.valid);
}

// The record is filled field by field and is not rolled back. The size 5000 stays although the
// date is broken, so a caller must not take a filled field as a sign of a good record.
TEST(TakeFileInfo, FieldsBeforeTheFaultKeepTheirValues) {
    test_support::AgentRig rig;
    Agent& a = rig.a;
    test_support::hold_received(a, std::string("0TIA") + '\0' + "5000 -540 1993x");
    EXPECT_EQ(take_file_info(a.transfer), -1);
    EXPECT_EQ(a.transfer.file_info.size, 5000u);
}

TEST(ShowFileInfo, ShowsEveryLineThatApplies) {
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
    a.shell.options.message_bits = 3;
    FileInfo& i = a.transfer.file_info;
    i.data_type = 'Q';
    i.compression = 1;
    // Above the largest signed 32-bit value, so the size has to be printed as unsigned.
    i.size = 3000000000u;
    // 0x12345 loses its top digit and becomes 0x2345, which is 9029.
    i.time_zone = 0x12345;  // only the low 16 bits are shown
    i.creation_date = 20001231;
    // Midnight is a real time. Whether the line is shown depends on the date, so a time of 0
    // prints as 00:00:00.
    i.creation_time = 0;
    i.modification_date = 20010101;
    i.modification_time = 86399;
    show_file_info(a.transfer);
    // No name line appears because the record has no name.
    EXPECT_EQ(m.console(),
              "*** ファイル情報 ***\n"
              "・データ形式: (不明)\n"
              "・データ圧縮\n"
              "・ファイルサイズ: 3000000000 バイト\n"
              "・タイムゾーン: 9029\n"
              "・ファイル作成日時: 2000/12/31 00:00:00\n"
              "・ファイル変更日時: 2001/1/1 23:59:59\n");
    for (const auto& [type, text] : {std::pair{'A', "テキスト"}, std::pair{'I', "画像"}}) {
        m.clear_console();
        i.data_type = static_cast<uint8_t>(type);
        show_file_info(a.transfer);
        EXPECT_NE(m.console().find(std::string("・データ形式: ") + text + "\n"), std::string::npos);
    }
}

// --- time stamps ----------------------------------------------------------------------------

class TimeStamps : public test_support::InTempDir {
protected:
    void SetUp() override {
        // The base class goes first so that the file f below is created inside the temporary
        // directory.
        InTempDir::SetUp();
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        // The C library reads TZ again at this call. Without it, conversions could go on using the
        // previous zone.
        tzset();
        std::ofstream("f", std::ios::binary) << "data";
        set_mtime(KNOWN);
    }
    void TearDown() override {
        // The zone belongs to the whole process, so later tests would inherit UTC. A variable that
        // was not set before is removed, since an empty one is not the same as none.
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static void set_mtime(time_t t) {
        // The first entry is the access time and the second the modification time, which is the
        // one the tests read.
        struct timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "f", times, 0), 0);
    }
    static time_t mtime() {
        struct stat st {};
        EXPECT_EQ(stat("f", &st), 0);
        return st.st_mtime;
    }
    static time_t utc(int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        // timegm takes the fields as UTC whatever TZ says, unlike mktime, so expected values stay
        // right in the test that changes the zone.
        return timegm(&tm);
    }
    static constexpr time_t KNOWN = 1000000000;  // 2001-09-09 01:46:40
    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;

private:
    bool had_tz_ = false;
    std::string old_tz_;
};

// Odd seconds are rounded down, so 45297 gives 12:34:56 again. The first and last rows mark the
// years a DOS date can hold, 1980 to 2107.
TEST_F(TimeStamps, TheHostsCreationDateAndTimeAreSet) {
    struct Case {
        uint32_t date;
        uint32_t time;
        time_t stamp;
    };
    const Case cases[] = {
        {19930405, 45296, utc(1993, 4, 5, 12, 34, 56)},
        {19930405, 45297, utc(1993, 4, 5, 12, 34, 56)},  // DOS keeps seconds in steps of two
        {19800101, 0, utc(1980, 1, 1, 0, 0, 0)},
        {21071231, 86399, utc(2107, 12, 31, 23, 59, 58)},
        {20240229, 0, utc(2024, 2, 29, 0, 0, 0)},  // leap years
        {20000229, 0, utc(2000, 2, 29, 0, 0, 0)},
        {20230430, 0, utc(2023, 4, 30, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        // Each case starts from the known stamp. Otherwise the second row, which expects the same
        // time as the first, would pass without any stamp being set.
        set_mtime(KNOWN);
        FileInfo info;
        info.creation_date = c.date;
        info.creation_time = c.time;
        info.modification_date = 19990101;  // shown, never used
        EXPECT_EQ(file_time_set(a.shell.machine, "f", info), 0) << c.date;
        EXPECT_EQ(mtime(), c.stamp) << c.date << ' ' << c.time;
    }
}

// The rows step over each limit in turn: no date, years 1979 and 2108, months 0 and 13, days 0 and
// 32, and 86400 seconds, one past the day's last. 21000229 fails because 2100 is no leap year,
// while 2000 was one. The file's stamp must stay as it was.
TEST_F(TimeStamps, NoStampFromADateThatIsNoneOrImpossible) {
    struct Case {
        uint32_t date;
        uint32_t time;
    };
    // From 20230231 on, days their months do not have: no stamp, rather than the day the
    // calendar would move them on to.
    const Case cases[] = {
        {0, 45296},    {19791231, 45296}, {19930005, 0}, {19931305, 0},    {19930400, 0},
        {19930432, 0}, {19930405, 86400}, {21080101, 0}, {4294967295u, 0}, {20230231, 0},
        {20230229, 0}, {21000229, 0},     {20230431, 0}, {19801131, 0},
    };
    for (const Case& c : cases) {
        FileInfo info;
        info.creation_date = c.date;
        info.creation_time = c.time;
        EXPECT_LT(file_time_set(a.shell.machine, "f", info), 0) << c.date;
        EXPECT_EQ(mtime(), KNOWN) << c.date << ' ' << c.time;
    }
}

TEST_F(TimeStamps, AMissingFileIsNoStamp) {
    FileInfo info;
    info.creation_date = 19930405;
    EXPECT_LT(file_time_set(a.shell.machine, "missing", info), 0);
    EXPECT_LT(file_time_get(a.shell.machine, "missing", info), 0);
}

// One stamp serves for both dates, so creation and modification come out equal. The size of 4 is
// the word written in the set-up.
TEST_F(TimeStamps, AFilesStampFillsTheRecord) {
    set_mtime(utc(1993, 4, 5, 12, 34, 56));
    FileInfo info;
    EXPECT_EQ(file_time_get(a.shell.machine, "f", info), 0);
    EXPECT_EQ(info.size, 4u);
    EXPECT_EQ(info.time_zone, 0);  // the machine's zone: UTC here
    EXPECT_EQ(info.creation_date, 19930405u);
    EXPECT_EQ(info.modification_date, 19930405u);
    EXPECT_EQ(info.creation_time, 45296u);
    EXPECT_EQ(info.modification_time, 45296u);
}

// The agent's own TI carries the machine's zone in minutes west of UTC, at the file's own date
// (POSIX zone rules, so no zone database is needed).
TEST_F(TimeStamps, TheOwnZoneIsTheMachinesAtTheFilesDate) {
    struct Row {
        const char* tz;
        time_t when;
        int32_t zone;
    };
    // POSIX zone strings count hours west of UTC as positive, as the record does: EST5 gives 300
    // minutes and JST-9 gives -540. The two New York rows share one TZ and differ by an hour, so
    // the offset must come from the file's date and not from the present.
    const Row rows[] = {
        {"JST-9", utc(1993, 4, 5, 12, 0, 0), -540},
        {"UTC0", utc(1993, 4, 5, 12, 0, 0), 0},
        {"EST5EDT,M3.2.0,M11.1.0", utc(2026, 1, 15, 12, 0, 0), 300},  // New York in winter
        {"EST5EDT,M3.2.0,M11.1.0", utc(2026, 7, 15, 12, 0, 0), 240},  // and in summer
        {"IST-5:30", utc(2026, 7, 15, 12, 0, 0), -330},
    };
    for (const Row& r : rows) {
        setenv("TZ", r.tz, 1);
        tzset();
        set_mtime(r.when);
        FileInfo info;
        ASSERT_EQ(file_time_get(a.shell.machine, "f", info), 0);
        EXPECT_EQ(info.time_zone, r.zone) << r.tz;
    }
}

TEST_F(TimeStamps, EndDownloadClosesAndStampsUnlessOptionJ) {
    for (const bool set_time : {true, false}) {
        const bool stamped = set_time;
        set_mtime(KNOWN);
        // end_download finds the file to stamp through the local path, not through the stream, so
        // the path has to be set first.
        ASSERT_EQ(build_local_path(a.transfer, "f", NameOrigin::user), 0);
        a.transfer.settings.set_time = set_time;
        a.transfer.file_info.valid = true;
        a.transfer.file_info.creation_date = 19930405;
        a.transfer.file_info.creation_time = 45296;
        Download d;
        // Append mode leaves the content alone, and opening without writing does not move the
        // modification time, so a changed stamp can come only from the code under test.
        d.file = std::fopen("f", "ab");
        ASSERT_NE(d.file, nullptr);
        EXPECT_EQ(end_download(a.transfer, d), 1);
        EXPECT_EQ(mtime(), stamped ? utc(1993, 4, 5, 12, 34, 56) : KNOWN) << set_time;
    }
    EXPECT_NE(m.console().find("\n－転送終了－\n"), std::string::npos);
}

// The date is usable here. The cleared flag alone must keep it from being applied.
TEST_F(TimeStamps, EndDownloadWithoutValidInformationSetsNoStamp) {
    ASSERT_EQ(build_local_path(a.transfer, "f", NameOrigin::user), 0);
    a.transfer.file_info.valid = false;
    a.transfer.file_info.creation_date = 19930405;
    Download d;
    d.file = std::fopen("f", "ab");
    ASSERT_NE(d.file, nullptr);
    EXPECT_EQ(end_download(a.transfer, d), 1);
    EXPECT_EQ(mtime(), KNOWN);
}

// An earlier write error stays in the stream's flag, and closing may still succeed afterwards. The
// end of the download must therefore look at the flag as well, or a damaged file would count as
// complete and get the host's date.
TEST_F(TimeStamps, AStreamErrorFailsTheEndOfTheDownload) {
    ASSERT_EQ(build_local_path(a.transfer, "f", NameOrigin::user), 0);
    a.transfer.file_info.valid = true;
    a.transfer.file_info.creation_date = 19930405;
    Download d;
    d.file = std::fopen("f", "rb");
    ASSERT_NE(d.file, nullptr);
    EXPECT_EQ(std::fputc('x', d.file), EOF);  // sets the stream's error flag
    EXPECT_EQ(end_download(a.transfer, d), -1);
    EXPECT_EQ(d.file, nullptr) << "closed all the same";
    EXPECT_NE(m.console().find("ファイルをクローズできません\n"), std::string::npos);
    EXPECT_EQ(mtime(), KNOWN);
}

// --- the agent's own TI name ----------------------------------------------------------------

// The file alone goes out, in the DOS form: the local directory never leaves the machine (the
// whole path reached the host when the upload directory or a path was given).
TEST(FileInfoSetName, TheFileAloneGoesOutInDosFormAndCodePage932) {
    test_support::AgentRig rig;
    Agent& a = rig.a;
    struct Row {
        const char* path;
        std::string name;
    };
    // In code page 932 the second byte of ソ is 0x5C, the backslash, so looking for a separator
    // byte by byte in the converted name would cut it in half. An empty path still gives a name,
    // with length 0.
    const Row rows[] = {
        {"dir/\xe3\x82\xbd.txt", "\x83\x5c.TXT"},  // ソ, its second byte 0x5C
        {"/home/user/some/dir/F.BIN", "F.BIN"},
        {"up/data.bin", "DATA.BIN"},
        {"plain", "PLAIN"},
        {"", ""},
    };
    for (const Row& r : rows) {
        FileInfo info;
        ASSERT_EQ(file_info_set_name(a.shell.machine.text_edge(), info, r.path), 0);
        ASSERT_TRUE(info.name);
        EXPECT_EQ(info.name[0], r.name.size()) << r.path;
        EXPECT_EQ(reinterpret_cast<const char*>(info.name.get() + 1), r.name) << r.path;
    }
}

TEST(FileInfoSetName, ALongNameIsCutBeforeAWholeCharacter) {
    test_support::AgentRig rig;
    Agent& a = rig.a;
    FileInfo info;
    // DOS form keeps at most eight characters before the dot, so 300 letters become eight, in
    // upper case.
    ASSERT_EQ(file_info_set_name(a.shell.machine.text_edge(), info, std::string(300, 'a').c_str()),
              0);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.name.get() + 1), "AAAAAAAA") << "8.3";
    // A name DOS cannot cut (it starts with a dot) goes as it is, up to 255 bytes.
    ASSERT_EQ(file_info_set_name(a.shell.machine.text_edge(), info,
                                 ("." + std::string(300, 'a')).c_str()),
              0);
    // The length has to fit in one byte, so 301 bytes are cut to 255.
    EXPECT_EQ(info.name[0], 255);
    // The dot and 253 letters fill 254 bytes. The last character needs two more in code page 932
    // and one is left, so it is dropped whole.
    const std::string straddling = "." + std::string(253, 'a') + "\xe3\x82\xbd";  // ソ at 255-256
    ASSERT_EQ(file_info_set_name(a.shell.machine.text_edge(), info, straddling.c_str()), 0);
    EXPECT_EQ(info.name[0], 254);
    // The NUL must follow the shortened name directly: one length byte, then 254 bytes of name.
    EXPECT_EQ(info.name[1 + 254], 0);
}

}  // namespace
