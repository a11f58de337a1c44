// The end-to-end harness: runs bphost with kov after "--" in a fresh temporary directory, with a
// bounded wait (the run is killed and the test fails loudly when it passes), and collects the exit
// code, bphost's report, kov's console and the bytes on the wire by direction.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace e2e {

// Each run goes in a fresh directory of its own (tests/support/temp_dir.h).
using TempDir = test_support::TempDir;

struct Run {
    int exit_code = -1;       // bphost's: the agent's code, or bphost's own 100-105
    bool killed = false;      // the bounded wait ran out
    std::string host_report;  // bphost's standard error
    std::string console;      // kov's console (its standard error: the line is its stdin/stdout)
    std::string from_host;    // every byte bphost sent
    std::string from_agent;   // every byte kov sent
    std::vector<std::pair<char, std::string>> wire;  // in order, 'H' or 'A'
};

struct RunPlan {
    std::vector<std::string> host_args;
    std::vector<std::string> kov_args;
    int limit_s = 60;
    // Environment settings for the run, NAME=value (KOV and KOVLINE are always cleared first).
    std::vector<std::string> env;
    // The bytes on the wire are logged and parsed into Run; a long transfer may do without.
    bool wire_log = true;
    // When set, the run's working directory is this subdirectory of the run's directory, removed
    // before bphost starts: nothing can be created in it, not even by root. Give bphost's files
    // as dir.file(...) then.
    std::string removed_cwd;
};

Run run(const TempDir& dir, const RunPlan& plan);
inline Run run(const TempDir& dir, std::vector<std::string> host_args,
               std::vector<std::string> kov_args, int limit_s = 60) {
    RunPlan plan;
    plan.host_args = std::move(host_args);
    plan.kov_args = std::move(kov_args);
    plan.limit_s = limit_s;
    return run(dir, plan);
}

// A file's bytes, empty when it cannot be read.
std::string slurp(const std::string& path);
// Waits for a child until limit_s have passed; true when it has exited (status filled).
bool wait_bounded(pid_t pid, int limit_s, int& status);

// Seeded bytes, every value alike likely.
std::string random_bytes(size_t count, uint32_t seed);
// Every byte value from 0 to 255, repeated to the count.
std::string every_byte(size_t count);
[[nodiscard]] bool contains(const std::string& haystack, const std::string& needle);
// The --params value of a full '+' offer: DQ 1, TL 0, quote mask Q1 00 D4 00 00 00 00 00.
std::string full_offer(int ws, int wr, int bs, int cm, int dr = 0, int ur = 0, int fi = 1,
                       int q1 = 0x14);
// Readable form of bytes for failure messages.
std::string hex(const std::string& bytes);

// A transfer's shape for the parameterised tests: file size, check method, window, block units.
struct Shape {
    size_t size = 0;
    int cm = 0;
    int window = 0;
    int bs = 0;
};

inline std::string shape_name(const testing::TestParamInfo<Shape>& info) {
    const Shape& s = info.param;
    return "size" + std::to_string(s.size) + "_cm" + std::to_string(s.cm) + "_window" +
           std::to_string(s.window) + "_bs" + std::to_string(s.bs);
}

inline void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.size << " bytes, CM " << s.cm << ", window " << s.window << ", BS " << s.bs;
}

}  // namespace e2e
