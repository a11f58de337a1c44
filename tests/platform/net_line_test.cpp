// Lines over the network: the names that make one, a connection that cannot be made, and a
// telnet line against a peer of the test's own that refuses BINARY, so the NVT rules for CR are
// undone on the way in and kept on the way out. Every wait is a bounded poll that fails loudly.
#include "net/net_line.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/telnet.h"
#include "platform/posix_line.h"
#include "support/closed_port.h"

namespace {

using namespace telnet;

// Bounds a single poll, not a whole transfer: the helpers that loop start a new wait after each
// piece that arrives.
constexpr int WAIT_MS = 5000;

TEST(NetLine, NamesThatMakeANetworkLine) {
    struct Case {
        const char* name;
        NetKind kind;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", NetKind::none, "", ""},
        {"tcpdump", NetKind::none, "", ""},
        {"tcp:host.example.net:2000", NetKind::tcp, "host.example.net", "2000"},
        {"telnet:127.0.0.1:23", NetKind::telnet, "127.0.0.1", "23"},
        {"telnet:[::1]:telnet", NetKind::telnet, "::1", "telnet"},
        {"tcp:host", NetKind::tcp, "", ""},
        {"tcp::23", NetKind::tcp, "", ""},
        {"tcp:host:", NetKind::tcp, "", ""},
        {"tcp:::1:23", NetKind::tcp, "", ""},
        {"telnet:[]:23", NetKind::telnet, "", ""},
    };
    for (const Case& c : cases) {
        const NetAddress a = parse_net_line(c.name);
        EXPECT_EQ(a.kind, c.kind) << c.name;
        EXPECT_EQ(a.host, c.host) << c.name;
        if (*c.host != '\0') {
            EXPECT_EQ(a.port, c.port) << c.name;
        }
    }
}

TEST(NetLine, AConnectionThatCannotBeMadeSaysWhereAndWhy) {
    test_support::ClosedPort closed;
    ASSERT_NE(closed.port, 0);
    const std::string where = "127.0.0.1:" + std::to_string(closed.port);
    PosixLine line;
    const std::string why = line.open_line(("telnet:" + where).c_str(), "KOVLINE");
    EXPECT_NE(why.find("回線 telnet:" + where + "（KOVLINE）に接続できません: " + where + ": " +
                       std::strerror(ECONNREFUSED)),
              std::string::npos)
        << why;
    EXPECT_EQ(line.state(), LineState::refused);  // the run ends at once (exit 3)

    PosixLine malformed;
    const std::string bad = malformed.open_line("tcp:nowhere", nullptr);
    EXPECT_NE(bad.find("回線 tcp:nowhere に接続できません: tcp:HOST:PORT の形ではありません"),
              std::string::npos)
        << bad;
}

// A listener whose queue is full drops the next SYN: the connect is given up at the bound.
TEST(NetLine, AConnectionThatDoesNotCompleteIsGivenUpAtTheBound) {
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(server, 0), 0);
    // Binding to port 0 made the kernel choose a free port, which can be read only after bind.
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::vector<int> queued;
    std::string error;
    int fd = -1;
    // Fill the queue: the connections that complete wait there, unaccepted.
    for (int i = 0; i < 4 && error.empty(); ++i) {
        // Early connects may succeed, as the kernel completes them without an accept. They stay
        // open so that the queue stays full, until one runs into the 300 ms bound and sets error,
        // which ends the loop.
        fd = connect_net_line(parse_net_line(("tcp:" + where).c_str()), 300, error);
        if (fd >= 0) queued.push_back(fd);
    }
    // Closed before the assertions, so that a failing one leaves no descriptor open.
    for (const int q : queued) close(q);
    close(server);
    ASSERT_FALSE(error.empty()) << "the listener's queue never filled";
    EXPECT_EQ(error, where + ": " + std::strerror(ETIMEDOUT));
}

// The test's end of a telnet line: a listener, and the connection it accepts.
class TelnetPeer : public ::testing::Test {
protected:
    // Listening starts before the line connects. The kernel then completes the connection by
    // itself, so open_line() can return before accept_peer() runs, and the test needs no second
    // thread.
    void SetUp() override {
        server_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(server_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(server_, 1), 0);
        ASSERT_EQ(getsockname(server_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        name_ = "telnet:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    void TearDown() override {
        if (peer_ >= 0) close(peer_);
        close(server_);
    }

    void accept_peer() {
        pollfd p{server_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, WAIT_MS), 1) << "the line never connected";
        peer_ = accept(server_, nullptr, nullptr);
        ASSERT_GE(peer_, 0);
    }
    // Exactly count bytes from the line, within the bound.
    std::string take(size_t count) {
        std::string got;
        while (got.size() < count) {
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, WAIT_MS) != 1) {
                // Fatal assertions work only in functions returning void, so a helper that returns
                // a string records the failure and hands back what it has.
                ADD_FAILURE() << "the line sent " << got.size() << " of " << count << " bytes";
                break;
            }
            char buf[256];
            // Asks for no more than is still missing, so that bytes beyond count stay in the
            // socket for the next take().
            const ssize_t n = read(peer_, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    void give(const std::string& bytes) {
        ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the line reads, until count data bytes or the bound.
    std::string read_line(PosixLine& line, size_t count) {
        // Unlike take(), this may return more than count, because each read asks for a full
        // buffer. Surplus data thus shows up in the caller's comparison.
        std::string got;
        while (got.size() < count) {
            pollfd p{line.in_fd(), POLLIN, 0};
            if (poll(&p, 1, WAIT_MS) != 1) {
                ADD_FAILURE() << "the line gave " << got.size() << " of " << count << " bytes";
                break;
            }
            uint8_t buf[64];
            const ssize_t n = line.read_some(buf, sizeof buf);
            // Only a negative result ends the loop; a read that yields 0 data bytes leads to
            // another wait.
            if (n < 0) break;
            got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        }
        return got;
    }

    int server_ = -1;
    int peer_ = -1;
    std::string name_;
};

// Built byte by byte because the sequences contain zeros, at which a string made from a C literal
// would end.
std::string b(std::initializer_list<int> bytes) {
    std::string s;
    for (const int v : bytes) s.push_back(static_cast<char>(v));
    return s;
}

TEST_F(TelnetPeer, BinaryRefusedUndoesCrNulInAndSendsCrNulOut) {
    PosixLine line;
    ASSERT_EQ(line.open_line(name_.c_str(), nullptr), "");
    accept_peer();
    // The line speaks first, with four commands of three bytes. They must be taken off before
    // later replies can be compared.
    EXPECT_EQ(take(12), b({IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY, IAC, DO, OPT_SGA, IAC, WILL,
                           OPT_SGA}));
    // Both directions of BINARY are refused first, so NVT rules hold for the data behind the
    // commands. There CR NUL becomes CR, CR LF stays as it is, and the doubled IAC becomes one
    // 0xFF: ten bytes in, seven out.
    give(b({IAC,      WONT, OPT_BINARY, IAC, DONT, OPT_BINARY, IAC,  WILL, OPT_SGA, IAC, WILL,
            OPT_ECHO, 'x',  '\r',       0,   'y',  '\r',       '\n', IAC,  IAC,     'z'}));
    EXPECT_EQ(read_line(line, 7), b({'x', '\r', 'y', '\r', '\n', 0xFF, 'z'}));
    EXPECT_TRUE(line.take_binary_refused());
    // Asking takes the notice away, so a refusal is reported once.
    EXPECT_FALSE(line.take_binary_refused());
    // These are the next bytes after the opening twelve, so the refusals of BINARY and the
    // agreement to SGA drew no answer.
    EXPECT_EQ(take(3), b({IAC, DONT, OPT_ECHO})) << "ECHO is refused";
    for (const int v : {0x0D, 0xFF, 0x0D, 0x0A, 0x71})
        ASSERT_TRUE(line.transmit(static_cast<uint8_t>(v)));
    ASSERT_TRUE(line.flush());
    // Five bytes become eight: each CR gains a NUL, even the one before LF, and 0xFF is doubled.
    EXPECT_EQ(take(8), b({'\r', 0, 0xFF, 0xFF, '\r', 0, '\n', 'q'}));
    // Ends only the peer's sending side, so the line meets end of input while it can still send.
    shutdown(peer_, SHUT_WR);
    uint8_t buf[8];
    pollfd p{line.in_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, WAIT_MS), 1);
    EXPECT_EQ(line.read_some(buf, sizeof buf), -1) << "the peer's end ends the input";
    EXPECT_FALSE(line.readable());
    EXPECT_TRUE(line.writable()) << "the two directions end separately";
}

TEST_F(TelnetPeer, BinaryAgreedCarriesEveryByteAsItIs) {
    PosixLine line;
    ASSERT_EQ(line.open_line(name_.c_str(), nullptr), "");
    accept_peer();
    (void)take(12);
    // TCP keeps the order, so the line has seen BINARY agreed both ways before the first data byte
    // reaches it.
    give(b({IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA}));
    std::string all;
    for (int v = 0; v < 256; ++v) all.push_back(static_cast<char>(v));
    // What the 256 values look like on the wire: 257 bytes, since 0xFF must be doubled in BINARY
    // mode too. The same string serves as input here and as the expected output below.
    std::string doubled;
    for (const char c : all) {
        doubled.push_back(c);
        if (c == '\xff') doubled.push_back(c);
    }
    give(doubled);
    EXPECT_TRUE(read_line(line, all.size()) == all);
    EXPECT_FALSE(line.take_binary_refused());
    for (const char c : all) ASSERT_TRUE(line.transmit(static_cast<uint8_t>(c)));
    // The bytes handed to transmit() are expected at the peer only after a successful flush.
    ASSERT_TRUE(line.flush());
    EXPECT_TRUE(take(doubled.size()) == doubled) << "CR goes alone, 0xFF doubled";
    EXPECT_TRUE(line.close());
}

// A peer that floods us with requests to refuse and reads only when it cannot write: our answers
// meet a full socket again and again. Each goes out whole, none is lost or cut (the old loop
// stopped at EAGAIN, dropping the rest of a read's answers, and could cut one inside).
TEST_F(TelnetPeer, AnswersToAPeerThatStopsReadingGoOutWhole) {
    const int small = 2048;
    ASSERT_EQ(setsockopt(server_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    PosixLine line;
    ASSERT_EQ(line.open_line(name_.c_str(), nullptr), "");
    ASSERT_EQ(setsockopt(line.in_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    accept_peer();
    (void)take(12);  // our own requests
    constexpr size_t REQUESTS = 20000;
    std::string requests;
    for (size_t i = 0; i < REQUESTS; ++i) requests += b({IAC, DO, 24});
    std::string answers;
    std::atomic<bool> peer_done{false};
    bool peer_in_time = true;
    std::thread peer([&] {
        struct Done {
            std::atomic<bool>& done;
            ~Done() { done = true; }
        } done{peer_done};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        size_t sent = 0;
        while (answers.size() < 3 * REQUESTS) {
            if (std::chrono::steady_clock::now() > deadline) {
                peer_in_time = false;
                return;
            }
            pollfd p{peer_, static_cast<short>(POLLIN | (sent < requests.size() ? POLLOUT : 0)), 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if ((p.revents & POLLOUT) != 0) {
                const ssize_t n = write(peer_, requests.data() + sent, requests.size() - sent);
                if (n > 0) sent += static_cast<size_t>(n);
                continue;  // writing while it can: reading waits
            }
            char buf[4096];
            const ssize_t n = read(peer_, buf, sizeof buf);
            if (n <= 0) return;
            answers.append(buf, static_cast<size_t>(n));
        }
    });
    // Our side reads every request (they carry no data) and answers as it goes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!peer_done && std::chrono::steady_clock::now() < deadline) {
        pollfd p{line.in_fd(), POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        uint8_t buf[4096];
        if (line.read_some(buf, sizeof buf) < 0) break;
    }
    peer.join();
    EXPECT_TRUE(peer_in_time);
    EXPECT_FALSE(line.take_stalled());
    ASSERT_EQ(answers.size(), 3 * REQUESTS);
    for (size_t at = 0; at < answers.size(); at += 3) {
        ASSERT_EQ(answers.substr(at, 3), b({IAC, WONT, 24})) << "answer " << at / 3;
    }
}

}  // namespace
