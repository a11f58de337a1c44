/*
 * Runs a program on a fresh pseudo-terminal so that a test can type to it, read its output and
 * collect its exit status. The constructor opens the pair, forks and execs, and the parent keeps
 * only the master, which carries both keys and output. Waiting for text and waiting for the exit
 * both read through read_some, which appends to screen_, so output consumed by one wait stays
 * searchable for the next. pid_, exited_ and status_ tell the destructor whether a child is still
 * to be killed and reaped.
 */
#include "e2e/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

int left_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Zero past the deadline, since poll takes a negative timeout as wait forever.
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

PtySession::PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& cwd) {
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    int slave = -1;
    // On failure pid_ stays -1, so started() is false and wait_exit returns -1 at once.
    if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
    // The settings a shell leaves a terminal in: cooked, echoing, Ctrl-C its interrupt key.
    termios t{};
    if (tcgetattr(slave, &t) == 0) {
        t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        t.c_oflag |= OPOST | ONLCR;
        t.c_cc[VINTR] = 0x03;
        (void)tcsetattr(slave, TCSANOW, &t);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Must precede TIOCSCTTY: only a session leader without a controlling terminal can take
        // one.
        setsid();
        (void)ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        // Nothing else of the test's: a pty end it holds would keep a hang-up from coming.
        (void)syscall(SYS_close_range, 3U, ~0U, 0U);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(120);
        for (const char* v : {"KOV", "KOVLINE", "KOVCHARSET", "LANGUAGE", "LC_MESSAGES", "LANG"})
            unsetenv(v);
        setenv("LC_ALL", "C", 1);
        // putenv keeps the pointer it is given, hence the copy. Coming last, these entries
        // override LC_ALL and the names unset above.
        for (const auto& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(122);
    }
    // While the parent held a slave open, the master would not report the end of output.
    close(slave);
    pid_ = pid;
}

PtySession::~PtySession() {
    // A reaped pid may already belong to another process, so exited_ guards the kill.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    if (master_ >= 0) close(master_);
}

void PtySession::type(std::string_view keys) {
    while (!keys.empty()) {
        const ssize_t n = write(master_, keys.data(), keys.size());
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        keys.remove_prefix(static_cast<size_t>(n));
    }
}

bool PtySession::read_some(int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return true;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
        screen_.append(buffer, static_cast<size_t>(n));
        return true;
    }
    // EIO: every slave is closed, the program has gone.
    return n < 0 && errno == EINTR;
}

bool PtySession::wait_for(const std::string& text, int limit_ms, size_t from) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    // Searches all the output so far, so text split across two reads is still found.
    while (screen_.find(text, from) == std::string::npos) {
        const int left = left_ms(deadline);
        if (left == 0 || !read_some(left)) return screen_.find(text, from) != std::string::npos;
    }
    return true;
}

int PtySession::wait_exit(int limit_s) {
    if (pid_ <= 0) return -1;
    const auto deadline = Clock::now() + std::chrono::seconds(limit_s);
    while (!exited_) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            exited_ = true;
            break;
        }
        const int left = left_ms(deadline);
        if (left == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            exited_ = true;
            return -1;
        }
        // Slices of at most 50 ms bring waitpid round again soon, while reading keeps the program
        // from blocking on a full terminal.
        if (!read_some(std::min(left, 50))) {
            // The screen has ended: the program is ending too.
            waitpid(pid_, &status_, 0);
            exited_ = true;
        }
    }
    // What it wrote last.
    while (read_some(0) && screen_.size() < (1u << 20)) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
    }
    // A program ended by SIGKILL (9) gives 128 + 9 = 137.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

termios PtySession::settings() const {
    termios t{};
    (void)tcgetattr(master_, &t);
    return t;
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool same_terminal(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           a.c_cflag == b.c_cflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace e2e
