// kovhost serve run as a user meets it: kov with option c under socat for a batch of three files
// (the caller types D before its B Plus takes the line), a session over a socket handed over,
// driven by the test, a caller who never sends a byte, one who hangs up in a transfer, and the
// command line's complaints.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/kovhost_harness.h"

namespace e2e {
namespace {

// The temporary stream closes at the end of the statement, so the bytes are written out before a
// program started afterwards opens the file.
void write_text(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// What came on fd until `text` is among it, for at most limit_ms; fails loudly past it.
std::string read_until(int fd, const std::string& text, int limit_ms, std::string& seen) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // The search covers everything gathered in seen, including what earlier calls read, so text
    // that has already come satisfies the wait without a read.
    while (seen.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        // left is tested first, so poll never gets a negative timeout. ADD_FAILURE does not stop
        // the test: the caller carries on with what came.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            ADD_FAILURE() << "no \"" << text << "\" within " << limit_ms << " ms; came:\n" << seen;
            return seen;
        }
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            ADD_FAILURE() << "the line closed before \"" << text << "\"; came:\n" << seen;
            return seen;
        }
        seen.append(buffer, static_cast<size_t>(n));
    }
    return seen;
}

// A short write counts as a failure. The assertion returns from this helper only, not from the
// test that called it.
void type(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Owns one kovhost process, the caller's end of its line and the directory it serves. A value of
// -1 in pid or caller means there is none. Call start at most once for each object, as a second
// call would overwrite both without releasing them.
struct Served {
    TempDir dir;
    std::string area;
    pid_t pid = -1;
    int caller = -1;
    std::string seen;

    Served() {
        area = dir.file("area");
        std::filesystem::create_directories(area + "/GAMES");
        write_text(area + "/BIG.BIN", random_bytes(200000, 7));
        write_text(area + "/small.txt", "small\r\n");
        write_text(area + "/日本語のファイル.txt", "にほんご");
        // Gives BIG.BIN its description. The listing is expected to count three files, so neither
        // this one nor the GAMES directory is among them.
        write_text(area + "/FILES.BBS", "BIG.BIN A big one\n");
    }
    ~Served() {
        if (caller >= 0) close(caller);
        stop(pid);
    }
    // kovhost serve on a socket handed over as descriptor 3, with the options given.
    void start(std::vector<std::string> options) {
        int pair[2];
        // Close-on-exec keeps the caller's end out of kovhost; if it inherited that end, closing
        // ours would not look like a hang-up.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        Spawn s;
        s.args = {KOVHOST_BINARY, "serve", "--socket", "3"};
        s.args.insert(s.args.end(), options.begin(), options.end());
        s.args.push_back(area);
        s.err_path = dir.file("kovhost.txt");
        s.extra_fd = pair[1];
        pid = spawn(s);
        // Leaves kovhost's side of the line with kovhost, so the caller reads end of file once it
        // exits.
        close(pair[1]);
        caller = pair[0];
    }
    int wait_exit(int limit_s) {
        int status = 0;
        if (!wait_bounded(pid, limit_s, status)) {
            ADD_FAILURE() << "kovhost still runs after " << limit_s << " s";
            return -1;
        }
        // The process has been reaped, so the destructor must not be left with its old pid. On a
        // timeout pid is kept, and the destructor stops the process.
        pid = -1;
        return exit_of(status);
    }
};

TEST(Serve, KovWithOptionCTakesABatchOfThreeUnderSocat) {
    Served s;
    const std::string dl = s.dir.file("dl");
    std::filesystem::create_directories(dl);
    // socat's addresses take commas and colons for their own: each side's command is a script.
    const std::string host = s.dir.file("host.sh");
    // Standard output is the line itself, so messages are sent to a file. exec puts kovhost in the
    // shell's place, leaving no shell between it and socat.
    write_text(host, "#!/bin/sh\nexec '" + std::string(KOVHOST_BINARY) + "' serve --idle-s 3 '" +
                         s.area + "' 2>'" + s.dir.file("kovhost.txt") + "'\n");
    const std::string caller = s.dir.file("caller.sh");
    // The shell's printf turns the \r into a carriage return, and the command goes out before kov
    // starts.
    write_text(caller, "#!/bin/sh\nprintf 'D 1 2 3\\r'\nexec env KOVWAIT=30 '" +
                           std::string(KOV_BINARY) + "' -c -d '" + dl + "' 2>'" +
                           s.dir.file("kov.txt") + "'\n");
    // socat's EXEC runs the scripts directly, so they need the execute bit.
    chmod(host.c_str(), 0755);
    chmod(caller.c_str(), 0755);
    Spawn relay;
    relay.args = {"socat", "EXEC:" + host, "EXEC:" + caller};
    relay.err_path = s.dir.file("socat.txt");
    const pid_t pid = spawn(relay);
    int status = 0;
    const bool ended = wait_bounded(pid, 90, status);
    // Comes before the assertion, which leaves the test at once and would leave socat running.
    if (!ended) stop(pid);
    ASSERT_TRUE(ended) << slurp(s.dir.file("kovhost.txt")) << slurp(s.dir.file("kov.txt"));
    EXPECT_EQ(slurp(dl + "/BIG.BIN"), slurp(s.area + "/BIG.BIN"));
    EXPECT_EQ(slurp(dl + "/SMALL.TXT"), "small\r\n");
    // The three characters take 6 bytes in code page 932, and with ~1 the base name is 8 bytes
    // long. The contents must arrive unchanged.
    EXPECT_EQ(slurp(dl + "/日本語~1.TXT"), "にほんご");
    const std::string log = slurp(s.dir.file("kovhost.txt"));
    // The host's log uses the names as they stand in the area, not the upper-case or shortened
    // ones the caller receives.
    for (const char* name : {"/BIG.BIN", "/small.txt", "/日本語のファイル.txt"}) {
        EXPECT_NE(log.find(std::string(name) + " を送りました"), std::string::npos) << log;
    }
}

TEST(Serve, ASessionOverASocketHandedOver) {
    Served s;
    s.start({"--columns", "40", "--charset", "cp932"});
    // Waits for the first prompt, so the command is typed to a session that is ready for it.
    read_until(s.caller, "Type H for help.\r\n/> ", 10000, s.seen);
    type(s.caller, "L\r");
    read_until(s.caller, "Files in /: 3", 10000, s.seen);
    read_until(s.caller, "\r\n/> ", 10000, s.seen);
    // The Japanese name as code page 932, its description line below at 40 columns.
    EXPECT_NE(s.seen.find("\x93\xfa\x96\x7b\x8c\xea~1.TXT"), std::string::npos);
    EXPECT_NE(s.seen.find("\r\n    A big one\r\n"), std::string::npos) << s.seen;
    type(s.caller, "D ../../etc/passwd\r");
    // The reply wraps at 40 columns: up to "nothing" it is 38 characters, and " sent." would make
    // it 44.
    read_until(s.caller, "No file ../../etc/passwd in /: nothing\r\nsent.", 10000, s.seen);
    // An overlong line must get an ordinary reply and leave the session usable, which the bye that
    // follows proves.
    type(s.caller, std::string(10000, 'x') + "\r");
    read_until(s.caller, "Unknown command", 10000, s.seen);
    type(s.caller, "bye\r");
    read_until(s.caller, "Goodbye.\r\n", 10000, s.seen);
    EXPECT_EQ(s.wait_exit(10), 0);
    char c;
    // kovhost has exited by now, so this read cannot block; 0 means end of file with no unread
    // output left.
    EXPECT_EQ(read(s.caller, &c, 1), 0);  // closed
    EXPECT_NE(slurp(s.dir.file("kovhost.txt")).find("発信者がセッションを終えました"),
              std::string::npos);
}

TEST(Serve, ACallerWhoNeverSendsAByteIsClosedAfterTheIdleTime) {
    Served s;
    // Two seconds of idle time sits well inside the 10 second limits below, so a host that ignored
    // the option would fail the test, not hang it.
    s.start({"--idle-s", "2"});
    read_until(s.caller, "Nothing typed for 2 seconds. Goodbye.", 10000, s.seen);
    EXPECT_EQ(s.wait_exit(10), 0);
}

TEST(Serve, ACallerWhoHangsUpInATransferEndsOnlyItsSession) {
    Served s;
    s.start({});
    read_until(s.caller, "/> ", 10000, s.seen);
    type(s.caller, "D 1\r");
    // Holds the hang-up back until the host has answered the D command with this byte.
    read_until(s.caller, "\x05", 10000, s.seen);
    close(s.caller);
    // Keeps the destructor from closing the same descriptor number twice. The exit code expected
    // next is 0: a lost caller is a normal end.
    s.caller = -1;
    EXPECT_EQ(s.wait_exit(10), 0);
    EXPECT_NE(slurp(s.dir.file("kovhost.txt")).find("発信者の回線が切れました"), std::string::npos);
}

TEST(Serve, TheCommandLineSaysWhatIsWrong) {
    TempDir dir;
    // In these rows code 1 goes with wrong or conflicting arguments and code 2 with a path that
    // does not exist. says is a fragment of the message, not the whole of it.
    struct Row {
        std::vector<std::string> args;
        int code;
        const char* says;
    } rows[] = {
        {{"serve"}, 1, "serve には公開するディレクトリを一つ指定してください"},
        {{"serve", "--columns", "50", "."}, 1, "--columns には 40 か 80"},
        {{"serve", "--charset", "latin1", "."}, 1, "--charset には"},
        {{"serve", "--lines", "1", "."}, 1, "--lines には"},
        {{"serve", "--line", "x", "--socket", "3", "."}, 1, "同時に使えません"},
        {{"serve", dir.file("none")}, 2, "を使えません"},
        {{"serve", "--uploads", dir.file("none"), "."}, 2, "アップロードのディレクトリ"},
        // Checked before a listener takes a caller.
        {{"serve", "--listen", "tcp:0", dir.file("none")}, 2, "を使えません"},
        {{"serve", "--line", dir.file("none"), "--banner", dir.file("none"), "."}, 2, "バナー"},
    };
    for (const Row& r : rows) {
        // Standard input and output are a caller's socket: the complaints go to standard error.
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        Spawn s;
        s.args = {KOVHOST_BINARY};
        s.args.insert(s.args.end(), r.args.begin(), r.args.end());
        s.err_path = dir.file("err.txt");
        // The "." in the rows therefore means the temporary directory, which exists, so each such
        // row fails for its own reason.
        s.cwd = dir.path();
        s.stdio_fd = pair[1];
        const pid_t pid = spawn(s);
        // Both ends go before the wait: kovhost has its own copy of its end, and no caller remains
        // to keep a session going.
        close(pair[0]);
        close(pair[1]);
        int status = 0;
        ASSERT_TRUE(wait_bounded(pid, 10, status));
        EXPECT_EQ(exit_of(status), r.code) << r.args.back();
        EXPECT_NE(slurp(dir.file("err.txt")).find(r.says), std::string::npos)
            << slurp(dir.file("err.txt"));
    }
}

}  // namespace
}  // namespace e2e
