// The host's line on descriptors under telnet, against a caller of the test's own on the other
// end of a socket pair: its answers to the caller's requests go out whole however late the caller
// reads them, without piling up while it does not, and a subnegotiation that never ends is cut.
// Every wait is bounded and fails loudly.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/host_fd_line.h"
#include "net/telnet.h"

namespace {

using namespace telnet;
using Clock = std::chrono::steady_clock;

struct SocketPair {
    SocketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fds[0] = fds[1] = -1;
    }
    ~SocketPair() {
        for (const int fd : fds)
            if (fd >= 0) close(fd);
    }
    int fds[2] = {-1, -1};
    [[nodiscard]] int host() const { return fds[0]; }
    [[nodiscard]] int caller() const { return fds[1]; }
};

// Whole refusals of TERMINAL-TYPE (IAC WONT 24) in a stream of telnet bytes.
struct RefusalCount {
    enum class At { data, iac, wont } at = At::data;
    long count = 0;
    void feed(const char* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const auto b = static_cast<uint8_t>(bytes[i]);
            if (at == At::iac) {
                at = b == WONT ? At::wont : At::data;  // IAC IAC is a data byte
            } else if (at == At::wont) {
                if (b == 24) ++count;
                at = At::data;
            } else if (b == IAC) {
                at = At::iac;
            }
        }
    }
};

// A caller that asks for TERMINAL-TYPE again and again and reads nothing until it cannot write
// any more, then reads only when it cannot write: the host's answers meet a full socket. They
// wait in the host's queue, up to a bound, and then the host stops reading, so that the caller's
// requests wait in the caller's own buffers; every answer comes whole in the end.
TEST(FdLineTelnet, AnswersToACallerThatReadsLateComeWholeAndDoNotPileUp) {
    SocketPair pair;
    ASSERT_GE(pair.host(), 0);
    const int small = 4096;
    for (const int fd : pair.fds) {
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    }
    FdLine line;
    ASSERT_EQ(line.open_socket(pair.host()), "");
    line.use_telnet();
    constexpr long REQUESTS = 100000;
    std::string requests;
    for (long i = 0; i < REQUESTS; ++i) requests += {char(IAC), char(DO), 24};
    RefusalCount refusals;
    std::atomic<bool> caller_done{false};
    bool caller_in_time = true;
    size_t sent_before_reading = 0;
    std::thread caller([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        size_t sent = 0;
        // Writing alone, until the line has taken nothing for a while or took it all.
        while (sent < requests.size()) {
            pollfd p{pair.caller(), POLLOUT, 0};
            if (poll(&p, 1, 300) <= 0) break;
            const ssize_t n = write(pair.caller(), requests.data() + sent,
                                    std::min<size_t>(requests.size() - sent, 4096));
            if (n > 0) sent += static_cast<size_t>(n);
        }
        sent_before_reading = sent;
        while (refusals.count < REQUESTS) {
            if (Clock::now() > deadline) {
                caller_in_time = false;
                break;
            }
            const short events = POLLIN | (sent < requests.size() ? POLLOUT : 0);
            pollfd p{pair.caller(), events, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if ((p.revents & POLLOUT) != 0) {
                const ssize_t n = write(pair.caller(), requests.data() + sent,
                                        std::min<size_t>(requests.size() - sent, 4096));
                if (n > 0) sent += static_cast<size_t>(n);
                continue;  // writing while it can: reading waits
            }
            char buf[4096];
            const ssize_t n = read(pair.caller(), buf, sizeof buf);
            if (n <= 0) break;
            refusals.feed(buf, static_cast<size_t>(n));
        }
        caller_done = true;
    });
    // The requests carry no data: the host's reads find none, and answer as they go.
    size_t most_queued = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(25);
    while (!caller_done && Clock::now() < deadline) {
        EXPECT_LT(line.get(line.now_ms() + 10), 0);
        most_queued = std::max(most_queued, line.queued());
    }
    caller.join();
    EXPECT_TRUE(caller_in_time);
    EXPECT_EQ(refusals.count, REQUESTS);
    EXPECT_LT(sent_before_reading, requests.size()) << "the host read on and queued every answer";
    // At most one read's answers past the bound (64 KiB of requests answer with as many bytes).
    EXPECT_LE(most_queued, 2 * FdLine::OUTPUT_BACKLOG_MAX);
}

// A subnegotiation whose IAC SE never comes is cut at the limit; what follows is data again, and
// the line says so once.
TEST(FdLineTelnet, AnEndlessSubnegotiationIsCutAndTheRestIsData) {
    SocketPair pair;
    ASSERT_GE(pair.host(), 0);
    FdLine line;
    ASSERT_EQ(line.open_socket(pair.host()), "");
    line.use_telnet();
    const std::string sent = std::string{char(IAC), char(SB), 24, 1} + std::string(2000, 'x') +
                             "DATA" + std::string{char(IAC), char(SB), 24, 1} +
                             std::string(2000, 'y') + "MORE";
    ASSERT_EQ(write(pair.caller(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::string got;
    const int64_t deadline = line.now_ms() + 5000;
    while (got.size() < 8 || got.compare(got.size() - 4, 4, "MORE") != 0) {
        const int c = line.get(deadline);
        ASSERT_GE(c, 0) << "the line gave " << got.size() << " bytes";
        got.push_back(static_cast<char>(c));
    }
    const size_t data = got.find("DATA");
    ASSERT_NE(data, std::string::npos);
    EXPECT_GT(data, 2000 - SUBNEGOTIATION_LIMIT - 8);
    EXPECT_EQ(got.substr(0, data), std::string(data, 'x'));
    EXPECT_TRUE(line.take_overlong_subnegotiation());
    EXPECT_FALSE(line.take_overlong_subnegotiation());
}

}  // namespace
