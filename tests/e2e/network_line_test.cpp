// kov over network lines: downloads and uploads over tcp: and telnet: against bphost --listen
// (also as a telnet host that will not agree BINARY, so both ways go by the NVT's CR NUL),
// and over a telnet server that nobody here wrote (inetutils' telnetd, with socat as its inetd
// and bphost on the pseudo-terminal it gives, or kov there and bphost connecting); a file of
// every byte value, 0xFF runs included, arrives whole. A port that nobody listens on ends kov as a
// line that cannot be opened does. Every server takes a free port (port 0) and tells it; every wait
// is bounded and fails loudly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/bphost_harness.h"
#include "e2e/pty_session.h"
#include "support/closed_port.h"

namespace {

using e2e::contains;

constexpr int LIMIT_S = 60;
const char* const TELNETD = "/usr/sbin/telnetd";

// A process of the test's, in a group of its own: killed with its children if the test leaves
// it running.
class Child {
public:
    Child() = default;
    ~Child() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (err_ >= 0) close(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts args in dir, standard output to the file out, standard error to the same file or,
    // with err_pipe, to a pipe the test reads.
    bool start(const std::vector<std::string>& args, const std::string& dir,
               const std::vector<std::string>& env, const std::string& out, bool err_pipe) {
        int fds[2] = {-1, -1};
        if (err_pipe && pipe2(fds, O_CLOEXEC) != 0) return false;
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            setsid();  // no controlling terminal: kov reads no keys and asks nobody
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            if (o < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(120);
            dup2(in, 0);
            dup2(o, 1);
            dup2(err_pipe ? fds[1] : o, 2);
            for (const char* v : {"KOV", "KOVLINE", "KOVLINE1", "KOVLINE2", "KOVCHARSET"})
                unsetenv(v);
            setenv("LC_ALL", "C", 1);
            for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
            execvp(argv[0], argv.data());
            _exit(122);
        }
        if (err_pipe) {
            close(fds[1]);
            err_ = fds[0];
        }
        return true;
    }

    // The port a server tells on its standard error ("listening on ... ADDRESS:PORT"), or 0
    // when it tells none within the bound.
    int port() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const size_t at = said_.find("listening on ");
            const size_t end = at == std::string::npos ? at : said_.find('\n', at);
            if (end != std::string::npos) {
                const size_t colon = said_.rfind(':', end);
                return std::atoi(said_.c_str() + colon + 1);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
                ADD_FAILURE() << "the server told no port: " << said_;
                return 0;
            }
        }
    }

    // The exit code once it has ended (bounded), or -1; what it said on the pipe meanwhile.
    int wait(int limit_s) {
        int status = 0;
        if (!e2e::wait_bounded(pid_, limit_s, status)) {
            ADD_FAILURE() << "a process did not end within " << limit_s << " s and is killed";
            return -1;
        }
        pid_ = -1;
        while (err_ >= 0 && read_some(1000)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    [[nodiscard]] const std::string& said() const { return said_; }

    // Reads the pipe until it has said `text`, for at most limit_s; false when it never did.
    bool wait_said(const std::string& text, int limit_s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        while (said_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    // Gone at once, with its children, as a host whose line is cut.
    void kill_now() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    // Reads the pipe once, within the bound; false at its end or when nothing came.
    bool read_some(int limit_ms) {
        pollfd p{err_, POLLIN, 0};
        if (err_ < 0 || poll(&p, 1, limit_ms) != 1) return false;
        char buf[4096];
        const ssize_t n = read(err_, buf, sizeof buf);
        if (n <= 0) return false;
        said_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int err_ = -1;
    std::string said_;
};

// Every byte value, a long run of 0xFF (which telnet doubles) and CRs, before LF and NUL too
// (which an NVT quotes).
std::string transfer_data() {
    std::string data = e2e::every_byte(4096);
    data += std::string(3000, '\xff');
    data += std::string("\r\n\r\r\xff\r\0\r\0\0\r", 12);
    data += e2e::random_bytes(60000, 15);
    return data;
}

// The host's actions: a download sends DATA.BIN as NET.BIN, an upload asks for NET.BIN and
// compares it with DATA.BIN. The agent works in agent/.
std::vector<std::string> host_actions(bool upload, const e2e::TempDir& dir) {
    if (upload) return {"--save", dir.file("got"), "--upload", "NET.BIN:" + dir.file("DATA.BIN")};
    return {"--download", dir.file("DATA.BIN") + ":NET.BIN"};
}

void prepare(const e2e::TempDir& dir, bool upload, const std::string& data) {
    dir.write("DATA.BIN", data);
    ASSERT_EQ(mkdir(dir.file("agent").c_str(), 0755), 0);
    if (upload) dir.write("agent/NET.BIN", data);
}

// Runs kov on the line name in agent/; its exit code, its console in console.
int run_kov(const e2e::TempDir& dir, const std::string& line, std::string& console,
            const std::vector<std::string>& options = {"-v"}, const char* variable = "KOVLINE",
            std::vector<std::string> env = {}) {
    std::vector<std::string> args = {KOV_BINARY};
    args.insert(args.end(), options.begin(), options.end());
    env.push_back(std::string(variable) + "=" + line);
    Child kov;
    if (!kov.start(args, dir.file("agent"), env, dir.file("console.txt"), false)) {
        ADD_FAILURE() << "cannot start kov";
        return -1;
    }
    const int code = kov.wait(LIMIT_S);
    console = dir.read("console.txt");
    return code;
}

void expect_arrived(const e2e::TempDir& dir, bool upload, const std::string& data,
                    const std::string& host_report) {
    if (upload) {
        EXPECT_TRUE(contains(host_report, "upload NET.BIN: same as")) << host_report;
        EXPECT_TRUE(dir.read("got") == data) << "the upload differs";
    } else {
        EXPECT_TRUE(dir.read("agent/NET.BIN") == data) << "the download differs";
    }
}

struct NetCase {
    const char* kind;
    bool upload;
    bool refuse_binary = false;  // the host keeps to the NVT
};

void PrintTo(const NetCase& c, std::ostream* os) {
    *os << c.kind << (c.refuse_binary ? ", NVT" : "") << (c.upload ? ", upload" : ", download");
}

std::string net_case_name(const testing::TestParamInfo<NetCase>& info) {
    return std::string(info.param.kind) + (info.param.refuse_binary ? "_nvt" : "") +
           (info.param.upload ? "_upload" : "_download");
}

class AgainstBphostListening : public testing::TestWithParam<NetCase> {};

TEST_P(AgainstBphostListening, EveryByteArrivesWhole) {
    const NetCase c = GetParam();
    e2e::TempDir dir;
    const std::string data = transfer_data();
    prepare(dir, c.upload, data);
    std::vector<std::string> host = {BPHOST_BINARY, "--listen", std::string(c.kind) + ":0",
                                     "--max-s", std::to_string(LIMIT_S)};
    const auto actions = host_actions(c.upload, dir);
    host.insert(host.end(), actions.begin(), actions.end());
    if (c.refuse_binary) host.emplace_back("--refuse-binary");
    Child bphost;
    ASSERT_TRUE(bphost.start(host, dir.path(), {}, dir.file("host.out"), true));
    const int port = bphost.port();
    ASSERT_NE(port, 0);
    std::string console;
    const int code =
        run_kov(dir, std::string(c.kind) + ":127.0.0.1:" + std::to_string(port), console);
    const int host_code = bphost.wait(LIMIT_S);
    EXPECT_EQ(code, 0) << console << bphost.said();
    EXPECT_EQ(host_code, 0) << bphost.said();
    expect_arrived(dir, c.upload, data, bphost.said());
    // kov says so when the host will not agree BINARY, and only then.
    EXPECT_EQ(contains(console, "（BINARY）に同意しません"), c.refuse_binary) << console;
}

INSTANTIATE_TEST_SUITE_P(E2e, AgainstBphostListening,
                         testing::Values(NetCase{"tcp", false}, NetCase{"tcp", true},
                                         NetCase{"telnet", false}, NetCase{"telnet", true},
                                         NetCase{"telnet", false, true},
                                         NetCase{"telnet", true, true}),
                         net_case_name);

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end - start);
        if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Which side telnetd serves: bphost (kov connects with telnet:) or kov (bphost connects with
// --line telnet:), and which way the file goes.
struct TelnetdCase {
    bool kov_connects;
    bool upload;
};

void PrintTo(const TelnetdCase& c, std::ostream* os) {
    *os << (c.kov_connects ? "kov connects" : "bphost connects")
        << (c.upload ? ", upload" : ", download");
}

class OverTelnetd : public testing::TestWithParam<TelnetdCase> {};

// telnetd runs the login program on the pty it makes: here a script that puts bphost or kov on
// that pty (its standard input and output) with its report in a file, off the line. When its
// login program ends, telnetd may drop the last bytes it has not passed on yet (the host's final
// acknowledgement, or kov's acknowledgement of TC): after bphost or kov the script holds the pty
// until the other end has gone. The one that ends by itself is done, and waits (bounded) for the
// other end to close.
TEST_P(OverTelnetd, EveryByteArrivesWhole) {
    if (access(TELNETD, X_OK) != 0 || !on_path("socat"))
        GTEST_SKIP() << "needs " << TELNETD << " (Debian's inetutils-telnetd) and socat; "
                     << "scripts/setup installs both";
    const TelnetdCase c = GetParam();
    e2e::TempDir dir;
    const std::string data = transfer_data();
    prepare(dir, c.upload, data);
    std::vector<std::string> host = {BPHOST_BINARY, "--max-s", std::to_string(LIMIT_S)};
    const auto actions = host_actions(c.upload, dir);
    host.insert(host.end(), actions.begin(), actions.end());
    std::string script = "#!/bin/sh\n";
    if (c.kov_connects) {
        for (const auto& a : host) script += "'" + a + "' ";
        script += "--line /dev/stdin 2>'" + dir.file("host.txt") + "'\ncat >/dev/null\n";
    } else {
        // kov's exit code comes through a FIFO, as telnetd does not wait for its login program.
        script += "cd '" + dir.file("agent") + "' && '" + KOV_BINARY + "' -v 2>'" +
                  dir.file("console.txt") + "'\necho $? >'" + dir.file("kov.code") +
                  "'\ncat >/dev/null\n";  // held until bphost has gone, as above
    }
    dir.write("login.sh", script);
    ASSERT_EQ(chmod(dir.file("login.sh").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("kov.code").c_str(), 0600), 0);
    const int code_fifo = open(dir.file("kov.code").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(code_fifo, 0);
    Child socat;
    ASSERT_TRUE(
        socat.start({"socat", "-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr",
                     "EXEC:" + std::string(TELNETD) + " -h -E " + dir.file("login.sh") + ",nofork"},
                    dir.path(), {}, dir.file("socat.out"), true));
    const int port = socat.port();
    ASSERT_NE(port, 0);
    const std::string line = "telnet:127.0.0.1:" + std::to_string(port);
    if (c.kov_connects) {
        std::string console;
        const int code = run_kov(dir, line, console);
        (void)socat.wait(LIMIT_S);
        const std::string report = dir.read("host.txt");
        EXPECT_EQ(code, 0) << console << report << socat.said();
        expect_arrived(dir, c.upload, data, report);
    } else {
        host.insert(host.end(), {"--line", line});
        Child bphost;
        ASSERT_TRUE(bphost.start(host, dir.path(), {}, dir.file("host.out"), true));
        const int host_code = bphost.wait(LIMIT_S);
        (void)socat.wait(LIMIT_S);
        EXPECT_EQ(host_code, 0) << bphost.said() << dir.read("console.txt") << socat.said();
        pollfd p{code_fifo, POLLIN, 0};
        char kov_code[16] = {};
        ASSERT_EQ(poll(&p, 1, LIMIT_S * 1000), 1) << "kov never ended under telnetd";
        ASSERT_GT(read(code_fifo, kov_code, sizeof kov_code - 1), 0);
        EXPECT_STREQ(kov_code, "0\n") << dir.read("console.txt");
        expect_arrived(dir, c.upload, data, bphost.said());
    }
    close(code_fifo);
    // telnetd follows its pty's modes: while the pty is still cooked it ends BINARY towards the
    // client (and may not take it up again), so its bytes may come with CR NUL, to be undone.
}

INSTANTIATE_TEST_SUITE_P(E2e, OverTelnetd,
                         testing::Values(TelnetdCase{true, false}, TelnetdCase{true, true},
                                         TelnetdCase{false, false}, TelnetdCase{false, true}),
                         [](const testing::TestParamInfo<TelnetdCase>& info) {
                             return std::string(info.param.kov_connects ? "kov_connects_"
                                                                        : "bphost_connects_") +
                                    (info.param.upload ? "upload" : "download");
                         });

// A port that nobody listens on ends kov as a device that cannot be opened does, on every
// port's variable, and the console names the address and the cause.
TEST(NetworkLine, ARefusedConnectionEndsAsALineThatCannotBeOpened) {
    e2e::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("agent").c_str(), 0755), 0);
    std::string console;
    const int missing_device = run_kov(dir, dir.file("no-such-device"), console);
    ASSERT_NE(missing_device, 0) << console;
    test_support::ClosedPort closed;
    ASSERT_NE(closed.port, 0);
    const std::string where = "127.0.0.1:" + std::to_string(closed.port);
    struct Case {
        const char* kind;
        const char* variable;
        std::vector<std::string> options;
    };
    const Case cases[] = {{"tcp", "KOVLINE", {}},
                          {"telnet", "KOVLINE", {}},
                          {"telnet", "KOVLINE1", {"-p1"}},
                          {"tcp", "KOVLINE2", {"-p2"}}};

    for (const Case& c : cases) {
        const std::string line = std::string(c.kind) + ":" + where;
        // Port 0's line is named too: were it standard output, the console would keep off it.
        const int code = run_kov(dir, line, console, c.options, c.variable,
                                 {"KOVLINE=" + dir.file("port0-unused")});
        EXPECT_EQ(code, missing_device) << line << " on " << c.variable << ": " << console;
        EXPECT_TRUE(contains(console, "回線 " + line + "（" + c.variable + "）に接続できません: " +
                                          where + ": " + std::strerror(ECONNREFUSED)))
            << console;
    }
}

// A download of transfer_data() from bphost --listen telnet:0 with these options before it, kov
// connecting: kov's console, and what bphost said.
struct TelnetDownload {
    int code = -1;
    int host_code = -1;
    std::string console;
    std::string said;
};

TelnetDownload telnet_download(const e2e::TempDir& dir, const std::vector<std::string>& options) {
    TelnetDownload d;
    prepare(dir, false, transfer_data());
    std::vector<std::string> host = {BPHOST_BINARY, "--listen", "telnet:0", "--max-s",
                                     std::to_string(LIMIT_S)};
    host.insert(host.end(), options.begin(), options.end());
    const auto actions = host_actions(false, dir);
    host.insert(host.end(), actions.begin(), actions.end());
    Child bphost;
    if (!bphost.start(host, dir.path(), {}, dir.file("host.out"), true)) {
        ADD_FAILURE() << "cannot start bphost";
        return d;
    }
    const int port = bphost.port();
    if (port == 0) return d;
    d.code = run_kov(dir, "telnet:127.0.0.1:" + std::to_string(port), d.console);
    d.host_code = bphost.wait(LIMIT_S);
    d.said = bphost.said();
    return d;
}

// A telnet host whose subnegotiation never ends (IAC SB and no IAC SE) swallowed the rest of the
// stream: every packet after it, until the transfer died of time-outs. It is cut at its limit,
// the rest is read again, kov says once what the peer did, and the file arrives whole.
TEST(NetworkLine, AnEndlessSubnegotiationIsCutAndTheTransferGoesOn) {
    e2e::TempDir dir;
    const TelnetDownload d = telnet_download(
        dir, {"--endless-subnegotiation", "2000", "--endless-subnegotiation", "1000"});
    EXPECT_EQ(d.code, 0) << d.console << d.said;
    EXPECT_EQ(d.host_code, 0) << d.said;
    expect_arrived(dir, false, transfer_data(), d.said);
    const std::string told = "サブネゴシエーションが終わらない";
    const size_t first = d.console.find(told);
    EXPECT_NE(first, std::string::npos) << d.console;
    EXPECT_EQ(d.console.find(told, first + 1), std::string::npos) << "told once\n" << d.console;
}

// A telnet host that floods kov with requests to refuse and then stops reading for a while: kov's
// answers meet a full socket. They wait as the data does and go out whole when the host reads
// again (they were written with a loop that stopped at the first full socket, and lost or cut).
TEST(NetworkLine, AnswersToAHostThatStopsReadingComeWhole) {
    e2e::TempDir dir;
    const TelnetDownload d =
        telnet_download(dir, {"--telnet-requests", "1000000", "--stop-reading", "2"});
    EXPECT_EQ(d.code, 0) << d.console << d.said;
    EXPECT_EQ(d.host_code, 0) << d.said;
    EXPECT_TRUE(contains(d.said, "telnet: 1000000 requests to refuse, 1000000 refusals came whole"))
        << d.said;
    expect_arrived(dir, false, transfer_data(), d.said);
}

// kovterm on a telnet line to bphost --listen, as a user meets it: the host's ENQ starts kov on
// the relayed line, the file arrives whole, and kovterm's closing line names it, in either
// language (the name is found in kov's console by kov's own, translated, words).
TEST(NetworkLine, KovtermsClosingLineNamesTheFile) {
    struct Language {
        std::vector<std::string> env;
        std::string closing;
    };
    const Language languages[] = {
        {{"LC_ALL=C.UTF-8"}, "kovterm: kov 終了: NET.BIN: 完了 (終了コード 0)"},
        {{"LC_ALL=de_DE.UTF-8"}, "kovterm: kov ended: NET.BIN: finished (exit code 0)"},
    };
    for (const Language& language : languages) {
        SCOPED_TRACE(language.env[0]);
        e2e::TempDir dir;
        const std::string data = e2e::random_bytes(20000, 16);
        prepare(dir, false, data);
        Child host;
        std::vector<std::string> args = {BPHOST_BINARY, "--listen", "telnet:0", "--max-s",
                                         std::to_string(LIMIT_S)};
        const std::vector<std::string> actions = host_actions(false, dir);
        args.insert(args.end(), actions.begin(), actions.end());
        ASSERT_TRUE(host.start(args, dir.path(), {}, dir.file("host.txt"), true));
        const int port = host.port();
        ASSERT_GT(port, 0);
        std::vector<std::string> env = language.env;
        env.push_back("PATH=" + e2e::directory_of(KOV_BINARY));
        e2e::PtySession term({KOVTERM_BINARY, "telnet:127.0.0.1:" + std::to_string(port)}, env,
                             dir.file("agent"));
        ASSERT_TRUE(term.started());
        EXPECT_TRUE(term.wait_for(language.closing, LIMIT_S * 1000)) << term.screen();
        term.type("\x1dq");
        EXPECT_EQ(term.wait_exit(10), 0) << term.screen();
        EXPECT_EQ(host.wait(LIMIT_S), 0) << host.said();
        EXPECT_TRUE(dir.read("agent/NET.BIN") == data);
    }
}

// The line is cut in the middle of an upload (the host goes, its connection closes): kov says
// so and ends as a failed transfer, 255 in the README's table, as a download's cut line does.
TEST(NetworkLine, ALineCutDuringAnUploadEndsAsAFailedTransfer) {
    e2e::TempDir dir;
    const std::string data = e2e::random_bytes(300000, 17);
    prepare(dir, true, data);
    Child host;
    std::vector<std::string> args = {
        BPHOST_BINARY, "--listen", "tcp:0", "--pace", "20000", "--max-s", std::to_string(LIMIT_S)};
    const std::vector<std::string> actions = host_actions(true, dir);
    args.insert(args.end(), actions.begin(), actions.end());
    ASSERT_TRUE(host.start(args, dir.path(), {}, dir.file("host.txt"), true));
    const int port = host.port();
    ASSERT_GT(port, 0);
    Child kov;
    ASSERT_TRUE(kov.start({KOV_BINARY, "-v"}, dir.file("agent"),
                          {"KOVLINE=tcp:127.0.0.1:" + std::to_string(port)},
                          dir.file("console.txt"), false));
    // The host has the agent's TI: the data is on its way, paced, for seconds.
    ASSERT_TRUE(host.wait_said("TI type", LIMIT_S)) << host.said();
    host.kill_now();
    EXPECT_EQ(kov.wait(LIMIT_S), 255) << dir.read("console.txt");
    EXPECT_TRUE(contains(dir.read("console.txt"), "回線が切れました。\n"))
        << dir.read("console.txt");
}

}  // namespace
