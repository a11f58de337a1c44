// A small scripted host for the dialogue's tests: it runs in the sim machine's idle hook, keeps
// everything the agent has sent, and performs its steps in order, each once the agent's output
// since the previous step contains a given text. It frames the host's packets and decodes the
// agent's ones with the tests' wire helper, so that tests look at what really crossed the line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "codec/check.h"
#include "codec/quote.h"
#include "platform/sim_machine.h"
#include "shell/agent.h"
#include "support/agent_rig.h"
#include "support/runaway_guard.h"
#include "support/wire.h"

namespace dialogue_test {

// The codes as one-byte texts, for building and searching what crossed the line.
inline const std::string DLE(1, static_cast<char>(::DLE));
inline const std::string XON(1, static_cast<char>(::XON));

// Every control code quoted: how the host frames, and what the agent's receiver decodes whatever
// its own table says.
inline const QuoteTable& every_control() {
    static const QuoteTable table = [] {
        QuoteTable t;
        quote_preset(t, 3);
        return t;
    }();
    return table;
}

// The host's packet under the digit '0' + seq.
inline std::string host_frame(int seq, const std::string& bytes,
                              CheckMethod method = CheckMethod::checksum) {
    return test_support::host_frame(seq, bytes, method, every_control());
}

// One of the agent's frames as it crossed the line.
struct Frame {
    bool found = false;
    char digit = 0;
    std::string bytes;  // the packet bytes, quoting undone
    int check_bytes = 0;
    bool check_ok = false;
    bool controls_quoted = true;  // no raw control code between the digit and the end
    size_t begin = 0;
    size_t end = 0;  // the wire position after the frame
};

// Decodes the first frame at or after `from` with the given check method; it must end with the
// filler after the two FCS methods.
inline Frame find_frame(const std::string& wire, size_t from, CheckMethod method) {
    Frame f;
    const size_t at = wire.find(DLE + "B", from);
    if (at == std::string::npos || at + 2 >= wire.size()) {
        return f;
    }
    f.begin = at;
    f.digit = wire[at + 2];
    test_support::WireReader reader(method, every_control());
    for (size_t i = at; i < wire.size(); ++i) {
        const FrameEvent e = reader.feed(static_cast<uint8_t>(wire[i]));
        if (e == FrameEvent::none) {
            continue;
        }
        if (e != FrameEvent::packet && e != FrameEvent::bad_packet) {
            return f;
        }
        f.bytes = reader.packet();
        f.check_bytes = check_byte_count(method);
        f.check_ok = reader.check_held();
        f.controls_quoted =
            reader.fault() != FrameFault::raw_control && reader.fault() != FrameFault::raw_check;
        size_t end = i + 1;
        if (method == CheckMethod::fcs16 || method == CheckMethod::crc32) {
            if (end >= wire.size() || wire[end] != static_cast<char>(RS)) {
                return f;
            }
            ++end;
        }
        f.found = true;
        f.end = end;
        return f;
    }
    return f;
}

class ScriptedHost {
public:
    explicit ScriptedHost(SimMachine& m) : m_(m) {
        m_.on_idle = [this] { on_idle(); };
    }
    ~ScriptedHost() { m_.on_idle = nullptr; }
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    // Once the agent has sent `after` (empty: at the next wait), do `action`.
    ScriptedHost& then(std::string after, std::function<void()> action) {
        steps_.push_back({std::move(after), std::move(action)});
        return *this;
    }
    ScriptedHost& send(std::string bytes, std::string after = "") {
        return then(std::move(after), [this, bytes] { m_.host_send(bytes); });
    }
    ScriptedHost& press_abort(std::string after = "") {
        return then(std::move(after), [this] { m_.push_keys(" "); });
    }

    // Everything the agent has sent so far.
    const std::string& wire() {
        wire_ += m_.take_sent();
        return wire_;
    }
    bool done() const { return steps_.empty(); }

private:
    struct Step {
        std::string after;
        std::function<void()> action;
    };

    void on_idle() {
        wire();
        // A bounded wait: the agent should long have finished. Fail loudly and give up.
        if (guard_.passed()) return;
        if (steps_.empty()) {
            return;
        }
        Step& step = steps_.front();
        size_t at = wire_.size();
        if (!step.after.empty()) {
            const size_t found = wire_.find(step.after, mark_);
            if (found == std::string::npos) {
                return;
            }
            at = found + step.after.size();
        }
        mark_ = at;
        auto action = std::move(step.action);
        steps_.pop_front();
        action();
    }

    static constexpr uint64_t IDLE_LIMIT = 1000;
    SimMachine& m_;
    test_support::RunawayGuard guard_{m_, IDLE_LIMIT, test_support::RunawayGuard::Stop::abort_key};
    std::deque<Step> steps_;
    std::string wire_;
    size_t mark_ = 0;
};

// One run of the agent: the tests' rig with the port open as the entry leaves it, and the
// scripted host. Options a test sets later reach the layers by hand_down_settings.
struct Session : test_support::AgentRig {
    Session() {
        m.set_keyboard(true);
        a.shell.options.block_units = 16;  // what the option defaults give
        open();
    }

    ScriptedHost host{m};
};

}  // namespace dialogue_test
