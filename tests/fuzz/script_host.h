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
// It also knows what the run's downloads must leave, TD by TD. A TD of a simple 8.3 name that the
// agent must take (the next number, a good check, a length its block size allows, the agent
// waiting with nothing unacknowledged, and no four-DLE abort on the line before) is followed
// through its TI and data packets (each one the agent must take) to its TC: the file then holds
// exactly the data. A download followed to its end that fails (the host's failure packet, a TD
// in its midst, the script ending before TC) leaves a file it was to replace (option f) as it
// was; a name whose download was not followed is not known any more. Without option f an existing
// file is refused and stays. Runs with a name from the command line, option a, or the minimum
// speed are not followed; with option r only new names are (an existing one is resumed).
#pragma once

#include <cstdint>
#include <map>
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
    ScriptHost(Agent& a, SimMachine& m, Input& in) : a_(a), m_(m), in_(in) {
        const TransferSettings& t = a.transfer.settings;
        followed_ = t.file_names == nullptr && !t.append && t.min_speed == 0;
        overwrite_ = t.overwrite;
        resume_ = a.dialogue.settings.resume;
    }

    // The files of dl whose bytes the run must have left, by name.
    std::map<std::string, std::string> known_files() {
        end_of_script();
        std::map<std::string, std::string> known;
        for (const auto& [name, content] : files_)
            if (content) known[name] = *content;
        return known;
    }

    // One record for the line; false when the script has ended.
    bool answer() {
        if (silence_ > 0) {
            --silence_;
            return true;
        }
        if (in_.rest_size() == 0) return false;
        const uint8_t tag = in_.take();
        if ((tag >> 6) != 1) lose_track();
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
    // A download followed: its name, the data it took so far, and what the file held before when
    // it replaces one (none: new, or not known).
    struct Download {
        std::string name;
        std::string data;
        std::optional<std::string> old;
    };

    void raw(size_t count) {
        std::string bytes;
        while (count-- > 0 && in_.rest_size() > 0) bytes += static_cast<char>(in_.take());
        send(bytes);
    }

    void packet(uint8_t tag) {
        const size_t length = (static_cast<size_t>(tag >> 2 & 0x0F) << 8) + in_.take();
        const int16_t current = a_.link.sender.current_seq;
        int16_t seq = next_seq(current);
        if ((tag & 3) == 1) seq = current;
        if ((tag & 3) == 2) seq = next_seq(seq);
        std::string body;
        for (size_t i = 0; i < length && in_.rest_size() > 0; ++i)
            body += static_cast<char>(in_.take());
        follow(body, (tag & 3) == 0, (tag & 3) != 3);
        FrameDamage damage;
        if ((tag & 3) == 3) damage = {static_cast<int64_t>(body.size()), 0x01};  // check byte 1
        send(test_support::host_frame(seq, body, a_.link.check.method, a_.link.quote, damage));
    }

    // The model of the run's downloads, record by record.
    void follow(const std::string& body, bool taken_as_next, bool check_holds) {
        // The dialogue has ended: nothing of the host's is read any more.
        if (a_.link.packet.bytes == nullptr) return;
        const SenderState& tx = a_.link.sender;
        // After the host's four-DLE abort every read gives the abort again: nothing is taken.
        const bool waiting = taken_as_next && tx.last_acked == tx.current_seq &&
                             a_.link.failure_state == FailureState::none &&
                             a_.serial.io.dle_run < 4 &&
                             body.size() + 1 <= a_.link.block_bytes + 3u;
        const bool transfer = body.size() >= 2 && body[0] == 'T';
        if (transfer && body[1] == 'D') {
            start(body, waiting);
            return;
        }
        if (!tracked_) return;
        // The host's failure packet is taken whatever its number.
        if (!body.empty() && body[0] == 'F' && check_holds &&
            a_.link.failure_state == FailureState::none) {
            failed();
        } else if (!waiting) {
            lose_track();
        } else if (body[0] == 'N') {
            tracked_->data += body.substr(1);
        } else if (body == "TC") {
            files_[tracked_->name] = tracked_->data;
            tracked_.reset();
        } else if (transfer && body[1] == 'f' && overwrite_) {
            tracked_->data.clear();  // the file starts again, replaced without asking
        } else if (!(transfer && body[1] == 'I')) {
            lose_track();
        }
    }

    // A TD: followed when it can be; any other leaves no file of the run known.
    void start(const std::string& body, bool waiting) {
        if (tracked_) {
            // Refused inside the download, which fails; or not taken, and nothing is known.
            if (waiting) {
                failed();
            } else {
                lose_track();
            }
        }
        const std::string name = body.substr(body.size() >= 3 ? 3 : 2);
        if (!followed_ || !waiting || !simple_name(name)) {
            for (auto& [file, content] : files_) content.reset();
            return;
        }
        const auto known = files_.find(name);
        if (known == files_.end()) {
            tracked_ = Download{name, {}, std::nullopt};
        } else if (resume_) {
            known->second.reset();  // resumed: not followed
        } else if (overwrite_) {
            tracked_ = Download{name, {}, known->second};
        }
        // Else the existing file is refused and stays as it is.
    }

    // The download followed has failed: a file it was to replace is as it was; a new one holds
    // what reached it, which is not followed.
    void failed() {
        files_[tracked_->name] = tracked_->old;
        tracked_.reset();
    }

    void lose_track() {
        if (!tracked_) return;
        files_[tracked_->name].reset();
        tracked_.reset();
    }

    // The line closes after the script: a download still followed never gets its TC.
    void end_of_script() {
        if (tracked_) failed();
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
            send(test_support::host_ack(a_.link.sender.current_seq));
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
    bool followed_ = true;
    bool overwrite_ = false;
    bool resume_ = false;
    std::optional<Download> tracked_;
    // The files of dl the run's downloads made or replaced: their bytes, or none when not known.
    std::map<std::string, std::optional<std::string>> files_;
};

}  // namespace fuzz
