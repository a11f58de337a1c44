// A file's DOS stamp by descriptor: DOS holds 1980 to 2107 and 32-bit sizes only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/sim_machine.h"

namespace {

struct TempFile {
    std::string path;
    int fd = -1;
    TempFile() {
        char name[] = "/tmp/kov-stamp-XXXXXX";
        // mkstemp writes the real name over the X's, so the array must be writable and the path is
        // copied only afterwards.
        fd = mkstemp(name);
        path = name;
    }
    ~TempFile() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    // A copy would close the same descriptor and unlink the same path a second time.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
};

time_t local(int year, int month, int day, int h, int m, int s) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // Lets mktime work out whether summer time applies; a fixed 0 could shift the June and July
    // rows by an hour.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Seven bits of years since 1980, four of month, five of day: 29 February 2000 is 20, 2, 29, or
// 0x285D. The year must lie in 1980 to 2107.
constexpr uint16_t dos_date(int year, int month, int day) {
    return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr uint16_t dos_clock(int h, int m, int s) {
    // Seconds are stored halved to fit five bits, so 31 becomes 15 and reads back as 30.
    return static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2));
}

}  // namespace

TEST(FileStamp, TimesOutsideDosClampToItsEnds) {
    struct Case {
        const char* name;
        time_t mtime;
        uint16_t date, time;
    };
    // Clamping replaces date and time together: noon in 1975 becomes midnight on the first day,
    // not 12:30 on it.
    const Case cases[] = {
        {"inside", local(2000, 2, 29, 13, 45, 31), dos_date(2000, 2, 29), dos_clock(13, 45, 30)},
        {"first day", local(1980, 1, 1, 0, 0, 0), dos_date(1980, 1, 1), dos_clock(0, 0, 0)},
        {"before 1980", local(1975, 6, 15, 12, 30, 10), dos_date(1980, 1, 1), dos_clock(0, 0, 0)},
        {"last day", local(2107, 12, 31, 23, 59, 59), dos_date(2107, 12, 31),
         dos_clock(23, 59, 58)},
        {"after 2107", local(2200, 7, 4, 8, 0, 0), dos_date(2107, 12, 31), dos_clock(23, 59, 58)},
    };
    SimMachine m;
    for (const Case& c : cases) {
        TempFile f;
        ASSERT_GE(f.fd, 0);
        const timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
        ASSERT_EQ(futimens(f.fd, times), 0) << c.name;
        DosFileStamp stamp;
        ASSERT_EQ(m.file_stamp_get(f.fd, stamp), 0) << c.name;
        EXPECT_EQ(stamp.date, c.date) << c.name;
        EXPECT_EQ(stamp.time, c.time) << c.name;
    }
}

TEST(FileStamp, ASizeOfFourGibibytesOrMoreIsNoSize) {
    struct Case {
        off_t size;
        int16_t result;
    };
    // The first size is the largest that 32 bits hold. The last would look like a one-byte file if
    // its upper half were simply cut off.
    const Case cases[] = {{0xFFFFFFFFLL, 0}, {0x100000000LL, -1}, {0x100000001LL, -1}};
    SimMachine m;
    for (const Case& c : cases) {
        TempFile f;
        ASSERT_GE(f.fd, 0);
        // Extending by ftruncate writes no data, but a file system may still refuse the size, and
        // then the whole test is skipped.
        if (ftruncate(f.fd, c.size) != 0) GTEST_SKIP() << "no sparse file of that size here";
        DosFileStamp stamp;
        EXPECT_EQ(m.file_stamp_get(f.fd, stamp), c.result) << c.size;
        if (c.result == 0) {
            EXPECT_EQ(stamp.size, static_cast<uint32_t>(c.size));
        }
    }
}
