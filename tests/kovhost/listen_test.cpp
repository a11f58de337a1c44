// The listener of --listen, with a session of the test's own: each caller is greeted with its
// process's id and has its lines echoed ("crash" aborts the process). The listener runs in a
// process of its own, its messages read by a thread of the test; every wait is bounded.
#include "listen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/closed_port.h"

namespace {

using Clock = std::chrono::steady_clock;
// Tests usually turn this into one deadline and share it among many reads, so a run with two
// hundred callers fails after about twenty seconds, not twenty seconds per read.
constexpr auto WAIT = std::chrono::seconds(20);

// A caller's session: "hello PID", then each line back; "crash" aborts the process.
int echo_session(int fd) {
    // getpid() is called inside the session, so the number names the process that serves this
    // caller. The tests compare it with the listener's and look for it in the listener's messages.
    const std::string hello = "hello " + std::to_string(getpid()) + "\r\n";
    if (write(fd, hello.data(), hello.size()) < 0) return 8;
    std::string line;
    char c = 0;
    // Lines are gathered a byte at a time, so a line split over several writes is still put
    // together. An end of file and a read error both leave the loop and return 0; a last line
    // without its line feed is not echoed.
    while (read(fd, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        // Compared before the line feed is put back. abort() raises SIGABRT, which is the signal 6
        // that the crash test expects in the message.
        if (line == "crash") std::abort();
        line += "\n";
        if (write(fd, line.data(), line.size()) < 0) return 8;
        line.clear();
    }
    return 0;
}

// Clamped at 0 because poll() takes a negative timeout as "wait for ever". A deadline passed 3 ms
// ago gives 0, and poll() then just looks at what is there.
int milliseconds_left(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
}

// The listener in a process of its own, its standard error gathered by a thread.
class ListenerProcess {
public:
    ListenerProcess(const std::string& address, unsigned max_callers) {
        int pipe_fds[2];
        // When the pipe cannot be made, pid_ stays -1 and no thread starts, so the destructor has
        // nothing to kill or join and port() gives 0 after its wait.
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        // The fork comes before the reader thread is started, so the child begins with a copy of
        // the members in which nobody holds the mutex.
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipe_fds[1], 2);
            // _exit() rather than a return or exit(): the child is a copy of the test program and
            // must not run its remaining tests, its destructors or its exit handlers.
            _exit(listen_for_callers({address, max_callers}, echo_session));
        }
        ::close(pipe_fds[1]);
        // The parent's write end is closed first, for read() reports the end of the pipe only when
        // no process has a write end open. The descriptor is captured by value because pipe_fds is
        // gone once the constructor returns.
        reader_ = std::thread([this, fd = pipe_fds[0]] {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                // The lock is taken after read() has returned, so a quiet listener does not keep
                // messages() or a waiting test from the mutex.
                const std::lock_guard<std::mutex> hold(mutex_);
                messages_.append(buffer, static_cast<size_t>(n));
                changed_.notify_all();
            }
            ::close(fd);
        });
    }
    // The kill comes before the join: the thread runs until the pipe ends, so joining it while the
    // listener still serves would block. ended_ prevents a signal to a pid already reaped, which
    // the system may have given to another process.
    ~ListenerProcess() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            (void)wait_for_end();
        }
        if (reader_.joinable()) reader_.join();
    }
    ListenerProcess(const ListenerProcess&) = delete;
    ListenerProcess& operator=(const ListenerProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Waits (bounded) until the messages hold text; false when they never do.
    bool wait_for_message(const std::string& text) {
        std::unique_lock<std::mutex> hold(mutex_);
        // The condition is tested before the first sleep and searches all text since the start, so
        // a message that came earlier counts too. A second occurrence of the same text cannot be
        // told from the first.
        return changed_.wait_until(hold, Clock::now() + WAIT,
                                   [&] { return messages_.find(text) != std::string::npos; });
    }
    std::string messages() {
        // Returns a copy made under the lock, as the reader thread may be appending at the same
        // moment.
        const std::lock_guard<std::mutex> hold(mutex_);
        return messages_;
    }
    // The port of the listening message "127.0.0.1:PORT で待ち受けています", or 0.
    int port() {
        // The tests listen on port 0, which lets the system choose a free port, so this message is
        // where they learn the real one.
        if (!wait_for_message(" で待ち受けています")) return 0;
        const std::string m = messages();
        const size_t at = m.find(" で待ち受けています");
        const size_t colon = m.rfind(':', at);
        return std::atoi(m.substr(colon + 1, at - colon - 1).c_str());
    }
    // The exit status once the listener ended (bounded), or -1.
    int wait_for_end() {
        const auto deadline = Clock::now() + WAIT;
        int status = 0;
        while (Clock::now() < deadline) {
            // WNOHANG makes waitpid() return 0 while the listener runs, which allows the deadline
            // to be checked between looks. The value returned is the raw wait status, to be taken
            // apart with WIFEXITED and WEXITSTATUS.
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                ended_ = true;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string messages_;
};

int connect_to(int port) {
    // A failed socket() needs no check of its own: connect() on -1 fails as well, and the caller
    // gets -1 by the same path.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the peer sent up to a line feed, or up to its end ("" at once on an end), or "TIMEOUT".
std::string read_line(int fd, Clock::time_point deadline) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The time left is worked out again for each byte, so the deadline bounds the whole line
        // and a slow sender cannot extend it. A timeout drops what was gathered.
        if (poll(&p, 1, milliseconds_left(deadline)) <= 0) return "TIMEOUT";
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        // A reset connection (-1) is treated like an orderly end (0).
        if (n <= 0) return line;
        line += c;
        if (c == '\n') return line;
    }
}

// True when the end comes before any byte. A timeout gives "TIMEOUT", which is not empty, so a
// connection left open counts as not closed.
bool closed_by_peer(int fd, Clock::time_point deadline) {
    return read_line(fd, deadline).empty();
}

// The line goes out in one write, and a short write counts as a failure.
bool send_line(int fd, const std::string& text) {
    const std::string line = text + "\n";
    return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// The processes whose parent is pid (zombies too: they are not reaped yet).
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Entries of /proc whose names are all digits are processes; the others are skipped. A
        // process that ends before its status is opened yields no lines and is left out.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0) {
                if (std::atoi(line.c_str() + 5) == pid) children.push_back(std::stoi(name));
                break;
            }
        }
    }
    return children;
}

// The descriptor opened for the iteration belongs to the test process, not to pid, so it does not
// disturb the count.
size_t open_fds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
    return count;
}

// Gives -1 when there is no VmRSS line, as for a process that has gone or is a zombie.
long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Waits (bounded) until the listener has no child and holds `fds` descriptors.
bool settles(pid_t listener, size_t fds) {
    const auto deadline = Clock::now() + WAIT;
    while (Clock::now() < deadline) {
        // Both must hold in the same pass. A closed caller is noticed by its session first, and
        // the listener can reap that session only after it has ended, so the state is polled for.
        if (children_of(listener).empty() && open_fds(listener) == fds) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

pid_t greeted_pid(const std::string& line) {
    // For "hello 4711\r\n" atoi() starts at offset 6 and stops at the carriage return: 4711. The
    // busy line, "TIMEOUT" and an empty string give -1.
    return line.rfind("hello ", 0) == 0 ? std::atoi(line.c_str() + 6) : -1;
}

// Callers connected and greeted, each with its session's process; false when one is not.
bool greet_callers(int port, int count, Clock::time_point deadline, std::vector<int>& callers,
                   std::vector<pid_t>& sessions) {
    // Each greeting is read before the next caller connects, and sessions[i] is the process that
    // serves callers[i]. The descriptors stay open for the test to close.
    for (int i = 0; i < count; ++i) {
        callers.push_back(connect_to(port));
        sessions.push_back(greeted_pid(read_line(callers.back(), deadline)));
        if (sessions.back() <= 0) return false;
    }
    return true;
}

TEST(Listen, ACallerIsServedInAProcessOfItsOwn) {
    ListenerProcess listener("tcp:127.0.0.1:0", 16);
    const int port = listener.port();
    ASSERT_NE(port, 0) << listener.messages();
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const auto deadline = Clock::now() + WAIT;
    const pid_t child = greeted_pid(read_line(fd, deadline));
    EXPECT_GT(child, 0);
    EXPECT_NE(child, listener.pid());
    ASSERT_TRUE(send_line(fd, "ping"));
    EXPECT_EQ(read_line(fd, deadline), "ping\n");
    ::close(fd);
    // Closing the socket ends the read loop of echo_session, which returns 0; the listener must
    // report that as the session's exit code.
    EXPECT_TRUE(listener.wait_for_message("(終了コード 0)")) << listener.messages();
}

TEST(Listen, TwoHundredAtOnceAgainstSixteenLines) {
    ListenerProcess listener("telnet:127.0.0.1:0", 16);
    const int port = listener.port();
    ASSERT_NE(port, 0) << listener.messages();
    // Taken before the first caller, so the count at the end can be held against an idle listener.
    const size_t fds_idle = open_fds(listener.pid());
    std::vector<int> callers;
    // All callers connect and stay connected before any is read, so no line becomes free in
    // between and exactly 200 - 16 = 184 must be turned away.
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        callers.push_back(fd);
    }
    // The sixteen served keep their lines (their sessions wait for them); every other caller
    // reads the busy line, then the end.
    const auto deadline = Clock::now() + WAIT;
    std::vector<int> served;
    int busy = 0;
    for (const int fd : callers) {
        const std::string first = read_line(fd, deadline);
        ASSERT_NE(first, "TIMEOUT");
        // Which callers get a line is not assumed; each is sorted by the first line it reads.
        if (greeted_pid(first) > 0) {
            served.push_back(fd);
        } else {
            EXPECT_EQ(first, "all lines are busy\r\n");
            EXPECT_TRUE(closed_by_peer(fd, deadline));
            ++busy;
        }
    }
    EXPECT_EQ(served.size(), 16U);
    EXPECT_EQ(busy, 184);
    for (const int fd : served) {
        ASSERT_TRUE(send_line(fd, "still here"));
        EXPECT_EQ(read_line(fd, deadline), "still here\n");
    }
    for (const int fd : callers) ::close(fd);
    EXPECT_TRUE(settles(listener.pid(), fds_idle))
        << "children " << children_of(listener.pid()).size() << ", descriptors "
        << open_fds(listener.pid()) << " (" << fds_idle << " before)";
    // The lines are free again.
    const int again = connect_to(port);
    EXPECT_GT(greeted_pid(read_line(again, Clock::now() + WAIT)), 0);
    ::close(again);
}

TEST(Listen, ACrashedSessionTouchesNoOther) {
    ListenerProcess listener("tcp:127.0.0.1:0", 16);
    const int port = listener.port();
    ASSERT_NE(port, 0) << listener.messages();
    const auto deadline = Clock::now() + WAIT;
    std::vector<int> callers;
    std::vector<pid_t> sessions;
    ASSERT_TRUE(greet_callers(port, 3, deadline, callers, sessions));
    ASSERT_TRUE(send_line(callers[1], "crash"));
    // Unless somebody shuts the connection down, its end reaches the caller only when each process
    // has closed its copy of the socket, so a copy left open in the listener or a neighbouring
    // session would show here.
    EXPECT_TRUE(closed_by_peer(callers[1], deadline));
    EXPECT_TRUE(listener.wait_for_message("プロセス " + std::to_string(sessions[1]) +
                                          " がシグナル 6 で終わりました"))
        << listener.messages();
    for (const int i : {0, 2}) {
        ASSERT_TRUE(send_line(callers[i], "after the crash"));
        EXPECT_EQ(read_line(callers[i], deadline), "after the crash\n");
    }
    const int next = connect_to(port);
    EXPECT_GT(greeted_pid(read_line(next, deadline)), 0);
    for (const int fd : callers) ::close(fd);
    ::close(next);
}

TEST(Listen, SigtermEndsTheListenerAndEverySession) {
    ListenerProcess listener("tcp:127.0.0.1:0", 16);
    const int port = listener.port();
    ASSERT_NE(port, 0) << listener.messages();
    const auto deadline = Clock::now() + WAIT;
    std::vector<int> callers;
    std::vector<pid_t> sessions;
    ASSERT_TRUE(greet_callers(port, 3, deadline, callers, sessions));
    ASSERT_EQ(kill(listener.pid(), SIGTERM), 0);
    const int status = listener.wait_for_end();
    // The listener must exit by itself, not die of the signal. The -1 of a timed-out wait fails
    // here too, since its low bits do not read as an exit.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 128 + 15 = 143, the shell's way of reporting an end by SIGTERM.
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    for (const int fd : callers) {
        EXPECT_TRUE(closed_by_peer(fd, deadline));
        ::close(fd);
    }
    // Reaped by the listener before it ended: not even zombies are left.
    for (const pid_t session : sessions) {
        // Signal 0 delivers nothing and just asks whether the process exists. A zombie still
        // exists and would give 0, so ESRCH proves that it was reaped.
        EXPECT_EQ(kill(session, 0), -1) << session;
        EXPECT_EQ(errno, ESRCH);
    }
    EXPECT_LT(connect_to(port), 0) << "the port is still open";
}

TEST(Listen, AThousandConnectionsLeaveNothingBehind) {
    ListenerProcess listener("tcp:127.0.0.1:0", 4);
    const int port = listener.port();
    ASSERT_NE(port, 0) << listener.messages();
    // One connection first, so that what the first ones allocate for good is in the baseline.
    const int first = connect_to(port);
    ASSERT_GT(greeted_pid(read_line(first, Clock::now() + WAIT)), 0);
    ::close(first);
    ASSERT_TRUE(settles(listener.pid(), open_fds(listener.pid())));
    const size_t fds_idle = open_fds(listener.pid());
    const long rss_before = rss_kib(listener.pid());
    // Callers that come and go, some beyond the bound, some gone before their greeting.
    for (int i = 0; i < 1000; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        // Callers 0, 3, 6 up to 999, 334 in all, leave without reading. The other 666 wait for a
        // first line, and either a greeting or the busy line will do.
        if (i % 3 != 0) (void)read_line(fd, Clock::now() + WAIT);
        ::close(fd);
    }
    EXPECT_TRUE(settles(listener.pid(), fds_idle))
        << "children " << children_of(listener.pid()).size() << ", descriptors "
        << open_fds(listener.pid()) << " (" << fds_idle << " before)";
    // With 1000 connections, a loss of about 2 KiB on each would reach this limit.
    EXPECT_LT(rss_kib(listener.pid()) - rss_before, 2048) << "KiB grown";
}

TEST(Listen, AnAddressNotOfTheFormOrInUse) {
    // The listener is called in the test process itself here, so each call has to return an error
    // instead of serving.
    const auto refuse = [](int fd) { return ::close(fd); };
    for (const char* address : {"", "tcp:", "udp:127.0.0.1:23", "tcp:127.0.0.1:", "tcp::23",
                                "tcp:a:b:23", "tcp:[::1", "tcp:[::1]", "telnet:/dev/ttyS0x:"}) {
        EXPECT_EQ(listen_for_callers({address, 16}, refuse), 1) << address;
    }
    // The address has the right form, so the bound of zero callers must be what is refused.
    EXPECT_EQ(listen_for_callers({"tcp:127.0.0.1:23", 0}, refuse), 1);
    const test_support::ClosedPort taken;
    ASSERT_NE(taken.port, 0);
    // A well-formed address whose port is taken gives 3, not the 1 of a bad argument. `taken`
    // stays in scope until after the call.
    EXPECT_EQ(listen_for_callers({"tcp:127.0.0.1:" + std::to_string(taken.port), 16}, refuse), 3);
}

}  // namespace
