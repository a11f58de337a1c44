// The driver and the byte layer on a real line: a pty pair, the posix machine on its slave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/posix_machine.h"
#include "serial/link_io.h"
#include "serial/rsraw.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

constexpr int HOST_WAIT_MS = 10000;  // bound on every wait of the host side; failing is loud

struct PtyPair {
    int master = -1;
    int slave = -1;
    std::string slave_name;

    PtyPair() {
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) slave_name = name;
    }
    ~PtyPair() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
};

// The host's end: reads exactly n bytes from the master, bounded in time.
std::string host_read(int fd, size_t n) {
    std::string got;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(HOST_WAIT_MS);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

void host_write(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

std::string every_byte() {
    std::string s;
    for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s;
}

struct PtyFixture : ::testing::Test {
    PtyPair pty;

    void SetUp() override {
        ASSERT_GE(pty.master, 0);
        termios raw{};
        ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &raw), 0);
        setenv("KOVLINE", pty.slave_name.c_str(), 1);
    }
    void TearDown() override { unsetenv("KOVLINE"); }

    // The agent reads n bytes; each read waits at most 10 s of the line's silence.
    static std::string agent_read(Agent& a, size_t n) {
        std::string got;
        while (got.size() < n) {
            const int16_t r = link_get(a.serial, 10);
            if (r < 0) break;
            got.push_back(static_cast<char>(r));
        }
        return got;
    }
};

}  // namespace

TEST_F(PtyFixture, BytesGoBothWays) {
    test_support::BasicAgentRig<PosixMachine> rig;
    Agent& a = rig.a;
    rig.open();
    std::string host_got;
    std::thread host([&] {
        host_got = host_read(pty.master, 5);
        host_write(pty.master, "world");
    });
    link_put_text(a.serial, "hello");
    // The agent's wait for the answer writes out what it has sent.
    const std::string agent_got = agent_read(a, 5);
    host.join();
    rs_close(a.serial);
    EXPECT_EQ(host_got, "hello");
    EXPECT_EQ(agent_got, "world");
}

TEST_F(PtyFixture, EveryByteValueTravels) {
    test_support::BasicAgentRig<PosixMachine> rig;
    Agent& a = rig.a;
    rig.open();
    const std::string all = every_byte();
    std::string host_got;
    std::thread host([&] {
        host_got = host_read(pty.master, all.size());
        host_write(pty.master, all);
    });
    for (char c : all) rs_put(a.serial, static_cast<uint8_t>(c));
    // XON and XOFF are the only values the driver keeps out of the ring.
    std::string expected;
    for (char c : all)
        if (c != 0x11 && c != 0x13) expected.push_back(c);
    const std::string agent_got = agent_read(a, expected.size());
    host.join();
    rs_close(a.serial);
    EXPECT_EQ(host_got, all);
    EXPECT_EQ(agent_got, expected);
}

TEST_F(PtyFixture, SilentLineTimesOut) {
    test_support::BasicAgentRig<PosixMachine> rig;
    Agent& a = rig.a;
    rig.open();
    EXPECT_EQ(link_get(a.serial, 1), LINK_TIMEOUT);
    rs_close(a.serial);
}

TEST_F(PtyFixture, TermiosIsPutBackAfterClose) {
    termios cooked{};
    ASSERT_EQ(tcgetattr(pty.slave, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | IEXTEN | ISIG;
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &cooked), 0);
    ASSERT_EQ(tcgetattr(pty.slave, &cooked), 0);
    {
        test_support::BasicAgentRig<PosixMachine> rig;
        Agent& a = rig.a;
        rig.open();
        termios during{};
        ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO | IEXTEN), 0u);
        rs_put(a.serial, 'x');
        rs_close(a.serial);
    }
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_iflag, cooked.c_iflag);
    EXPECT_EQ(after.c_oflag, cooked.c_oflag);
    EXPECT_EQ(after.c_cflag, cooked.c_cflag);
    EXPECT_EQ(after.c_lflag, cooked.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&cooked));
    // The byte sent before close was drained, not discarded.
    EXPECT_EQ(host_read(pty.master, 1), "x");
}

// A time-out of n seconds ends within n seconds of the first empty poll, never a second later.
TEST_F(PtyFixture, ATimeOutEndsWithinItsLimit) {
    test_support::BasicAgentRig<PosixMachine> rig;
    Agent& a = rig.a;
    rig.open();
    for (const int16_t limit_s : {1, 2}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(link_get(a.serial, limit_s), LINK_TIMEOUT);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_LT(waited, std::chrono::seconds(limit_s) + std::chrono::milliseconds(200))
            << "limit " << limit_s;
        EXPECT_GT(waited, std::chrono::seconds(limit_s - 1)) << "limit " << limit_s;
    }
    rs_close(a.serial);
}

// A block (an acknowledgement, a text, a packet) goes to the line when it is complete, with no
// wait of the agent's behind it: the host sees it while the agent does nothing more.
TEST_F(PtyFixture, ABlockGoesOutWhenItIsComplete) {
    test_support::BasicAgentRig<PosixMachine> rig;
    Agent& a = rig.a;
    rig.open();
    link_put_text(a.serial, "keep-alive");
    EXPECT_EQ(host_read(pty.master, 10), "keep-alive");
    rs_put(a.serial, 0x10);
    rs_put(a.serial, '3');
    rs_flush(a.serial);
    EXPECT_EQ(host_read(pty.master, 2),
              "\x10"
              "3");
    rs_close(a.serial);
}
