// The end-to-end harness for kovhost: kovhost and kov started on the two ends of one line in a
// fresh directory, over a pseudo-terminal (kovhost on the master as its standard input and
// output, or on a device that socat makes, with kov on the other), over TCP or telnet (kov
// connects; the accepted socket is handed to kovhost by number, or to socat, which runs kovhost
// with it as standard input and output). Both are waited for within a bound and killed past it;
// their exit codes, messages and kovhost's DSZLOG are collected.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/bphost_harness.h"

namespace e2e {

enum class Wire {
    pty_stdio,      // kovhost's standard input and output are a pty's master, kov's its slave
    pty_device,     // kovhost --line DEVICE, kov KOVLINE=DEVICE: two ptys joined by socat
    tcp_socket,     // kov KOVLINE=tcp:, kovhost --socket FD
    telnet_socket,  // kov KOVLINE=telnet:, kovhost --socket FD --telnet
    telnet_stdio,   // kov KOVLINE=telnet:, socat runs kovhost --telnet on the connection
    noisy,          // kovhost --socket FD, kov on a socket as its standard input and output,
                    // the harness between them flipping bits both ways (KovhostPlan::flip_rate)
};

[[nodiscard]] const char* to_string(Wire w);

struct KovhostPlan {
    Wire wire = Wire::pty_stdio;
    std::vector<std::string> host_args;  // "send" FILE... or "receive" DIR NAME..., and options
    std::vector<std::string> kov_args;
    std::string kov_dir;  // kov's working directory, under the run's; empty: the run's
    std::vector<std::string> host_env;
    std::vector<std::string> kov_env;
    int limit_s = 60;
    long host_file_size_limit = 0;  // RLIMIT_FSIZE for kovhost: a disk that fills
    double flip_rate = 0;           // Wire::noisy: a bit of a byte flipped with this chance
    uint64_t seed = 1;
};

struct KovhostRun {
    int host_exit = -1;
    int kov_exit = -1;
    bool killed = false;
    std::string host_messages;  // kovhost's standard error
    std::string console;        // kov's console
    std::string dszlog;         // the lines kovhost appended to DSZLOG
    long bits_flipped = 0;      // Wire::noisy
};

KovhostRun run_kovhost(const TempDir& dir, const KovhostPlan& plan);

// What a child gets besides its arguments.
struct Spawn {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> env;
    std::string err_path;  // standard error (and output, unless stdio_fd is given)
    int stdio_fd = -1;     // standard input and output, when the line is there
    int extra_fd = -1;     // handed over as descriptor 3
    long file_size_limit = 0;
};
// The child in a process group of its own, in the C locale, without kov's variables.
pid_t spawn(const Spawn& s);
// The child's group killed and reaped.
void stop(pid_t pid);
// A wait status as an exit code (128+N for signal N).
int exit_of(int status);

// The fields of each DSZLOG line, split at spaces.
std::vector<std::vector<std::string>> dsz_fields(const std::string& log);

}  // namespace e2e
