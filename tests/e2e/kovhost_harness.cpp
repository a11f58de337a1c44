/*
 * Starts two child programs on the ends of one line, waits for them within a bound and gathers
 * their exit codes and output files. run_kovhost fills in two Spawn descriptions, and the wire
 * kind adds the descriptors, arguments or environment that join them. spawn turns each description
 * into a process, and stop kills its whole group. For the noisy wire a NoisyRelay thread carries
 * the bytes between two socket pairs. The order matters: the parent drops its own copies of the
 * line once both ends run, and stops socat or the relay only after the waits.
 */
#include "e2e/kovhost_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

// A quote inside the word closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. An empty word still yields a pair of quotes, so it stays an argument.
std::string shell_quoted(const std::string& word) {
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

pid_t spawn(const Spawn& s) {
    // argv points into these strings, so the copy has to live until execvp.
    std::vector<std::string> copy = s.args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // stop signals the group, so this lets it reach whatever the child itself starts, such as the
    // kovhost that socat runs.
    setpgid(0, 0);
    // Codes 120, 121 and 122 tell a failed chdir, a failed open of the error file and a failed
    // exec apart.
    if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0) _exit(120);
    const int err = open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0) _exit(121);
    if (s.stdio_fd >= 0) {
        dup2(s.stdio_fd, 0);
        dup2(s.stdio_fd, 1);
    } else {
        // With no line on standard input the child reads end of file at once, and its output joins
        // its errors in one file.
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(err, 1);
    }
    // This comes before descriptor 3 is replaced, because err may itself be number 3.
    dup2(err, 2);
    if (s.extra_fd >= 0) {
        dup2(s.extra_fd, 3);
        // When extra_fd is already 3, dup2 changes nothing and close-on-exec would stay set;
        // clearing it keeps the descriptor across the exec.
        fcntl(3, F_SETFD, 0);
    }
    // Everything else the harness holds is not the child's.
    for (int fd = 4; fd < 256; ++fd) close(fd);
    if (s.file_size_limit > 0) {
        const rlimit limit{static_cast<rlim_t>(s.file_size_limit),
                           static_cast<rlim_t>(s.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    unsetenv("KOV");
    unsetenv("KOVLINE");
    unsetenv("KOVCHARSET");
    unsetenv("DSZLOG");
    setenv("LC_ALL", "C", 1);
    unsetenv("LANGUAGE");
    // putenv keeps the pointer, which holds because the child has its own copy of s until the
    // exec. Running after the lines above, an entry here wins over them, as a test's LC_ALL does;
    // of two entries for one name the later wins.
    for (const auto& e : s.env) putenv(const_cast<char*>(e.c_str()));
    execvp(argv[0], argv.data());
    _exit(122);
}

void stop(pid_t pid) {
    // Without this, -1 would become a signal to process 1, and 0 would hit the harness's own
    // group.
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

int exit_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// A listening socket on the loopback and its port.
int listen_loopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

int accept_within(int server, int limit_ms) {
    pollfd p{server, POLLIN, 0};
    if (poll(&p, 1, limit_ms) <= 0) return -1;
    return accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
}

// The links socat makes for its two ptys, within a bound.
bool links_appear(const std::string& a, const std::string& b, int limit_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    struct stat st {};
    while (std::chrono::steady_clock::now() < end) {
        // lstat looks at the link itself, not at the pty it points to.
        if (lstat(a.c_str(), &st) == 0 && lstat(b.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Relays between two sockets until both have closed, flipping one bit of a byte with the chance
// given, each direction from a generator of its own.
class NoisyRelay {
public:
    NoisyRelay(int a, int b, double rate, uint64_t seed) : a_(a), b_(b) {
        // A byte is flipped when its 64-bit draw falls below this share of the range. A rate of
        // 5e-5 gives about 9.2e14, or some 100 flips in 2,000,000 bytes; a rate of 0 flips
        // nothing.
        threshold_ = static_cast<uint64_t>(rate * 18446744073709551615.0);
        random_[0] = seed * 0x9E3779B97F4A7C15ULL + 1;
        random_[1] = (seed ^ 0x5a5aULL) * 0x9E3779B97F4A7C15ULL + 3;
        // The thread starts last, since run uses the threshold and both generators.
        thread_ = std::thread([this] { run(); });
    }
    ~NoisyRelay() {
        // After finish there is nothing left to join. Without it the join lasts until both
        // directions have ended, as done_ is not set here.
        if (thread_.joinable()) thread_.join();
    }
    // Ends the relay (both ends closed) and tells how many bits it flipped.
    long finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return flipped_;
    }

private:
    void run() {
        bool open[2] = {true, true};
        const int fds[2] = {a_, b_};
        char buf[65536];
        while ((open[0] || open[1]) && !done_) {
            pollfd p[2] = {{fds[0], static_cast<short>(open[0] ? POLLIN : 0), 0},
                           {fds[1], static_cast<short>(open[1] ? POLLIN : 0), 0}};
            // The 100 ms limit brings a quiet line back to the check of done_.
            if (poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!open[i] || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = read(fds[i], buf, sizeof buf);
                if (n <= 0) {
                    open[i] = false;
                    // Passes the end on as a half-close: the other side sees end of file while the
                    // opposite direction keeps running.
                    shutdown(fds[1 - i], SHUT_WR);
                    continue;
                }
                for (ssize_t k = 0; k < n; ++k) {
                    uint64_t& r = random_[i];
                    // One step per byte, not per read, so a seed flips the same stream positions
                    // however the reads happen to split.
                    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
                    if (r < threshold_) {
                        // The bit number comes from bits 17 to 19 of the draw, because a draw
                        // below a small threshold has its top bits at zero. A 5 there flips 0x20.
                        buf[k] = static_cast<char>(buf[k] ^ (1u << ((r >> 17) % 8)));
                        ++flipped_;
                    }
                }
                // A write may take only part of the piece, so it goes on from where the last one
                // stopped.
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = write(fds[1 - i], buf + done, static_cast<size_t>(n - done));
                    if (w <= 0) break;
                    done += w;
                }
            }
        }
        // The relay owns both descriptors, which is why run_kovhost leaves them out of
        // close_after.
        close(a_);
        close(b_);
    }

    int a_;
    int b_;
    uint64_t threshold_ = 0;
    uint64_t random_[2] = {1, 1};
    long flipped_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

const char* to_string(Wire w) {
    switch (w) {
        case Wire::pty_stdio:
            return "pty_stdio";
        case Wire::pty_device:
            return "pty_device";
        case Wire::tcp_socket:
            return "tcp_socket";
        case Wire::telnet_socket:
            return "telnet_socket";
        case Wire::telnet_stdio:
            return "telnet_stdio";
        case Wire::noisy:
            return "noisy";
    }
    return "?";
}

// Blank lines give no entry. A path with spaces would spread over several fields and shift those
// after it.
std::vector<std::vector<std::string>> dsz_fields(const std::string& log) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        std::string w;
        while (words >> w) fields.push_back(w);
        if (!fields.empty()) out.push_back(fields);
    }
    return out;
}

KovhostRun run_kovhost(const TempDir& dir, const KovhostPlan& plan) {
    KovhostRun r;
    if (!dir.made()) {
        ADD_FAILURE() << "no temporary directory for the run";
        return r;
    }
    const std::string dsz = dir.file(".dsz.log");
    Spawn host;
    host.args = {KOVHOST_BINARY};
    host.cwd = dir.path();
    host.env = plan.host_env;
    // Added after the plan's variables, so the log read at the end is the one kovhost was given.
    host.env.push_back("DSZLOG=" + dsz);
    host.err_path = dir.file(".host.txt");
    host.file_size_limit = plan.host_file_size_limit;
    Spawn agent;
    agent.args = {KOV_BINARY};
    agent.args.insert(agent.args.end(), plan.kov_args.begin(), plan.kov_args.end());
    agent.cwd = plan.kov_dir.empty() ? dir.path() : dir.file(plan.kov_dir);
    agent.env = plan.kov_env;
    agent.err_path = dir.file(".console.txt");

    pid_t helper = -1;  // socat
    std::unique_ptr<NoisyRelay> relay;
    int close_after[3] = {-1, -1, -1};
    bool ready = true;
    int port = 0;
    int server = -1;
    switch (plan.wire) {
        case Wire::pty_stdio: {
            const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            char name[128] = {};
            // The slave cannot be opened before unlockpt, so the steps run in this order and stop
            // at the first failure.
            ready = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
                    ptsname_r(master, name, sizeof name) == 0;
            const int slave = ready ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
            ready = ready && slave >= 0;
            host.stdio_fd = master;
            agent.stdio_fd = slave;
            close_after[0] = master;
            close_after[1] = slave;
            break;
        }
        case Wire::pty_device: {
            const std::string a = dir.file(".host_pty");
            const std::string b = dir.file(".kov_pty");
            // This Spawn hides the outer relay pointer within the case.
            Spawn relay;
            relay.args = {"socat", "PTY,link=" + a + ",raw,echo=0",
                          "PTY,link=" + b + ",raw,echo=0"};
            relay.err_path = dir.file(".socat.txt");
            helper = spawn(relay);
            // Both programs open their device by path, so the links must exist before either
            // starts.
            ready = links_appear(a, b, 5000);
            host.args.insert(host.args.end(), {"--line", a});
            agent.env.push_back("KOVLINE=" + b);
            break;
        }
        case Wire::noisy: {
            int host_side[2] = {-1, -1};
            int kov_side[2] = {-1, -1};
            // Two pairs, so that the relay can sit between: kovhost on host_side[0], the relay on
            // both [1] ends, kov on kov_side[0].
            ready = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, host_side) == 0 &&
                    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, kov_side) == 0;
            if (!ready) break;
            relay =
                std::make_unique<NoisyRelay>(host_side[1], kov_side[1], plan.flip_rate, plan.seed);
            host.extra_fd = host_side[0];
            host.args.insert(host.args.end(), {"--socket", "3"});
            agent.stdio_fd = kov_side[0];
            close_after[0] = host_side[0];
            close_after[1] = kov_side[0];
            break;
        }
        case Wire::tcp_socket:
        case Wire::telnet_socket:
        case Wire::telnet_stdio: {
            // Listening starts before kov does, so its connection can wait in the queue until the
            // accept.
            server = listen_loopback(port);
            ready = server >= 0;
            const char* scheme = plan.wire == Wire::tcp_socket ? "tcp:" : "telnet:";
            agent.env.push_back(std::string("KOVLINE=") + scheme +
                                "127.0.0.1:" + std::to_string(port));
            break;
        }
    }
    if (!ready) {
        ADD_FAILURE() << "the line for " << to_string(plan.wire) << " could not be made";
        stop(helper);
        return r;
    }
    // kov first: on a network line it connects, and the connection goes to kovhost.
    const pid_t kov = spawn(agent);
    pid_t kovhost = -1;
    if (server >= 0) {
        const int conn = accept_within(server, 20000);
        close(server);
        if (conn < 0) {
            ADD_FAILURE() << "kov did not connect";
            stop(kov);
            return r;
        }
        close_after[2] = conn;
        if (plan.wire == Wire::telnet_stdio) {
            // socat hands the connection to kovhost as its standard input and output. The
            // command goes in a script: socat's addresses take commas and colons for their own.
            const std::string script = dir.file(".kovhost.sh");
            {
                // The inner block closes the script before socat runs it, so its text is flushed
                // and it is not still open for writing.
                std::ofstream out(script);
                out << "#!/bin/sh\nexec " << shell_quoted(KOVHOST_BINARY) << " --telnet";
                for (const auto& a : plan.host_args) out << " " << shell_quoted(a);
                out << "\n";
            }
            chmod(script.c_str(), 0755);
            Spawn relay;
            relay.args = {"socat", "FD:3", "EXEC:" + script};
            relay.cwd = dir.path();
            // Taking over kovhost's environment, error file and size limit lets the collection
            // below work unchanged. On this wire host_exit is the status of socat.
            relay.env = host.env;
            relay.err_path = host.err_path;
            relay.extra_fd = conn;
            relay.file_size_limit = plan.host_file_size_limit;
            kovhost = spawn(relay);
        } else {
            host.extra_fd = conn;
            host.args.insert(host.args.end(), {"--socket", "3"});
            if (plan.wire == Wire::telnet_socket) host.args.emplace_back("--telnet");
        }
    }
    // Still -1 unless socat was started above. The plan's arguments go after the options the wire
    // added.
    if (kovhost < 0) {
        host.args.insert(host.args.end(), plan.host_args.begin(), plan.host_args.end());
        kovhost = spawn(host);
    }
    // A copy left open here could keep one program from seeing the line close when the other
    // exits.
    for (const int fd : close_after) {
        if (fd >= 0) close(fd);
    }
    int host_status = 0;
    int kov_status = 0;
    const bool host_done = wait_bounded(kovhost, plan.limit_s, host_status);
    // kov gets 20 seconds of its own once kovhost has ended; if kovhost ran over, kov is not
    // waited for and its code stays -1.
    const bool kov_done = host_done && wait_bounded(kov, 20, kov_status);
    if (!host_done || !kov_done) {
        r.killed = true;
        ADD_FAILURE() << "the run did not end within its bound and was killed ("
                      << (host_done ? "kov" : "kovhost") << " still running)";
        stop(kovhost);
        stop(kov);
    }
    stop(helper);
    // Finishing the relay earlier would cut the line under a running transfer.
    if (relay) r.bits_flipped = relay->finish();
    r.host_exit = host_done ? exit_of(host_status) : -1;
    r.kov_exit = kov_done ? exit_of(kov_status) : -1;
    r.host_messages = slurp(host.err_path);
    r.console = slurp(agent.err_path);
    r.dszlog = slurp(dsz);
    return r;
}

}  // namespace e2e
