// What a wait for a silent host costs: link_get with the standard 16 seconds on a pty whose other
// end never writes, through the posix machine. The wait should sleep, so CPU seconds stay near 0.
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/posix_machine.h"
#include "serial/link_io.h"
#include "serial/rsraw.h"
#include "shell/agent.h"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    setenv("KOVLINE", name, 1);
    int16_t result = 0;
    double cpu_s = 0;
    double wall_s = 0;
    {
        PosixMachine machine;
        Agent a(machine);
        rs_open(a.serial, 0);
        const double cpu0 = cpu_seconds();
        const auto wall0 = std::chrono::steady_clock::now();
        result = link_get(a.serial, LINK_STD_TIMEOUT_S);
        wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        cpu_s = cpu_seconds() - cpu0;
        rs_close(a.serial);
    }
    close(master);
    close(slave);
    std::printf("bench_wait: link_get(%d) on a silent pty returned %d (%s)\n", LINK_STD_TIMEOUT_S,
                result, result == LINK_TIMEOUT ? "LINK_TIMEOUT, as it should" : "NOT the time-out");
    std::printf("bench_wait: wall %.2f s, CPU %.4f s (user + system)\n", wall_s, cpu_s);
    return result == LINK_TIMEOUT ? 0 : 1;
}
