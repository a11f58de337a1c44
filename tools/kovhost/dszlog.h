// The result line per file that BBS packages read after a DSZ-style external protocol, appended
// to the file the environment variable DSZLOG names:
//   S 3145728 0 bps 524288 cps 2 errors 0 2048 /srv/files/GAME.LZH -1
// the status (S a file sent whole, R one received whole, E an error, L the line lost), the
// bytes, the line's bits per second (0 when unknown), characters per second, errors, flow stops,
// the block size, the file's path and -1 for the serial number.
#pragma once

#include <cstdint>
#include <string>

namespace kovhost {

struct DszRecord {
    char status = 'E';
    int64_t bytes = 0;
    long bps = 0;
    int64_t cps = 0;
    long errors = 0;
    long flow_stops = 0;
    long block = 0;
    std::string path;
};

[[nodiscard]] std::string dsz_line(const DszRecord& r);
// Appends the line to DSZLOG's file when the variable names one. False (errno set) when that
// file cannot be written.
[[nodiscard]] bool dsz_append(const DszRecord& r);
// Characters per second over the time a transfer took, whole seconds and at least one.
[[nodiscard]] int64_t dsz_cps(int64_t bytes, int64_t elapsed_ms);

}  // namespace kovhost
