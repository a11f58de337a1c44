/*
 * Each call formats one record, opens the log, appends the line in a single write() and closes the
 * file again, so nothing stays open between files.
 */
#include "dszlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "net/eintr.h"

namespace kovhost {

std::string dsz_line(const DszRecord& r) {
    return std::string(1, r.status) + " " + std::to_string(r.bytes) + " " + std::to_string(r.bps) +
           " bps " + std::to_string(r.cps) + " cps " + std::to_string(r.errors) + " errors " +
           std::to_string(r.flow_stops) + " " + std::to_string(r.block) + " " + r.path + " -1\n";
}

bool dsz_append(const DszRecord& r) {
    const char* path = std::getenv("DSZLOG");
    // No log asked for counts as success; false is left for a log that could not be written.
    if (path == nullptr || path[0] == '\0') return true;
    const int fd =
        retry_eintr([&] { return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); });
    if (fd < 0) return false;
    const std::string line = dsz_line(r);
    const ssize_t n = retry_eintr([&] { return write(fd, line.data(), line.size()); });
    close(fd);
    return n == static_cast<ssize_t>(line.size());
}

// The time is cut, not rounded: 6000000 bytes in 2900 ms count as 2 s, so 3000000.
int64_t dsz_cps(int64_t bytes, int64_t elapsed_ms) {
    const int64_t seconds = elapsed_ms / 1000 > 0 ? elapsed_ms / 1000 : 1;
    return bytes / seconds;
}

}  // namespace kovhost
