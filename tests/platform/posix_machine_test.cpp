// The posix machine over a real pty pair: the test holds the master, the machine opens the slave
// through KOVLINE. Waits are bounded polls that fail loudly.
#include "platform/posix_machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace {

// In a forked child: a session of its own, with the terminal `name` as its controlling terminal.
// The descriptor, or -1.
int become_controlling_terminal(const char* name) {
    setsid();
    const int fd = open(name, O_RDWR);
    if (fd >= 0 && ioctl(fd, TIOCSCTTY, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

constexpr int WAIT_MS = 5000;
constexpr int MAX_IDLES = 8;  // each idle() sleeps at most until the next second

struct Handler {
    Machine* m = nullptr;
    std::string bytes;

    static void isr(void* context) {
        auto* h = static_cast<Handler*>(context);
        h->m->interrupts_enable();
        if ((h->m->port_in(0x32) & 0x38) != 0) h->m->port_out(0x32, 0x37);
        h->bytes.push_back(static_cast<char>(h->m->port_in(0x30)));
        h->m->port_out(0x00, 0x20);
    }
};

// As rs_open does it: the status read tells the machine which USART is in use.
void open_port(Machine& m, Handler& h, uint16_t status_port = 0x32) {
    h.m = &m;
    m.interrupts_disable();
    (void)m.port_in(status_port);
    m.set_vector(0x0C, InterruptVector{&Handler::isr, &h});
    m.port_out(0x02, static_cast<uint8_t>(m.port_in(0x02) & 0xEF));
    m.port_out(0x37, 0x01);
    m.interrupts_enable();
}

void put(Machine& m, const std::string& bytes) {
    for (char c : bytes) m.port_out(0x30, static_cast<uint8_t>(c));
}

class PtyLine : public ::testing::Test {
protected:
    void SetUp() override {
        char name[256] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        slave_name_ = name;
        // The test's own view of the slave: a cooked terminal, as a terminal program leaves it.
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
        setenv("KOVLINE", slave_name_.c_str(), 1);
        unsetenv("KOVLINE1");
        unsetenv("KOVLINE2");
    }
    void TearDown() override {
        unsetenv("KOVLINE");
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }

    // Everything the master can read within the bound, up to `count` bytes.
    std::string read_master(size_t count) {
        std::string got;
        while (got.size() < count) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, WAIT_MS) != 1) break;
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    void write_master(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Waits (bounded) until the slave's input queue holds `count` bytes.
    void await_slave_queue(int count) {
        for (int i = 0; i < 100; ++i) {
            int queued = 0;
            ASSERT_EQ(ioctl(slave_, FIONREAD, &queued), 0);
            if (queued >= count) return;
            pollfd p{slave_, POLLIN, 0};
            (void)poll(&p, 1, WAIT_MS / 100);
        }
        int queued = 0;
        (void)ioctl(slave_, FIONREAD, &queued);
        FAIL() << "the slave never got " << count << " bytes, only " << queued;
    }

    static void idle_until(Machine& m, const Handler& h, size_t count) {
        for (int i = 0; i < MAX_IDLES && h.bytes.size() < count; ++i) m.idle();
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
    termios before_{};
};

TEST_F(PtyLine, BytesGoBothWaysThroughThePorts) {
    PosixMachine m;
    Handler h;
    open_port(m, h);
    EXPECT_FALSE(m.line_closed());
    write_master("world\r\n");  // waiting input lets the idle() below return at once
    put(m, "hello\r\n");
    idle_until(m, h, 7);
    EXPECT_EQ(read_master(7), "hello\r\n");
    EXPECT_EQ(h.bytes, "world\r\n");
}

TEST_F(PtyLine, EveryByteValuePassesUnchanged) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    PosixMachine m;
    Handler h;
    open_port(m, h);
    write_master(all);
    put(m, all);
    idle_until(m, h, 256);
    EXPECT_EQ(read_master(256), all) << "no output processing";
    EXPECT_EQ(h.bytes, all) << "no CR/LF mapping, XON/XOFF, signals or IEXTEN on input";
    EXPECT_FALSE(m.line_closed());
}

TEST_F(PtyLine, TermiosIsRawWhileOpenAndRestoredAfter) {
    {
        PosixMachine m;
        Handler h;
        open_port(m, h);
        termios t{};
        ASSERT_EQ(tcgetattr(slave_, &t), 0);
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&before_)) << "speed left as found";
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB),
                  before_.c_cflag & (CSIZE | PARENB | CSTOPB));
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
    EXPECT_EQ(after.c_oflag, before_.c_oflag);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_cflag, before_.c_cflag);
    EXPECT_EQ(after.c_cc[VMIN], before_.c_cc[VMIN]);
}

TEST_F(PtyLine, OneBurstIsOneWriteAtTheWait) {
    PosixMachine m;
    Handler h;
    open_port(m, h);
    const std::string burst(3000, 'x');
    put(m, burst);
    pollfd p{master_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing goes out before the foreground waits";
    write_master("q");  // so that the wait ends at once
    m.idle();
    ASSERT_EQ(poll(&p, 1, WAIT_MS), 1);
    char buf[8192];
    const ssize_t n = read(master_, buf, sizeof buf);
    EXPECT_EQ(n, 3000) << "the burst arrives as one piece";
}

TEST_F(PtyLine, RtsOffReadsNothingMore) {
    PosixMachine m;
    Handler h;
    open_port(m, h);
    m.port_out(0x32, 0x07);
    write_master("abc");
    await_slave_queue(3);
    m.idle();
    (void)m.dos_time();
    EXPECT_EQ(h.bytes, "");
    int queued = 0;
    ASSERT_EQ(ioctl(slave_, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 3) << "the bytes stay in the line";
    m.port_out(0x32, 0x27);
    idle_until(m, h, 3);
    EXPECT_EQ(h.bytes, "abc");
}

// The line is read once and not again until the next wait: the bytes held by the mask must
// still come at the first point after it opens.
TEST_F(PtyLine, BytesHeldByTheMaskComeWhenItOpens) {
    PosixMachine m;
    Handler h;
    open_port(m, h);
    const uint8_t imr = m.port_in(0x02);
    m.port_out(0x02, static_cast<uint8_t>(imr | 0x10));
    write_master("abc");
    await_slave_queue(3);
    m.idle();
    (void)m.dos_time();
    EXPECT_EQ(h.bytes, "");
    EXPECT_NE(m.port_in(0x32) & 0x02, 0) << "RxRDY: the bytes wait in the USART";
    m.port_out(0x02, imr);
    (void)m.dos_time();
    EXPECT_EQ(h.bytes, "abc");
}

TEST_F(PtyLine, HangUpClosesTheLine) {
    PosixMachine m;
    Handler h;
    open_port(m, h);
    write_master("z");
    idle_until(m, h, 1);
    close(master_);
    master_ = -1;
    for (int i = 0; i < MAX_IDLES && !m.line_closed(); ++i) m.idle();
    EXPECT_TRUE(m.line_closed());
    EXPECT_EQ(h.bytes, "z") << "the byte before the hang-up still came";
    put(m, "lost");  // a closed line swallows output and does not block
    m.idle();
}

TEST_F(PtyLine, CtsIsAlwaysAssertedWithoutModemLines) {
    PosixMachine m;
    Handler h;
    open_port(m, h);
    put(m, "x");
    EXPECT_EQ(m.port_in(0x33) & 0x40, 0);
}

TEST_F(PtyLine, AFastHostFillsTheKernelBufferNotTheRing) {
    PosixMachine m;
    Handler h;
    open_port(m, h);
    const std::string burst(3000, 'b');
    write_master(burst);
    m.idle();  // finds the line readable: one read
    ASSERT_GT(h.bytes.size(), 0u);
    for (int i = 0; i < 100; ++i) (void)m.dos_time();  // interrupt points, but no wait
    EXPECT_LE(h.bytes.size(), 512u) << "more is read only when the foreground waits again";
    idle_until(m, h, 3000);
    EXPECT_EQ(h.bytes, burst);
}

// The first signal is only noted for the agent, the line staying as it is; a second one puts the
// line back and takes the signal's default action at once.
TEST_F(PtyLine, ASignalIsNotedAndASecondOnePutsTheLineBack) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            PosixMachine m;
            Handler h;
            open_port(m, h);
            termios t{};
            if (tcgetattr(slave_, &t) != 0 || (t.c_lflag & ICANON) != 0) _exit(10);
            raise(sig);
            if (m.caught_signal() != sig) _exit(11);
            if (tcgetattr(slave_, &t) != 0 || (t.c_lflag & ICANON) != 0) _exit(12);
            raise(sig);
            _exit(13);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig) << "the default action follows the restore";
        termios after{};
        ASSERT_EQ(tcgetattr(slave_, &after), 0);
        EXPECT_EQ(after.c_lflag, before_.c_lflag);
        EXPECT_EQ(after.c_iflag, before_.c_iflag);
        EXPECT_EQ(after.c_oflag, before_.c_oflag);
    }
}

// kov typed at a shell prompt: the line is its controlling terminal, raw, so Ctrl-C is a byte.
// Until the host begins the protocol (an ENQ, a DLE, SUB 'I') it still ends the run as SIGINT,
// whatever text came before it (a person typing); after that, it is the host's.
TEST_F(PtyLine, CtrlCOnTheTerminalLineIsSigintUntilTheProtocolBegins) {
    struct Row {
        const char* name;
        std::string typed;
        int caught;
        std::string received;
    };
    const Row rows[] = {
        {"Ctrl-C first", "\x03", SIGINT, ""},
        {"after text", "q\r\x03", SIGINT, "q\r"},
        {"amid text",
         "ab\x03"
         "cd",
         SIGINT, "abcd"},
        {"SUB and text",
         "\x1a"
         "x\x03",
         SIGINT,
         "\x1a"
         "x"},
        {"after SUB and an ENQ, which are text", "\x1a\x05\x03", SIGINT, "\x1a\x05"},
        {"after the host's ENQ", "a\x05\x03", 0, "a\x05\x03"},
        {"after a DLE", "\x10\x03", 0, "\x10\x03"},
        {"after SUB I", "\x1aI\x03", 0, "\x1aI\x03"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int tty = become_controlling_terminal(slave_name_.c_str());
            if (tty < 0) _exit(10);
            int code = 0;
            {
                PosixMachine m;
                Handler h;
                open_port(m, h);
                if (write(ready[1], "r", 1) != 1) _exit(11);
                for (int i = 0; i < MAX_IDLES && h.bytes.size() < r.received.size(); ++i) {
                    m.idle();
                }
                for (int i = 0; i < MAX_IDLES && r.caught != 0 && m.caught_signal() == 0; ++i) {
                    m.idle();
                }
                if (m.caught_signal() != r.caught) code = 12;
                if (h.bytes != r.received) code = 13;
            }
            // The machine has put the terminal back for the next row.
            termios t{};
            if (code == 0 && (tcgetattr(tty, &t) != 0 || (t.c_lflag & ISIG) == 0)) code = 14;
            _exit(code);
        }
        close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, WAIT_MS), 1) << "the child never opened its line";
        close(ready[0]);
        write_master(r.typed);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A child with the pty as standard input and output (KOVLINE unset) and a pipe as standard
// error, or the pty as standard error too: the console never writes into the line.
TEST_F(PtyLine, TheConsoleKeepsOffTheLine) {
    for (const bool stderr_is_line : {false, true}) {
        int err_pipe[2];
        ASSERT_EQ(pipe(err_pipe), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setsid();  // no controlling terminal: /dev/tty is not there
            unsetenv("KOVLINE");
            dup2(slave_, 0);
            dup2(slave_, 1);
            dup2(stderr_is_line ? slave_ : err_pipe[1], 2);
            {
                PosixMachine m;
                // Before the port opens too: option complaints and help come first.
                m.console_write("C0", 2);
                m.error_write("E0", 2);
                Handler h;
                open_port(m, h);
                m.console_write("CONSOLE", 7);
                m.error_write("ERROR", 5);
                put(m, "LINE");
            }
            _exit(0);
        }
        close(err_pipe[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        char buf[256] = {};
        const ssize_t n = read(err_pipe[0], buf, sizeof buf - 1);
        close(err_pipe[0]);
        EXPECT_EQ(read_master(4), "LINE") << "only line bytes on the line";
        if (stderr_is_line) {
            EXPECT_LE(n, 0);
        } else {
            EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "C0E0CONSOLEERROR");
        }
    }
}

// The controlling terminal is another pty: keys come from it, Enter as CR, the erase key as
// BS, and its settings come back at the end.
TEST_F(PtyLine, KeysComeFromTheControllingTerminal) {
    int kb_master = -1, kb_slave = -1;
    char kb_name[256] = {};
    ASSERT_EQ(openpty(&kb_master, &kb_slave, kb_name, nullptr, nullptr), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int tty = become_controlling_terminal(kb_name);
        if (tty < 0) _exit(10);
        termios before{};
        tcgetattr(tty, &before);
        std::string keys;
        {
            PosixMachine m;
            Handler h;
            open_port(m, h);
            if (!m.has_keyboard()) _exit(11);
            // Keys typed before the keyboard mode would be cooked (CR to LF on input).
            if (write(ready[1], "r", 1) != 1) _exit(12);
            for (int i = 0; i < MAX_IDLES && keys.size() < 3; ++i) {
                const int16_t k = m.dos_key();
                if (k == -1) {
                    m.idle();
                } else {
                    keys.push_back(static_cast<char>(k));
                }
            }
        }
        termios after{};
        tcgetattr(tty, &after);
        if (keys != "y\r\b") _exit(13);
        if (after.c_lflag != before.c_lflag || after.c_iflag != before.c_iflag) _exit(14);
        _exit(0);
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, WAIT_MS), 1) << "the child never got its machine";
    close(ready[0]);
    ASSERT_EQ(write(kb_master, "y\r\x7f", 3), 3);  // the terminal's erase key is DOS's BS
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(kb_master);
    close(kb_slave);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PtyLine, PendingOutputGoesOutAtTheEnd) {
    {
        PosixMachine m;
        Handler h;
        open_port(m, h);
        put(m, "last ack");
    }
    EXPECT_EQ(read_master(8), "last ack") << "drained, not discarded";
}

// Standard input and output as the line (KOVLINE unset or "-"), here two pipes: bytes both
// ways, and the end of standard input closes the line.
TEST(PosixMachine, StandardInputAndOutputAsTheLine) {
    for (const char* value : {static_cast<const char*>(nullptr), "-"}) {
        int to_child[2], from_child[2];
        ASSERT_EQ(pipe(to_child), 0);
        ASSERT_EQ(pipe(from_child), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (value == nullptr) {
                unsetenv("KOVLINE");
            } else {
                setenv("KOVLINE", value, 1);
            }
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            int code = 0;
            {
                PosixMachine m;
                Handler h;
                open_port(m, h);
                for (int i = 0; i < MAX_IDLES && !m.line_closed(); ++i) m.idle();
                if (!m.line_closed()) code = 1;
                put(m, "got:" + h.bytes);
            }
            _exit(code);
        }
        close(to_child[0]);
        close(from_child[1]);
        ASSERT_EQ(write(to_child[1], "ping\x00\x11", 6), 6);
        close(to_child[1]);
        std::string got;
        char buf[64];
        for (;;) {
            pollfd p{from_child[0], POLLIN, 0};
            if (poll(&p, 1, WAIT_MS) != 1) break;
            const ssize_t n = read(from_child[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        close(from_child[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the end of input closes it";
        EXPECT_EQ(got, std::string("got:ping\x00\x11", 10));
    }
}

// A line that cannot be opened, or is a file that would take the protocol's bytes into data, is
// refused before a byte is written, and the console says which path and why.
TEST(PosixMachine, ALineThatIsNoLineIsRefusedAndSaysWhy) {
    test_support::TempDir dir;
    ASSERT_TRUE(dir.made());
    const std::string file = dir.file("x.dat");
    const std::string fifo = dir.file("line.fifo");
    const std::string data = "data\n";
    dir.write("x.dat", data);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        const char* name;
        std::string path;
        bool refused;
        const char* reason;
    };
    const Row rows[] = {
        {"missing", "/nonexistent/kov-line", true, "No such file or directory"},
        {"regular file", file, true, "回線（デバイス・ソケット・FIFO）ではありません"},
        {"directory", dir.path(), true, "回線（デバイス・ソケット・FIFO）ではありません"},
        {"FIFO", fifo, false, ""},
        {"character device", "/dev/null", false, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        setenv("KOVLINE", r.path.c_str(), 1);
        int err_pipe[2];
        ASSERT_EQ(pipe(err_pipe), 0);
        const int saved_err = dup(2);
        dup2(err_pipe[1], 2);
        bool refused = false;
        {
            PosixMachine m;
            Handler h;
            open_port(m, h);
            refused = m.line_refused();
            put(m, "\x10++0");
            m.idle_line();
        }
        dup2(saved_err, 2);
        close(saved_err);
        close(err_pipe[1]);
        char buf[512] = {};
        const ssize_t n = read(err_pipe[0], buf, sizeof buf - 1);
        close(err_pipe[0]);
        unsetenv("KOVLINE");
        EXPECT_EQ(refused, r.refused);
        if (r.refused) {
            ASSERT_GT(n, 0);
            const std::string said(buf);
            EXPECT_NE(said.find("回線 " + r.path + "（KOVLINE）を開けません: "), std::string::npos)
                << said;
            EXPECT_NE(said.find(r.reason), std::string::npos) << said;
        }
    }
    EXPECT_EQ(dir.read("x.dat"), data) << "the file is unchanged";
}

// In a child that has the pty as its controlling terminal: the line is the same device as
// /dev/tty, so there is no keyboard, and its bytes never become keys.
TEST_F(PtyLine, TheLineIsNeverTheKeyboard) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = become_controlling_terminal(slave_name_.c_str());
        if (fd < 0) _exit(10);
        int code = 0;
        {
            PosixMachine m;
            if (!m.has_keyboard()) code |= 1;  // a terminal exists before the line opens
            Handler h;
            open_port(m, h);
            if (m.has_keyboard()) code |= 2;
            if (m.dos_key() != -1) code |= 4;
        }
        _exit(code == 0 ? 0 : 20 + code);
    }
    write_master("k");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A second pty named by KOVLINE1 with bytes waiting while port 0 is in use: nobody chose it, so
// it is never opened, its bytes stay in it and never raise the interrupt (no phantom bytes).
TEST_F(PtyLine, AnUnchosenLineIsNeverOpened) {
    int ext_master = -1, ext_slave = -1;
    char ext_name[256] = {};
    ASSERT_EQ(openpty(&ext_master, &ext_slave, ext_name, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(ext_slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(ext_slave, TCSANOW, &raw), 0);
    setenv("KOVLINE1", ext_name, 1);
    ASSERT_EQ(write(ext_master, "zz", 2), 2);
    {
        PosixMachine m;
        Handler h;
        open_port(m, h);
        write_master("a");
        idle_until(m, h, 1);
        for (int i = 0; i < 20; ++i) (void)m.dos_time();  // interrupt points
        EXPECT_EQ(h.bytes, "a");
    }
    int queued = 0;
    EXPECT_EQ(ioctl(ext_slave, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 2) << "the unchosen line was read";
    unsetenv("KOVLINE1");
    close(ext_master);
    close(ext_slave);
}

// Standard input and output as port 0 while KOVLINE1 is named and has bytes: the console is
// never the line, and the line's bytes come through once each.
TEST_F(PtyLine, StandardLineBesideANamedExtensionLine) {
    int ext_master = -1, ext_slave = -1;
    char ext_name[256] = {};
    ASSERT_EQ(openpty(&ext_master, &ext_slave, ext_name, nullptr, nullptr), 0);
    ASSERT_EQ(write(ext_master, "zz\n", 3), 3);
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave_, &raw), 0);
    cfmakeraw(&raw);  // no echo of the host's byte before the machine makes the line raw
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &raw), 0);
    write_master("p");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid();
        unsetenv("KOVLINE");
        setenv("KOVLINE1", ext_name, 1);
        dup2(slave_, 0);
        dup2(slave_, 1);
        dup2(err_pipe[1], 2);
        int code = 0;
        {
            PosixMachine m;
            m.console_write("A", 1);
            Handler h;
            open_port(m, h);
            idle_until(m, h, 1);
            for (int i = 0; i < 20; ++i) (void)m.dos_time();
            m.console_write("B", 1);
            put(m, "LINE");
            if (h.bytes != "p") code = 1;
        }
        _exit(code);
    }
    close(err_pipe[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    char buf[256] = {};
    const ssize_t n = read(err_pipe[0], buf, sizeof buf - 1);
    close(err_pipe[0]);
    close(ext_master);
    close(ext_slave);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "phantom or lost bytes";
    EXPECT_EQ(read_master(4), "LINE");
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "AB");
}

// The controlling terminal is a pty; a process in a background group of its session must run
// on without keys, never stopped by SIGTTOU or SIGTTIN, and leave the terminal's modes alone.
TEST(PosixKeyboard, ABackgroundProcessIsNeverStopped) {
    int kb_master = -1, kb_slave = -1;
    char kb_name[256] = {};
    ASSERT_EQ(openpty(&kb_master, &kb_slave, kb_name, nullptr, nullptr), 0);
    ASSERT_EQ(write(kb_master, "k\n", 2), 2);  // a key waiting, even for a cooked read
    unsetenv("KOVLINE");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int tty = become_controlling_terminal(kb_name);
        if (tty < 0) _exit(10);
        termios before{};
        tcgetattr(tty, &before);
        const pid_t job = fork();
        if (job < 0) _exit(11);
        if (job == 0) {
            setpgid(0, 0);  // a background job: the session leader's group keeps the terminal
            signal(SIGTTOU, SIG_DFL);
            signal(SIGTTIN, SIG_DFL);
            int code = 0;
            {
                PosixMachine m;
                m.console_write("", 0);
                if (m.has_keyboard()) code |= 1;
                if (m.dos_key() != -1) code |= 2;
                m.idle();
                if (m.has_keyboard()) code |= 4;
            }
            _exit(code);
        }
        int st = 0;
        if (waitpid(job, &st, WUNTRACED) != job) _exit(12);
        if (WIFSTOPPED(st)) {
            kill(job, SIGKILL);
            (void)waitpid(job, &st, 0);
            _exit(13);
        }
        termios after{};
        tcgetattr(tty, &after);
        if (after.c_lflag != before.c_lflag || after.c_iflag != before.c_iflag) _exit(14);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 15);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(kb_master);
    close(kb_slave);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "13: stopped; 1-7: keys in the background";
}

// A key waiting ends idle() at once, but not idle_line(): a wait that reads no keys must sleep.
TEST(PosixKeyboard, AWaitingKeyDoesNotEndALineWait) {
    int kb_master = -1, kb_slave = -1;
    char kb_name[256] = {};
    ASSERT_EQ(openpty(&kb_master, &kb_slave, kb_name, nullptr, nullptr), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    unsetenv("KOVLINE");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int tty = become_controlling_terminal(kb_name);
        if (tty < 0) _exit(10);
        int code = 0;
        {
            PosixMachine m;
            if (!m.has_keyboard()) _exit(11);  // sets the keyboard mode
            if (write(ready[1], "r", 1) != 1) _exit(12);
            pollfd p{tty, POLLIN, 0};
            if (poll(&p, 1, WAIT_MS) != 1) _exit(13);
            const uint8_t s0 = m.dos_time().seconds;
            m.idle_line();
            if (m.dos_time().seconds == s0) code |= 1;
            if (m.dos_key() != 'k') code |= 2;  // still there for the next key read
        }
        _exit(code);
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, WAIT_MS), 1) << "the child never got its keyboard";
    close(ready[0]);
    ASSERT_EQ(write(kb_master, "k", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(kb_master);
    close(kb_slave);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the wait ended before the second changed";
}

// Standard output as the line is written through a descriptor of its own: the one shared with
// the parent keeps its flags (no O_NONBLOCK left behind), and the bytes still arrive.
TEST_F(PtyLine, StandardOutputKeepsItsFlags) {
    int in_pipe[2];
    ASSERT_EQ(pipe(in_pipe), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid();
        unsetenv("KOVLINE");
        dup2(in_pipe[0], 0);
        dup2(slave_, 1);
        const int flags_before = fcntl(1, F_GETFL);
        int code = 0;
        {
            PosixMachine m;
            Handler h;
            open_port(m, h);
            put(m, "OUT");
            m.idle();
            if (fcntl(1, F_GETFL) != flags_before) code = 1;
        }
        if (fcntl(1, F_GETFL) != flags_before) code = 2;
        _exit(code);
    }
    close(in_pipe[0]);
    EXPECT_EQ(read_master(3), "OUT");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(in_pipe[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Standard streams all on our controlling terminal, no KOVLINE: help typed at that terminal
// still shows there before the port opens; once the terminal is the line, nothing else does.
TEST_F(PtyLine, HelpAtTheTerminalThatBecomesTheLine) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = become_controlling_terminal(slave_name_.c_str());
        if (fd < 0) _exit(10);
        unsetenv("KOVLINE");
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        {
            PosixMachine m;
            m.error_write("H", 1);
            Handler h;
            open_port(m, h);
            m.error_write("X", 1);
            m.console_write("Y", 1);
            put(m, "LINE");
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_master(5), "HLINE");
}

}  // namespace
