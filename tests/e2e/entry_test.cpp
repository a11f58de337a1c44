// The real binary's exit codes and its help and complaints on standard error. Each run gets
// /dev/null as standard input, pipes for standard output and error, a fresh working directory
// and a small environment, and is bounded: a run that does not end is killed and fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

struct Outcome {
    bool ended = false;  // false: killed at the bound
    int exit_code = -1;
    std::string out;
    std::string err;
};

constexpr int RUN_BOUND_MS = 20000;

Outcome run_kov(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& cwd) {
    Outcome o;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return o;

    std::vector<std::string> argv_text{KOV_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0 ||
            chdir(cwd.c_str()) != 0)
            _exit(127);
        setsid();  // no controlling terminal: kov must not wait for a key
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return o;
    }

    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_BOUND_MS);
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&o.out, &o.err};
    bool exited = false;
    int status = 0;
    while (fds[0] >= 0 || fds[1] >= 0 || !exited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (exited || pidfd < 0) p[2].fd = -1;
        if (p[0].fd < 0 && p[1].fd < 0 && p[2].fd < 0) {
            // No pidfd on this kernel: both pipes are closed, so the child is ending.
            exited = waitpid(pid, &status, 0) == pid;
            break;
        }
        if (poll(p, 3, static_cast<int>(left)) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
        if (p[2].fd >= 0 && p[2].revents != 0) exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else {
        o.ended = true;
        o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    if (pidfd >= 0) close(pidfd);
    return o;
}

class EntryE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp.made()); }

    Outcome run(const std::vector<std::string>& args, const std::string& kov = "",
                const std::vector<std::string>& more_env = {}) {
        std::vector<std::string> env{"KOVCHARSET=UTF-8", "LANG=C.UTF-8"};
        if (!kov.empty()) env.push_back("KOV=" + kov);
        env.insert(env.end(), more_env.begin(), more_env.end());
        return run_kov(args, env, dir);
    }

    test_support::TempDir tmp;
    const std::string& dir = tmp.path();
};

}  // namespace

TEST_F(EntryE2E, RefusalsExitWithOneAndTellOnStandardError) {
    struct Row {
        std::vector<std::string> args;
        std::string kov;
        std::string err_begins;  // standard error's first line
        bool build_note;
    };
    const Row rows[] = {
        {{"-h"}, "", "使い方: kov", false},
        {{"-v", "-H", "-t"}, "", "使い方: kov", false},
        {{"-y"}, "", "コンパイラ: ", true},
        {{"-Z"}, "", "オプション z は解釈できません\n", true},
        {{"-3"}, "", "オプション 3 は解釈できません\n", true},
        {{"-e=^J"}, "", "オプション ^ は解釈できません\n", true},
        {{"-9600v"}, "", "オプション 9 は解釈できません\n", true},
        {{"-v"}, "-q -g", "オプション g は解釈できません\n", true},
        {{"file.txt"}, "-h", "使い方: kov", false},
        {{"-log", "-lo"}, "", "オプション o は解釈できません\n", true},
        {{"-p3"}, "", "オプション p3 は解釈できません\n", true},
        {{"-v"}, "-p9", "オプション p9 は解釈できません\n", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args[0] + " KOV=" + r.kov);
        const Outcome o = run(r.args, r.kov);
        ASSERT_TRUE(o.ended) << "kov did not end within " << RUN_BOUND_MS << " ms";
        EXPECT_EQ(o.exit_code, 1) << o.err;
        EXPECT_EQ(o.err.rfind(r.err_begins, 0), 0u) << o.err;
        EXPECT_EQ(o.err.find("コンパイラ: ") != std::string::npos, r.build_note) << o.err;
        if (r.build_note) {
            EXPECT_NE(o.err.find("ビルド: CMake, C++20\n"), std::string::npos);
        }
        EXPECT_NE(o.err.find("使い方: kov"), std::string::npos);
        EXPECT_NE(o.err.find("\n  -v "), std::string::npos);  // the help lists the options
        EXPECT_EQ(o.out, "");  // standard output is the line: nothing went to the host
    }
    // A refused run opened no log, but for the one that asked for it (-log -lo): that one holds
    // the reason.
    const std::string log = tmp.read("kovlog.log");
    EXPECT_NE(log.find("オプション o"), std::string::npos) << log;
    EXPECT_NE(log.find(" は解釈できません"), std::string::npos) << log;
}

TEST_F(EntryE2E, ARunWithoutAHostNeverReportsATransfer) {
    // Standard input is /dev/null: the line ends at once and the dialogue gives up.
    const Outcome o = run({"-log=run.log", "-s"});
    ASSERT_TRUE(o.ended) << "kov did not end within " << RUN_BOUND_MS << " ms";
    EXPECT_NE(o.exit_code, 0) << o.err;
    EXPECT_NE(o.exit_code, 1) << o.err;
    std::string log;
    {
        std::FILE* f = std::fopen((dir + "/run.log").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) log.append(buffer, n);
        std::fclose(f);
    }
    EXPECT_NE(log.find("> －KOV 処理開始－\n"), std::string::npos) << log;
    EXPECT_NE(log.find("> －KOV 処理終了－\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x07'), std::string::npos);
}

// A line that cannot be opened, or is a file or a directory, ends the run at once with exit code
// 3 and says which line and why; nothing is written into it.
TEST_F(EntryE2E, ALineThatIsNoLineEndsTheRunWithThree) {
    const std::string data = "data\n";
    tmp.write("x.dat", data);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string said;
    };
    const Row rows[] = {
        {"regular file",
         {"-v"},
         {"KOVLINE=x.dat"},
         "回線 x.dat（KOVLINE）を開けません: 回線（デバイス・ソケット・FIFO）ではありません\n"},
        {"directory",
         {},
         {"KOVLINE=sub"},
         "回線 sub（KOVLINE）を開けません: 回線（デバイス・ソケット・FIFO）ではありません\n"},
        {"missing",
         {"-v"},
         {"KOVLINE=/dev/nonexistent"},
         "回線 /dev/nonexistent（KOVLINE）を開けません: No such file or directory\n"},
        {"extension line 2, a file",
         {"-p2"},
         {"KOVLINE2=x.dat"},
         "回線 x.dat（KOVLINE2）を開けません: "},
        {"port 1 without KOVLINE1",
         {"-p1"},
         {},
         "拡張チャネル 1 の回線がありません（KOVLINE1 が設定されていません）。\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Outcome o = run(r.args, "", r.env);
        ASSERT_TRUE(o.ended) << "kov did not end within " << RUN_BOUND_MS << " ms";
        EXPECT_EQ(o.exit_code, 3) << o.out << o.err;
        EXPECT_NE((o.out + o.err).find(r.said), std::string::npos) << o.out << o.err;
        EXPECT_EQ((o.out + o.err).find("回線が切れました"), std::string::npos) << o.out << o.err;
        EXPECT_EQ(tmp.read("x.dat"), data) << "the file is unchanged byte for byte";
    }
}

// -log given: the reason of a run that ends before its log is opened reaches the log all the same
// (the line that cannot be opened, the option that cannot be read).
TEST_F(EntryE2E, TheReasonOfARunThatEndsEarlyReachesTheLog) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int exit_code;
        std::string said;
    };
    const Row rows[] = {
        {"a line that cannot be opened",
         {"-log=run.log"},
         {"KOVLINE=/dev/nonexistent"},
         3,
         "回線 /dev/nonexistent（KOVLINE）を開けません: No such file or directory\n"},
        {"an option that cannot be read", {"-log=run.log", "-Z"}, {}, 1, " は解釈できません\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::remove((dir + "/run.log").c_str());
        const Outcome o = run(r.args, "", r.env);
        ASSERT_TRUE(o.ended) << "kov did not end within " << RUN_BOUND_MS << " ms";
        EXPECT_EQ(o.exit_code, r.exit_code) << o.out << o.err;
        const std::string log = tmp.read("run.log");
        EXPECT_NE(log.find(r.said), std::string::npos) << log;
        EXPECT_NE(log.find("> "), std::string::npos) << "time-stamped\n" << log;
    }
}

// The long forms as a Unix user types them: the help or the version, on standard error like every
// text of the command line (standard output may be the line), and exit code 0.
TEST_F(EntryE2E, LongHelpAndVersionEndTheRunWell) {
    struct Row {
        std::vector<std::string> args;
        std::string err_begins;
        bool help;
    };
    const Row rows[] = {
        {{"--help"}, "使い方: kov", true},
        {{"--version"}, "kov " KOV_TEST_VERSION "\nコンパイラ: ", false},
        {{"-v", "--version"}, "kov " KOV_TEST_VERSION "\n", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args.back());
        const Outcome o = run(r.args);
        ASSERT_TRUE(o.ended) << "kov did not end within " << RUN_BOUND_MS << " ms";
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(o.err.rfind(r.err_begins, 0), 0u) << o.err;
        EXPECT_EQ(o.err.find("\n  -v ") != std::string::npos, r.help) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

// A console charset that cannot be used is said once, and the run goes on in UTF-8; one that
// lacks a character shows the closest it has (EUC-JP's minus sign in the banner).
TEST_F(EntryE2E, TheConsoleCharsetFallsBackVisibly) {
    const std::string refused = "文字コード bogus（KOVCHARSET）は使えないので UTF-8 で表示します\n";
    const Outcome bogus = run_kov({}, {"KOVCHARSET=bogus", "LANG=C.UTF-8"}, dir);
    ASSERT_TRUE(bogus.ended);
    EXPECT_EQ(bogus.err.rfind("－KOV 処理開始－\n" + refused, 0), 0u) << bogus.err;
    EXPECT_EQ(bogus.err.find(refused, bogus.err.find(refused) + 1), std::string::npos);  // once

    const Outcome euc = run_kov({}, {"KOVCHARSET=EUC-JP", "LANG=C.UTF-8"}, dir);
    ASSERT_TRUE(euc.ended);
    EXPECT_EQ(euc.err.rfind("\xA1\xDD"
                            "KOV ",
                            0),
              0u)
        << euc.err;  // not "?KOV"
    EXPECT_EQ(euc.err.find('?'), std::string::npos) << euc.err;
}
