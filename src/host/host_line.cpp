/*
 * Gives lines their default clock, unaffected by wall-clock changes.
 */
#include "host/host_line.h"

#include <ctime>

int64_t host_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so 32-bit seconds cannot overflow.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
