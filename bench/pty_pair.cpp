// Runs two programs on the two ends of one pty pair: A with the master as its standard input and
// output, B with the slave (put raw) as its own, and reports the wall time from the first start
// to the last exit and each child's CPU time and peak RSS (from wait4). The wait is bounded: a
// pair still running at the limit is killed and reported as such.
//
//   pty_pair [--limit-s N] [--stderr FILE] -- A [ARGS...] -- B [ARGS...]
//
// Standard output gets one line of key=value fields for scripts; the exit code is 0 when both
// children exited with 0, 1 when one did not, 2 when the limit was reached, 3 on a set-up error.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Child {
    const char* label = "";
    std::vector<char*> argv;
    pid_t pid = -1;
    bool done = false;
    int status = 0;
    rusage usage{};
};

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

int usage_error(const char* why) {
    std::fprintf(stderr,
                 "pty_pair: %s\nusage: pty_pair [--limit-s N] [--stderr FILE] -- A [ARGS...] -- B "
                 "[ARGS...]\n",
                 why);
    return 3;
}

pid_t start(Child& c, int line_fd, int stderr_fd, const sigset_t& old_mask) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    setsid();
    dup2(line_fd, 0);
    dup2(line_fd, 1);
    if (stderr_fd >= 0) dup2(stderr_fd, 2);
    closefrom(3);
    execvp(c.argv[0], c.argv.data());
    std::fprintf(stderr, "pty_pair: cannot start %s: %s\n", c.argv[0], std::strerror(errno));
    _exit(127);
}

std::string describe(const Child& c) {
    char buf[256];
    const int code = !c.done                 ? -1
                     : WIFEXITED(c.status)   ? WEXITSTATUS(c.status)
                     : WIFSIGNALED(c.status) ? 128 + WTERMSIG(c.status)
                                             : -1;
    std::snprintf(buf, sizeof buf, "%s_exit=%d %s_user_s=%.3f %s_sys_s=%.3f %s_maxrss_kib=%ld",
                  c.label, code, c.label, seconds(c.usage.ru_utime), c.label,
                  seconds(c.usage.ru_stime), c.label, c.usage.ru_maxrss);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    long limit_s = 120;
    const char* stderr_path = nullptr;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--limit-s") == 0 && i + 1 < argc) {
            limit_s = std::strtol(argv[++i], nullptr, 10);
            if (limit_s <= 0) return usage_error("--limit-s needs a positive number");
        } else if (std::strcmp(argv[i], "--stderr") == 0 && i + 1 < argc) {
            stderr_path = argv[++i];
        } else {
            return usage_error("unknown option");
        }
    }
    Child a;
    Child b;
    a.label = "a";
    b.label = "b";
    Child* filling = &a;
    for (++i; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0 && filling == &a) {
            filling = &b;
            continue;
        }
        filling->argv.push_back(argv[i]);
    }
    if (a.argv.empty() || b.argv.empty()) return usage_error("two commands are needed");
    a.argv.push_back(nullptr);
    b.argv.push_back(nullptr);

    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("pty_pair: openpty");
        return 3;
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &raw);
    int stderr_fd = -1;
    if (stderr_path != nullptr) {
        stderr_fd = open(stderr_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (stderr_fd < 0) {
            std::perror("pty_pair: the stderr file");
            return 3;
        }
    }

    // SIGCHLD stays blocked so that sigtimedwait can wait for it without a race.
    sigset_t chld;
    sigset_t old_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old_mask);

    const auto t0 = std::chrono::steady_clock::now();
    a.pid = start(a, master, stderr_fd, old_mask);
    b.pid = start(b, slave, stderr_fd, old_mask);
    close(master);
    close(slave);
    if (stderr_fd >= 0) close(stderr_fd);
    if (a.pid < 0 || b.pid < 0) {
        std::perror("pty_pair: fork");
        if (a.pid > 0) kill(-a.pid, SIGKILL);
        if (b.pid > 0) kill(-b.pid, SIGKILL);
        return 3;
    }

    const auto deadline = t0 + std::chrono::seconds(limit_s);
    bool timed_out = false;
    auto t_end = t0;
    while (!a.done || !b.done) {
        int status = 0;
        rusage ru{};
        const pid_t pid = wait4(-1, &status, WNOHANG, &ru);
        if (pid > 0) {
            Child& c = pid == a.pid ? a : b;
            c.done = true;
            c.status = status;
            c.usage = ru;
            t_end = std::chrono::steady_clock::now();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        const auto left_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        timespec left{static_cast<time_t>(left_ns / 1000000000),
                      static_cast<long>(left_ns % 1000000000)};
        sigtimedwait(&chld, nullptr, &left);
    }
    if (timed_out) {
        for (Child* c : {&a, &b}) {
            if (c->done) continue;
            kill(-c->pid, SIGKILL);
            kill(c->pid, SIGKILL);
            waitpid(c->pid, &c->status, 0);
            c->done = true;
        }
        t_end = std::chrono::steady_clock::now();
    }
    const double wall_s = std::chrono::duration<double>(t_end - t0).count();
    std::printf("wall_s=%.3f timed_out=%d %s %s\n", wall_s, timed_out ? 1 : 0, describe(a).c_str(),
                describe(b).c_str());
    if (timed_out) return 2;
    const bool ok = WIFEXITED(a.status) && WEXITSTATUS(a.status) == 0 && WIFEXITED(b.status) &&
                    WEXITSTATUS(b.status) == 0;
    return ok ? 0 : 1;
}
