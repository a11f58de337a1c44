// The host engine against the model agent on a line in memory: a session, hooks that record
// what the engine reports, a file to offer and a sink to fill.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/host_fields.h"
#include "host/host_session.h"
#include "host/host_transfer.h"
#include "host/memory_line.h"
#include "host/model_agent.h"

namespace host_test {

using File = HostFile;

// Each override only stores what it is given, so a later report replaces an earlier one, except
// that unexpected() appends and resume_answers counts.
struct RecordingHooks : HostHooks {
    std::vector<std::string> events;
    std::string failure;
    int restarts = 0;
    bool resume_matched = false;
    int resume_answers = 0;
    // Starts out as a real reason, so it means something only once gave_up_at_all is true.
    GiveUp gave_up_why = GiveUp::timeouts;
    bool gave_up_at_all = false;
    AgentFileInfo info;

    void agent_failure(std::string_view text) override { failure = std::string(text); }
    void gave_up(GiveUp why, long /*count*/) override {
        gave_up_why = why;
        gave_up_at_all = true;
    }
    void exchange_restarted(int count) override { restarts = count; }
    void resume_answered(const TransferName&, bool matched, int64_t, int64_t) override {
        resume_matched = matched;
        ++resume_answers;
    }
    void upload_info(const TransferName&, const AgentFileInfo& i) override { info = i; }
    void unexpected(std::string_view where, std::string_view) override {
        events.emplace_back(where);
    }
};

// The rewind puts the shared read and write position back at byte 0; without it the first read
// would start at the end and find nothing.
inline File file_of(const std::string& bytes) {
    File f(std::tmpfile());
    std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    std::fflush(f.get());
    std::rewind(f.get());
    return f;
}

struct StringSink : UploadSink {
    std::string bytes;
    int restarts = 0;
    // Negative means no limit.
    int64_t limit = -1;
    SinkResult write(const uint8_t* b, size_t n) override {
        // Tested before the append, so a refused block leaves bytes as it was. With a limit of 10
        // and 7 held, 3 more are taken and 4 are refused.
        if (limit >= 0 && static_cast<int64_t>(bytes.size() + n) > limit)
            return SinkResult::too_large;
        bytes.append(reinterpret_cast<const char*>(b), n);
        return SinkResult::ok;
    }
    SinkResult restart() override {
        ++restarts;
        bytes.clear();
        return SinkResult::ok;
    }
};

// The same count and seed give the same bytes on every run. Each byte is the top eight bits of the
// generator's state, as the low bits repeat after short periods.
inline std::string seeded_bytes(size_t count, uint32_t seed) {
    std::string out(count, '\0');
    uint64_t x = seed * 2654435761ULL + 7;
    for (auto& c : out) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        c = static_cast<char>(x >> 56);
    }
    return out;
}

// The '+' offer with these fields and the usual quoting.
inline std::vector<uint8_t> offer(int ws, int wr, int bs, int cm, int dr = 2, int ur = 2) {
    // ModelAgent::agree() takes the smaller of each value and its own, but ORs the eight quoting
    // bytes. Its own DR is 0 by default, so dr = 2 still agrees on 0 until a test raises
    // agent.own[14].
    return {static_cast<uint8_t>(ws),
            static_cast<uint8_t>(wr),
            static_cast<uint8_t>(bs),
            static_cast<uint8_t>(cm),
            1,
            0,
            0x14,
            0,
            0xD4,
            0,
            0,
            0,
            0,
            0,
            static_cast<uint8_t>(dr),
            static_cast<uint8_t>(ur),
            1};
}

struct Rig {
    MemoryLine line;
    ModelAgent agent;
    RecordingHooks hooks;
    // Declared after line and hooks because it is built from both.
    HostSession s{line, hooks};

    Rig() {
        line.set_peer(&agent);
        s.start.enq_interval_ms = 3000;
    }
    StartResult open() {
        // Runs first so that the agent's start reply already waits in the line when the host
        // opens; with reply_at_start off, it comes only in answer to an ENQ.
        agent.start(line);
        return host_open(s);
    }
    HostOutcome download(const std::string& bytes, TransferStats& stats, bool info = true) {
        File f = file_of(bytes);
        DownloadPlan plan;
        plan.name = {"DATA.BIN", "data.bin"};
        // The plan gets a bare pointer, so f has to stay in scope until host_download returns.
        plan.file = f.get();
        plan.size = static_cast<int64_t>(bytes.size());
        plan.send_info = info;
        return host_download(s, plan, stats);
    }
    HostOutcome download(const std::string& bytes) {
        TransferStats stats;
        return download(bytes, stats);
    }
};

}  // namespace host_test
