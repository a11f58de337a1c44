// A bound on a scripted test: an agent still waiting after so many idle waits has been left
// waiting by its script, or would wait for ever. The test fails once, and the agent is stopped as
// the test chose, with the abort key at every later wait or with its line closed, so that the
// test ends instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/sim_machine.h"

namespace test_support {

class RunawayGuard {
public:
    enum class Stop { abort_key, close_line };

    RunawayGuard(SimMachine& m, uint64_t limit, Stop stop) : m_(m), limit_(limit), stop_(stop) {}

    // Counts one idle wait. True once the bound is passed: the agent has been stopped.
    bool passed() {
        if (++idles_ <= limit_) return false;
        if (!ran_away_) {
            ran_away_ = true;
            ADD_FAILURE() << "the agent is still waiting after " << limit_ << " idle waits";
            if (stop_ == Stop::close_line) m_.close_line();
        }
        if (stop_ == Stop::abort_key) m_.push_keys(" ");
        return true;
    }
    [[nodiscard]] bool ran_away() const { return ran_away_; }
    void set_limit(uint64_t limit) { limit_ = limit; }

private:
    SimMachine& m_;
    uint64_t limit_;
    Stop stop_;
    uint64_t idles_ = 0;
    bool ran_away_ = false;
};

}  // namespace test_support
