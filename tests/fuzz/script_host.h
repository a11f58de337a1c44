// A host that answers, for the scripted entry points: it reads records from the input and gives
// the line one record each time the agent waits with nothing to read. A packet record is framed
// then by the tests' wire helper, with the check method and quoting the agent has in force at
// that moment, so that its contents, not its check, decide how far the agent gets.
//
// Records (a tag byte, then what it names):
//   0x00-0x3F  raw bytes: tag + 1 bytes follow, put on the line as they are
//   0x40-0x7F  a packet: bits 2-5 the high part of the length, then one byte the low part, then
//              the packet's bytes (type letter first). Bits 0-1 its number: 0 the next one,
//              1 the agent's current one (a repeat), 2 one beyond the next, 3 the next one with
//              a check that fails
//   0x80-0xBF  an acknowledgement: bits 0-5 k; DLE and the agent's current number for k 0,
//              DLE and the digit k - 1 for k 1-10, NAK for anything above
//   0xC0-0xFF  silence: the agent waits (tag & 0x3F) + 1 times without an answer
//
// It also knows what a plain download must leave: when the run's first transfer command is a TD
// of a simple 8.3 name, followed only by TI and data packets that the agent must take (the next
// number, a good check, a length its block size allows, the agent waiting with nothing
// unacknowledged, and no four-DLE abort on the line before) and a TC, the file must hold exactly
// the data packets' bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/check.h"
#include "codec/quote.h"
#include "fuzz_support.h"
#include "shell/agent.h"
#include "support/wire.h"

namespace fuzz {

class ScriptHost {
public:
    ScriptHost(Agent& a, SimMachine& m, Input& in) : a_(a), m_(m), in_(in) {}

    // A download that the script completed as a plain one: its name and the bytes it sent.
    struct Download {
        std::string name;
        std::string data;
    };
    const std::optional<Download>& plain_download() const { return finished_; }

    // One record for the line; false when the script has ended.
    bool answer() {
        if (silence_ > 0) {
            --silence_;
            return true;
        }
        if (in_.rest_size() == 0) return false;
        const uint8_t tag = in_.take();
        if ((tag >> 6) != 1) model_.reset();
        switch (tag >> 6) {
            case 0:
                raw(tag + 1u);
                break;
            case 1:
                packet(tag);
                break;
            case 2:
                acknowledge(tag & 0x3F);
                break;
            case 3:
                silence_ = tag & 0x3F;
                break;
        }
        return true;
    }

private:
    void raw(size_t count) {
        std::string bytes;
        while (count-- > 0 && in_.rest_size() > 0) bytes += static_cast<char>(in_.take());
        send(bytes);
    }

    void packet(uint8_t tag) {
        const size_t length = (static_cast<size_t>(tag >> 2 & 0x0F) << 8) + in_.take();
        const int16_t current = a_.link.state.current_seq;
        int16_t seq = next_seq(current);
        if ((tag & 3) == 1) seq = current;
        if ((tag & 3) == 2) seq = next_seq(seq);
        std::string body;
        for (size_t i = 0; i < length && in_.rest_size() > 0; ++i)
            body += static_cast<char>(in_.take());
        follow(body, (tag & 3) == 0);
        FrameDamage damage;
        if ((tag & 3) == 3) damage = {static_cast<int64_t>(body.size()), 0x01};  // check byte 1
        send(test_support::host_frame(seq, body, a_.link.check.method, a_.link.quote, damage));
    }

    // The model of a plain download, record by record.
    void follow(const std::string& body, bool taken_as_next) {
        const LinkState& l = a_.link.state;
        // After the host's four-DLE abort every read gives the abort again: nothing is taken.
        const bool waiting = taken_as_next && l.last_acked == l.current_seq &&
                             l.failure_state == 0 && a_.serial.io.dle_run < 4 &&
                             a_.link.packet.bytes != nullptr &&
                             body.size() + 1 <= l.block_size + 3u;
        const bool transfer = body.size() >= 2 && body[0] == 'T';
        if (transfer && body[1] == 'D' && !transfer_seen_) {
            transfer_seen_ = true;
            model_.reset();
            const std::string name = body.substr(body.size() >= 3 ? 3 : 2);
            if (waiting && simple_name(name)) model_ = Download{name, {}};
            return;
        }
        if (transfer) transfer_seen_ = true;
        if (!model_) return;
        if (!waiting) {
            model_.reset();
        } else if (body[0] == 'N') {
            model_->data += body.substr(1);
        } else if (body == "TC") {
            finished_ = model_;
            model_.reset();
        } else if (!(transfer && body[1] == 'I')) {
            model_.reset();
        }
    }

    // Upper-case letters and digits in 8.3, and none of the files the directory starts with.
    static bool simple_name(const std::string& name) {
        const size_t dot = name.find('.');
        const std::string base = name.substr(0, dot);
        const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
        if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
        if (dot != std::string::npos && ext.empty()) return false;
        for (char c : base + ext)
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
        for (const char* taken : {"UP.TXT", "EXIST.TXT", "EMPTY.TXT", "SUB"})
            if (name == taken) return false;
        return true;
    }

    void acknowledge(uint8_t k) {
        if (k == 0) {
            send(test_support::host_ack(a_.link.state.current_seq));
        } else if (k <= 10) {
            send(test_support::host_ack(k - 1));
        } else {
            send(std::string(1, static_cast<char>(NAK)));
        }
    }

    void send(const std::string& bytes) { m_.host_send(bytes); }

    Agent& a_;
    SimMachine& m_;
    Input& in_;
    int silence_ = 0;
    bool transfer_seen_ = false;
    std::optional<Download> model_;
    std::optional<Download> finished_;
};

}  // namespace fuzz
