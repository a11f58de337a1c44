// A small scripted host for the dialogue's tests: it runs in the sim machine's idle hook, keeps
// everything the agent has sent, and performs its steps in order, each once the agent's output
// since the previous step contains a given text. It builds the host's frames and decodes the
// agent's ones, so that tests look at what really crossed the line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "link/check.h"
#include "link/quote.h"
#include "platform/sim_machine.h"
#include "serial/rsraw.h"
#include "shell/agent.h"
#include "support/wire.h"

namespace dialogue_test {

inline const std::string DLE = "\x10";
inline const std::string XON = "\x11";

inline bool is_control(uint8_t b) {
    return b < 0x20 || (b >= 0x80 && b < 0xA0);
}

// The host's packet under the digit '0' + seq: every control code quoted, which the agent's
// receiver decodes whatever its own table says.
inline std::string host_frame(int seq, const std::string& bytes, CheckMethod method = 0) {
    static const QuoteTable every_control = [] {
        QuoteTable t;
        quote_preset(t, 3);
        return t;
    }();
    return test_support::host_frame(seq, bytes, method, every_control);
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

// Decodes the first frame at or after `from` with the given check method.
inline Frame find_frame(const std::string& wire, size_t from, CheckMethod method) {
    Frame f;
    const size_t at = wire.find(DLE + "B", from);
    if (at == std::string::npos || at + 2 >= wire.size()) {
        return f;
    }
    f.begin = at;
    size_t i = at + 2;
    f.digit = wire[i++];
    CheckState c;
    c.method = method;
    check_start(c, static_cast<uint8_t>(f.digit));
    // Reads one byte of the frame, undoing a DLE pair; false at the end of the wire.
    auto next = [&](uint8_t& value, bool& raw) {
        if (i >= wire.size()) {
            return false;
        }
        const auto b = static_cast<uint8_t>(wire[i++]);
        if (b != 0x10) {
            value = b;
            raw = true;
            return true;
        }
        if (i >= wire.size()) {
            return false;
        }
        const auto second = static_cast<uint8_t>(wire[i++]);
        value = static_cast<uint8_t>(second < 0x60 ? second - 0x40 : second + 0x20);
        raw = false;
        return true;
    };
    uint8_t value = 0;
    bool raw = false;
    for (;;) {
        if (!next(value, raw)) {
            return f;
        }
        if (raw && value == 0x03) {
            break;
        }
        if (raw && is_control(value)) {
            f.controls_quoted = false;
        }
        f.bytes += static_cast<char>(value);
        check_update(c, value);
    }
    check_update(c, 0x03);
    uint32_t received = 0;
    f.check_bytes = check_byte_count(method);
    for (int k = 0; k < f.check_bytes; ++k) {
        if (!next(value, raw)) {
            return f;
        }
        if (raw && is_control(value)) {
            f.controls_quoted = false;
        }
        received = received * 256 + value;
    }
    if (method >= 2) {
        if (i >= wire.size() || wire[i] != '\x1E') {
            return f;
        }
        ++i;
    }
    f.check_ok = check_verify(c, received) == 1;
    f.found = true;
    f.end = i;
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
        ++idles_;
        if (idles_ > IDLE_LIMIT) {
            // A bounded wait: the agent should long have finished. Fail loudly and give up.
            if (!gave_up_) {
                ADD_FAILURE() << "the agent still waits after " << IDLE_LIMIT << " idle waits";
                gave_up_ = true;
            }
            m_.push_keys(" ");
            return;
        }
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

    static constexpr int IDLE_LIMIT = 1000;
    SimMachine& m_;
    std::deque<Step> steps_;
    std::string wire_;
    size_t mark_ = 0;
    int idles_ = 0;
    bool gave_up_ = false;
};

// One run of the agent: the sim machine, the agent with its port open as the entry leaves it,
// and the scripted host.
struct Session {
    Session() {
        m.set_keyboard(true);
        a.options.block_units = 16;  // what the option defaults give
        rs_open(a, a.ring_memory.data(), RING_SIZE);
    }
    ~Session() { rs_close(a); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SimMachine m;
    Agent a{m};
    ScriptedHost host{m};
};

}  // namespace dialogue_test
