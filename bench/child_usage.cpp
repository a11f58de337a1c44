// Runs one program in its place and writes what it cost when it ends: exit code, wall time, CPU
// seconds (user and system) and peak RSS, from wait4. It lets a benchmark see the agent's own
// figures when another program (bphost) starts it; the line stays with the child alone.
//
//   child_usage REPORT -- PROGRAM [ARGS...]
//
// REPORT gets one line of key=value fields; the exit code is the child's (128 + signal when it
// was killed). The child dies with this process, and SIGTERM, SIGINT and SIGHUP are passed on.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t child_pid = 0;

void pass_on(int sig) {
    if (child_pid > 0) kill(child_pid, sig);
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: child_usage REPORT -- PROGRAM [ARGS...]\n");
        return 125;
    }
    const char* report = argv[1];
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("child_usage: fork");
        return 125;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execvp(argv[3], argv + 3);
        std::fprintf(stderr, "child_usage: cannot start %s: %s\n", argv[3], std::strerror(errno));
        _exit(127);
    }
    child_pid = pid;
    struct sigaction sa {};
    sa.sa_handler = pass_on;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    // Only the child holds the line from here, so its end is seen when the child ends.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        close(null_fd);
    }

    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            std::perror("child_usage: wait4");
            return 125;
        }
    }
    const double wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int code = WIFEXITED(status)     ? WEXITSTATUS(status)
                     : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                           : 125;
    FILE* out = std::fopen(report, "w");
    if (out != nullptr) {
        std::fprintf(out, "exit=%d wall_s=%.3f user_s=%.3f sys_s=%.3f maxrss_kib=%ld\n", code,
                     wall_s, seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss);
        std::fclose(out);
    }
    return code;
}
