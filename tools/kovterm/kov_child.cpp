#include "kov_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host_stream.h"
#include "platform/messages.h"
#include "platform/termios_guard.h"
#include "result.h"

namespace {

constexpr size_t CHUNK = TERM_READ_ROOM;

// One pseudo-terminal pair, both ends ours until closed; raw, so that bytes pass as they are.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slave_path;

    Pty() = default;
    ~Pty() { close_both(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool open_pair(const winsize* size) {
        std::array<char, PATH_MAX> name{};
        if (openpty(&master, &slave, name.data(), nullptr, size) != 0) return false;
        slave_path = name.data();
        for (const int fd : {master, slave}) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
        (void)fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        termios t{};
        if (tcgetattr(slave, &t) == 0) {
            make_raw_line(t);
            (void)tcsetattr(slave, TCSANOW, &t);
        }
        return true;
    }
    void close_master() {
        if (master >= 0) close(master);
        master = -1;
    }
    void close_slave() {
        if (slave >= 0) close(slave);
        slave = -1;
    }
    void close_both() {
        close_master();
        close_slave();
    }
};

// kov beside our own binary, else "kov" for execvp to find on PATH.
std::string kov_binary() {
    std::array<char, PATH_MAX> self{};
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n > 0) {
        std::string path(self.data(), static_cast<size_t>(n));
        path = path.substr(0, path.rfind('/') + 1) + "kov";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "kov";
}

// kovterm's signals while kov runs: Ctrl-C is kov's (the terminal sends it to both of us), and
// a SIGTERM or SIGHUP meant for kovterm reaches kov too, so that kov ends as it would alone.
volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t passed_on = 0;

extern "C" void pass_on(int sig) {
    passed_on = sig;
    if (child_pid > 0) (void)kill(static_cast<pid_t>(child_pid), sig);
}

class ChildSignals {
public:
    ChildSignals() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        (void)sigaction(SIGINT, &ignore, &old_[0]);
        (void)sigaction(SIGQUIT, &ignore, &old_[1]);
        struct sigaction pass {};
        pass.sa_handler = pass_on;
        sigemptyset(&pass.sa_mask);
        (void)sigaction(SIGTERM, &pass, &old_[2]);
        (void)sigaction(SIGHUP, &pass, &old_[3]);
    }
    ~ChildSignals() {
        const std::array<int, 4> sigs = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
        for (size_t i = 0; i < sigs.size(); ++i) (void)sigaction(sigs[i], &old_[i], nullptr);
    }
    ChildSignals(const ChildSignals&) = delete;
    ChildSignals& operator=(const ChildSignals&) = delete;

private:
    std::array<struct sigaction, 4> old_{};
};

// In the child, after fork: the dispositions a program expects, the console on standard output
// and error, exec.
[[noreturn]] void exec_kov(const std::vector<std::string>& argv_text, int console_fd,
                           const sigset_t& mask) {
    for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) (void)signal(sig, SIG_DFL);
    (void)sigprocmask(SIG_SETMASK, &mask, nullptr);
    // Its error console too, so that the session log has it and it keeps its place.
    (void)dup2(console_fd, 1);
    (void)dup2(console_fd, 2);
    std::vector<char*> argv;
    for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (argv_text[0].find('/') != std::string::npos) {
        execv(argv[0], argv.data());
    } else {
        execvp(argv[0], argv.data());
    }
    const char* why =
        _("kovterm: kov を起動できません（kovterm と同じ場所にも PATH にもありません）\n");
    (void)!write(2, why, std::strlen(why));
    _exit(KOV_NOT_STARTED);
}

// Bytes on their way to a non-blocking descriptor: read from the source only when the last
// piece has gone, so that nothing waits on a full buffer but poll().
struct Pending {
    std::array<uint8_t, CHUNK> bytes{};
    size_t begin = 0;
    size_t end = 0;
    bool empty() const { return begin == end; }
    // False when the descriptor is gone.
    bool write_to(int fd) {
        while (!empty()) {
            const ssize_t n =
                retry_eintr([&] { return write(fd, bytes.data() + begin, end - begin); });
            if (n > 0) {
                begin += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            begin = end = 0;
            return false;
        }
        begin = end = 0;
        return true;
    }
};

struct RunState {
    TermLine& line;
    Screen& screen;
    FileNameWatch watch;
    Pty console;
    Pty relay;
    Pending to_kov;
    bool relaying = false;
};

// kov's console to the screen; false at its end (kov has closed it).
bool copy_console(RunState& s) {
    std::array<char, CHUNK> buf{};
    for (;;) {
        const ssize_t n =
            retry_eintr([&] { return read(s.console.master, buf.data(), buf.size()); });
        if (n > 0) {
            const std::string_view piece(buf.data(), static_cast<size_t>(n));
            s.screen.show_console(piece);
            s.watch.feed(piece);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// What kov sent, to the host; false when kov's side is gone.
bool kov_to_line(RunState& s) {
    std::array<uint8_t, CHUNK> buf{};
    for (;;) {
        const ssize_t n = retry_eintr([&] { return read(s.relay.master, buf.data(), buf.size()); });
        if (n > 0) {
            write_term_line(s.line, buf.data(), static_cast<size_t>(n));
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// What the host sent, for kov.
void line_to_kov(RunState& s) {
    Pending& p = s.to_kov;
    p.begin = 0;
    p.end = read_term_line(s.line, p.bytes.data(), p.bytes.size());
    if (!s.line.line().readable()) {
        // The host hung up: so does kov's line, and kov sees it as it would the device.
        s.relay.close_both();
        s.relaying = false;
        return;
    }
    if (!p.write_to(s.relay.master)) s.relaying = false;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits for kov's end, passing its console to the screen and relaying its line.
int wait_for_kov(RunState& s, pid_t pid) {
    const int pidfd = open_pidfd(pid);
    bool console_open = true;
    int status = 0;
    for (;;) {
        const pid_t done = retry_eintr([&] { return waitpid(pid, &status, WNOHANG); });
        if (done == pid || done < 0) break;
        std::array<pollfd, 4> fds{};
        nfds_t n = 0;
        const nfds_t pid_at = pidfd >= 0 ? n++ : 0;
        if (pidfd >= 0) fds[pid_at] = {pidfd, POLLIN, 0};
        const nfds_t console_at = n;
        if (console_open) fds[n++] = {s.console.master, POLLIN, 0};
        nfds_t line_at = 0, kov_at = 0;
        if (s.relaying) {
            kov_at = n;
            fds[n++] = {s.relay.master,
                        static_cast<short>(s.to_kov.empty() ? POLLIN : POLLIN | POLLOUT), 0};
            if (s.to_kov.empty()) {
                line_at = n;
                fds[n++] = {s.line.line().in_fd(), POLLIN, 0};
            }
        }
        // Without a pidfd (an old kernel) kov's end is looked for once a second.
        const int r = poll(fds.data(), n, pidfd >= 0 ? -1 : 1000);
        if (r < 0) continue;  // EINTR: a signal passed on to kov
        if (console_open && fds[console_at].revents != 0) console_open = copy_console(s);
        if (s.relaying && fds[kov_at].revents != 0) {
            if ((fds[kov_at].revents & POLLOUT) != 0 && !s.to_kov.write_to(s.relay.master)) {
                s.relaying = false;
            }
            if (s.relaying && (fds[kov_at].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                // A pty master whose other side is still held by us reports no hang-up.
                (void)kov_to_line(s);
            }
        }
        if (s.relaying && line_at != 0 && fds[line_at].revents != 0) line_to_kov(s);
    }
    if (pidfd >= 0) close(pidfd);
    // What kov wrote last: its final console lines and its last bytes for the host.
    if (console_open) (void)copy_console(s);
    if (s.relay.master >= 0) (void)kov_to_line(s);
    return status;
}

}  // namespace

KovOutcome run_kov(TermLine& line, Screen& screen, const std::vector<std::string>& kov_args,
                   std::span<const uint8_t> handed) {
    KovOutcome out;
    RunState s{line, screen, FileNameWatch(screen.console_text(_("処理ファイル名: "))), {}, {}, {}};
    winsize size{};
    const bool sized = ioctl(0, TIOCGWINSZ, &size) == 0;
    if (!s.console.open_pair(sized ? &size : nullptr)) {
        screen.say(std::string(_("kovterm: kov のコンソールの疑似端末がありません: ")) +
                   std::strerror(errno));
        out.wait_status = KOV_NOT_STARTED << 8;
        return out;
    }
    std::string kov_line = line.name;
    if (line.relay) {
        if (!s.relay.open_pair(nullptr)) {
            screen.say(std::string(_("kovterm: kov の回線の疑似端末がありません: ")) +
                       std::strerror(errno));
            out.wait_status = KOV_NOT_STARTED << 8;
            return out;
        }
        kov_line = s.relay.slave_path;
        // The slave stays open here, raw, so that the bytes handed on wait for kov unechoed.
        std::copy(handed.begin(), handed.end(), s.to_kov.bytes.begin());
        s.to_kov.end = std::min(handed.size(), s.to_kov.bytes.size());
        s.relaying = s.to_kov.write_to(s.relay.master);
    }
    std::vector<std::string> argv{kov_binary()};
    argv.insert(argv.end(), kov_args.begin(), kov_args.end());
    if (setenv(line_variable(0), kov_line.c_str(), 1) != 0) {
        out.wait_status = KOV_NOT_STARTED << 8;
        return out;
    }

    passed_on = 0;
    ChildSignals signals;
    // SIGTERM and SIGHUP wait until kov's pid is known, so that none is lost on its way to kov.
    sigset_t held{}, before{};
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    (void)sigprocmask(SIG_BLOCK, &held, &before);
    const pid_t pid = fork();
    if (pid == 0) exec_kov(argv, s.console.slave, before);
    child_pid = pid > 0 ? pid : 0;
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        screen.say(std::string(_("kovterm: kov を起動できません: ")) + std::strerror(errno));
        out.wait_status = KOV_NOT_STARTED << 8;
        return out;
    }
    // kov holds its console now; its end shows as the master's end.
    s.console.close_slave();
    out.wait_status = wait_for_kov(s, pid);
    child_pid = 0;
    out.file = s.watch.file();
    out.passed_on_signal = passed_on;
    return out;
}
