#include "platform/machine.h"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

// DOS keeps local time; seconds in steps of two.
int16_t Machine::file_stamp_get(int fd, DosFileStamp& stamp) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    std::tm tm{};
    time_t t = st.st_mtime;
    if (localtime_r(&t, &tm) == nullptr) return -1;
    // A DOS stamp holds 1980 to 2107 only: outside, the nearest stamp it can hold.
    int year = tm.tm_year + 1900;
    int month = tm.tm_mon + 1, day = tm.tm_mday;
    int hours = tm.tm_hour, minutes = tm.tm_min, seconds = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    if (year < 1980) {
        year = 1980;
        month = day = 1;
        hours = minutes = seconds = 0;
    } else if (year > 2107) {
        year = 2107;
        month = 12;
        day = 31;
        hours = 23;
        minutes = 59;
        seconds = 58;
    }
    // A size the 32-bit field cannot hold is no size at all, not a cut one.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) return -1;
    stamp.date = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    stamp.time = static_cast<uint16_t>((hours << 11) | (minutes << 5) | (seconds / 2));
    stamp.size = static_cast<uint32_t>(st.st_size);
    // The zone in force at the file's own date: summer time counts when the file was made in it.
    stamp.zone_west_min = static_cast<int32_t>(-tm.tm_gmtoff / 60);
    return 0;
}

int16_t Machine::file_stamp_set(int fd, uint16_t date, uint16_t time) {
    std::tm tm{};
    tm.tm_year = (date >> 9) + 1980 - 1900;
    tm.tm_mon = ((date >> 5) & 0x0F) - 1;
    tm.tm_mday = date & 0x1F;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 0x3F;
    tm.tm_sec = (time & 0x1F) * 2;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return -1;
    struct timespec times[2] = {{t, 0}, {t, 0}};
    return futimens(fd, times) == 0 ? 0 : -1;
}
