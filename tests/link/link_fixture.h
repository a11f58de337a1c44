// The packet layer's test bench: an agent of the tests' one rig on the SimMachine's in-memory line,
// its link started as the dialogue starts it (PacketBuffer made, the window emptied, preset 1
// quoting), a record of everything the agent sent, and what a B Plus host puts on the line,
// framed by the tests' wire helper. A scripted host answers from the on_idle hook; a
// script that stops answering is cut off with the abort key after a bound, and the test fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "codec/check.h"
#include "codec/quote.h"
#include "link/receiver.h"
#include "link/sender.h"
#include "platform/sim_machine.h"
#include "shell/agent.h"
#include "support/agent_rig.h"
#include "support/runaway_guard.h"
#include "support/wire.h"

namespace link_test {

inline std::string ack(int seq) {
    return test_support::host_ack(seq);
}

// A packet as the peer frames it: DLE 'B', the digit, the quoted bytes, ETX, the quoted check
// bytes, and 0x1E after methods 2 and 3.
inline std::string frame(int seq, std::string_view bytes, CheckMethod method,
                         const QuoteTable& quote) {
    return test_support::host_frame(seq, bytes, method, quote);
}

inline std::string hex(std::string_view s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Runs the receiver from wait_dle state by state up to the acceptance of the sound packet numbered
// `digit`, and stops before it: the counts as they stand when that packet comes. packet_receive
// then goes on from there. False when the run ended first.
inline bool run_up_to_accepting(LinkContext& lc, ReceiveMode mode, int digit) {
    lc.receiver.rx_state = RxState::wait_dle;
    lc.receiver.enq_replies = 0;
    RxRun run{mode, 0};
    for (int steps = 0; steps < 1000000; ++steps) {
        if (lc.receiver.rx_state == RxState::accept && lc.packet.bytes[0] == '0' + digit)
            return true;
        if (rx_step(lc, run).has_value()) return false;
    }
    return false;
}

// A fresh agent of its own, for each case of a table.
struct LinkBench {
    LinkBench() { EXPECT_EQ(rig.open_link(), 0); }

    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;
};

class LinkTest : public ::testing::Test {
protected:
    static constexpr uint64_t IDLE_BOUND = 3000;

    LinkTest() {
        EXPECT_EQ(rig.open_link(), 0);
        a.shell.options.message_bits = 2;
        m.set_keyboard(true);
        m.on_idle = [this] { idle_hook(); };
        (void)m.take_sent();
        m.clear_console();
    }
    ~LinkTest() override { m.on_idle = nullptr; }

    // Everything the agent has sent so far in this test.
    const std::string& sent() {
        wire_ += m.take_sent();
        return wire_;
    }
    // What the agent has sent since the last call.
    std::string sent_new() {
        sent();
        std::string fresh = wire_.substr(seen_);
        seen_ = wire_.size();
        return fresh;
    }

    std::string frame(int seq, std::string_view bytes) const {
        return link_test::frame(seq, bytes, a.link.check.method, a.link.quote);
    }

    void put_packet_bytes(std::string_view bytes) {
        std::copy(bytes.begin(), bytes.end(), a.link.packet.bytes.get());
    }

    // The scripted host: called at each idle of the agent with what it sent since the last call.
    std::function<void(const std::string& fresh)> host;

    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    Agent& a = rig.a;

private:
    void idle_hook() {
        if (guard_.passed()) return;  // the scripted host left the agent waiting
        if (host) host(sent_new());
    }

    std::string wire_;
    size_t seen_ = 0;
    test_support::RunawayGuard guard_{m, IDLE_BOUND, test_support::RunawayGuard::Stop::abort_key};
};

}  // namespace link_test
