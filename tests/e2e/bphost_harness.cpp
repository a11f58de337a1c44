/*
 * Starts bphost with kov as its child command, waits for the pair within a time limit and turns
 * the files they leave into a Run. The overload of run that takes a RunPlan builds one argument
 * list, forks and execs, then lets wait_bounded decide between reaping and killing. Only after the
 * process has ended are the report, console and wire log read back, with parse_wire splitting the
 * log by direction. The remaining functions make repeatable test data and offers, and search or
 * print results.
 */
#include "e2e/bphost_harness.h"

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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// Takes lowercase digits only; -1 for any other character makes parse_wire stop reading that line.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A line is the direction letter, a separator and two-digit bytes three columns apart: "H 10 2b"
// gives 0x10 from columns 2-3 and 0x2b from 5-6. At a malformed pair the bytes already read are
// kept and the rest of the line is dropped.
void parse_wire(const std::string& log, Run& r) {
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || (line[0] != 'H' && line[0] != 'A')) continue;
        std::string bytes;
        for (size_t i = 2; i + 1 < line.size() + 1; i += 3) {
            if (i + 1 >= line.size()) break;
            const int h = hex_value(line[i]);
            const int l = hex_value(line[i + 1]);
            if (h < 0 || l < 0) break;
            bytes.push_back(static_cast<char>(h * 16 + l));
        }
        (line[0] == 'H' ? r.from_host : r.from_agent) += bytes;
        // Comes after the append above, because the move empties bytes.
        r.wire.emplace_back(line[0], std::move(bytes));
    }
}

}  // namespace

// On false the child is still running or unreaped, so the caller has to kill and reap it. The exit
// is checked before the deadline, so even a limit of 0 looks once.
bool wait_bounded(pid_t pid, int limit_s, int& status) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (pidfd >= 0) close(pidfd);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0) close(pidfd);
            return false;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        } else {
            // No pidfd on this kernel: poll the exit in short steps, still bounded.
            poll(nullptr, 0, 20);
        }
    }
}

Run run(const TempDir& dir, const RunPlan& plan) {
    Run r;
    if (!dir.made()) {
        ADD_FAILURE() << "no temporary directory for the run";
        return r;
    }
    const std::string wire_log = dir.file(".wire.log");
    const std::string console = dir.file(".console.txt");
    const std::string report = dir.file(".host.txt");
    std::vector<std::string> args = {BPHOST_BINARY,
                                     "--wire-log",
                                     wire_log,
                                     "--agent-output",
                                     console,
                                     "--max-s",
                                     std::to_string(plan.limit_s + 5)};
    // Removes the option and its path together, at positions 1 and 2 behind the binary's name.
    if (!plan.wire_log) args.erase(args.begin() + 1, args.begin() + 3);
    args.insert(args.end(), plan.host_args.begin(), plan.host_args.end());
    args.emplace_back("--");
    args.emplace_back(KOV_BINARY);
    args.insert(args.end(), plan.kov_args.begin(), plan.kov_args.end());
    // These pointers refer into args, which must not change from here until execv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return r;
    }
    if (pid == 0) {
        setpgid(0, 0);
        if (chdir(dir.path().c_str()) != 0) _exit(120);
        // The directory is removed through its parent because rmdir refuses "."; the process keeps
        // the deleted directory as its working directory.
        if (!plan.removed_cwd.empty()) {
            const std::string gone = "../" + plan.removed_cwd;
            if (mkdir(plan.removed_cwd.c_str(), 0755) != 0 ||
                chdir(plan.removed_cwd.c_str()) != 0 || rmdir(gone.c_str()) != 0)
                _exit(120);
        }
        const int out = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null_in = open("/dev/null", O_RDONLY);
        if (out < 0 || null_in < 0) _exit(121);
        dup2(null_in, 0);
        dup2(out, 1);
        dup2(out, 2);
        unsetenv("KOV");
        unsetenv("KOVLINE");
        unsetenv("KOVCHARSET");
        // The C locale: UTF-8 on the console, and the messages in Japanese (gettext ignores
        // LANGUAGE under C); a run that wants English sets its locale in plan.env.
        setenv("LC_ALL", "C", 1);
        unsetenv("LANGUAGE");
        // Runs after the defaults so that plan.env can override them. putenv keeps the pointer
        // itself, and the strings live until execv.
        for (const auto& e : plan.env) putenv(const_cast<char*>(e.c_str()));
        execv(argv[0], argv.data());
        _exit(122);
    }
    // Set on both sides of the fork, so the group exists whichever process runs first; the kill
    // below addresses the whole group.
    setpgid(pid, pid);
    int status = 0;
    if (!wait_bounded(pid, plan.limit_s + 10, status)) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        r.killed = true;
        ADD_FAILURE() << "the run did not end within " << plan.limit_s + 10 << " s and was killed";
    }
    // Death by signal gives -1; 120 to 122 come from the child's setup failing before or at execv.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.host_report = slurp(report);
    r.console = slurp(console);
    if (plan.wire_log) parse_wire(slurp(wire_log), r);
    return r;
}

std::string random_bytes(size_t count, uint32_t seed) {
    std::string out;
    out.reserve(count);
    uint64_t x = seed * 2654435761ULL + 1;
    for (size_t i = 0; i < count; ++i) {
        // Unsigned wraparound is intended. The top byte is taken since the low bits of such a
        // generator repeat after short periods.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        out.push_back(static_cast<char>(x >> 56));
    }
    return out;
}

std::string every_byte(size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(i & 0xFF));
    return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// q1 is written in decimal: (2, 2, 16, 1) with the defaults gives
// "2,2,16,1,1,0,20,0,0xD4,0,0,0,0,0,0,0,1".
std::string full_offer(int ws, int wr, int bs, int cm, int dr, int ur, int fi, int q1) {
    return std::to_string(ws) + "," + std::to_string(wr) + "," + std::to_string(bs) + "," +
           std::to_string(cm) + ",1,0," + std::to_string(q1) + ",0,0xD4,0,0,0,0,0," +
           std::to_string(dr) + "," + std::to_string(ur) + "," + std::to_string(fi);
}

std::string hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (const char c : bytes) {
        // Without the unsigned cast a byte such as 0xd4 could be sign-extended and print as
        // ffffffd4, cut short by the four-character buffer.
        std::snprintf(buf, sizeof buf, "%02x ", static_cast<unsigned char>(c));
        out += buf;
    }
    return out;
}

}  // namespace e2e
