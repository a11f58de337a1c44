// What the fuzz entry points share: a check that fails loudly (libFuzzer keeps the input of an
// abort, the corpus driver exits with it), a reader of the settings bytes at the front of an
// input, and the host's line: every host byte queued at once, the line closed after a budget of
// idle waits, so that every later wait returns at once; an agent that keeps idling after that
// is stuck, and the run fails as a hang instead of running for ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/sim_machine.h"

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? static_cast<void>(0) : ::fuzz::fail(#cond, __FILE__, __LINE__))

// KOV_FUZZ_TRACE set: the entry points tell what the agent showed and sent, to read a reproducer.
inline bool tracing() {
    static const bool on = std::getenv("KOV_FUZZ_TRACE") != nullptr;
    return on;
}

inline void trace_run(SimMachine& m, const std::string& sent, int result) {
    if (!tracing()) return;
    std::fprintf(stderr,
                 "--- console\n%s\n--- errors\n%s\n--- sent (%zu bytes):", m.console().c_str(),
                 m.errors().c_str(), sent.size());
    for (unsigned char c : sent) std::fprintf(stderr, " %02X", c);
    std::fprintf(stderr, "\n--- result %d\n", result);
}

// The input's leading settings bytes, then the rest; a short input reads as zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t take() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    const uint8_t* rest() const { return data_; }
    size_t rest_size() const { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

// The host side of the sim's line for one input. Each idle wait moves the clock by IDLE_STEP_S,
// so a time-out of 16 seconds takes 4 waits (a wait costs a pass through the whole board), and
// a budget of 16 lets a few of them happen before the line goes dead.
class HostLine {
public:
    static constexpr int IDLE_STEP_S = 4;
    static constexpr uint64_t IDLE_BUDGET = 16;
    // A dead line never idles (every wait returns at once); this many more is a stuck agent.
    static constexpr uint64_t HANG_LIMIT = 20000;

    HostLine(SimMachine& m, uint64_t budget = IDLE_BUDGET) : m_(m), budget_(budget) {
        m_.set_keyboard(false);
        m_.set_idle_step(IDLE_STEP_S);
        m_.record_port_writes(false);
        m_.on_idle = [this] { idle(); };
    }
    ~HostLine() { m_.on_idle = nullptr; }
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    void send(const uint8_t* bytes, size_t count) { m_.host_send(bytes, count); }
    // A host that answers: called at each idle wait first; true when it gave the line something,
    // and then the wait does not count towards the budget. It must run out of answers.
    void answer_with(std::function<bool()> answer) { answer_ = std::move(answer); }

private:
    void idle() {
        if (answer_ && answer_()) return;
        ++idles_;
        if (idles_ == budget_) m_.close_line();
        if (idles_ > budget_ + HANG_LIMIT)
            fail("the agent keeps waiting on a closed line", __FILE__, __LINE__);
    }

    SimMachine& m_;
    std::function<bool()> answer_;
    uint64_t budget_;
    uint64_t idles_ = 0;
};

}  // namespace fuzz
