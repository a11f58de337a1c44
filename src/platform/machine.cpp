#include "platform/machine.h"

#include <sys/stat.h>

#include <ctime>

// DOS keeps local time; seconds in steps of two.
int16_t Machine::file_stamp_get(int fd, DosFileStamp& stamp) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    std::tm tm{};
    time_t t = st.st_mtime;
    if (localtime_r(&t, &tm) == nullptr) return -1;
    int year = tm.tm_year + 1900;
    if (year < 1980) year = 1980;
    stamp.date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    stamp.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    stamp.size = static_cast<uint32_t>(st.st_size);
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
