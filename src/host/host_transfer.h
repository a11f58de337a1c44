// The transfers from the host's side, on an open session. A download offers a file with TD
// (answering the agent's resume request Tr: the check over the agent's part is held against the
// file, and the transfer goes on from there, or from byte 0 with Tf when it differs), its TI,
// data blocks through the send window and TC. An upload asks with TU, or with Tu and the size
// and check of a part the host holds, and takes the agent's TI, data and TC into a sink. A
// transfer whose exchange the agent lost starts the exchange again and is done again from its
// command. Sizes are 64-bit; the protocol carries 32, so a file of 4 GiB or more is refused.
#pragma once

#include <cstdint>
#include <cstdio>

#include "host/host_hooks.h"
#include "host/host_session.h"

constexpr int64_t PROTOCOL_SIZE_MAX = 0xFFFFFFFFLL;

enum class HostOutcome {
    done,           // the file went whole
    agent_failed,   // the agent's failure packet (or its refusal to resume) ended it
    stopped,        // a hook stopped it, every packet acknowledged
    local_failure,  // the host's own file failed; the agent was told with a failure packet
    protocol,       // the agent sent a packet that has no place there
    lost,           // the host gave up on an agent that does not answer
    closed,         // the line closed, or the run's time is up
};

[[nodiscard]] const char* to_string(HostOutcome o);

// What one transfer moved, for the reports and a DSZ-style log.
struct TransferStats {
    int64_t bytes = 0;   // file bytes moved in this transfer
    int64_t offset = 0;  // where it began: a resume's byte, else 0
    long packets = 0;    // data packets
    long errors = 0;     // packets refused either way and NAKs
    int64_t started_ms = 0;
    int64_t ended_ms = 0;
    bool resumed = false;
    bool unexpected = false;  // an upload met a packet it had no place for (and went on)
};

struct DownloadPlan {
    TransferName name;
    std::FILE* file = nullptr;  // read from its start; buffered by the caller
    int64_t size = 0;
    char command_type = 'B';  // TD's byte after the letters, which the agent does not read
    bool send_info = false;   // a TI before the data
    char info_type = 'B';     // 'A' text, 'B' binary
    int32_t zone_min = -540;
    uint32_t date = 0;     // YYYYMMDD
    uint32_t seconds = 0;  // since midnight
};

[[nodiscard]] HostOutcome host_download(HostSession& s, const DownloadPlan& plan,
                                        TransferStats& stats);

enum class SinkResult { ok, too_large, write_failed };

// Where an upload's bytes go.
class UploadSink {
public:
    virtual ~UploadSink() = default;
    [[nodiscard]] virtual SinkResult write(const uint8_t* bytes, size_t count) = 0;
    // The agent sends the file again from its first byte (Tf).
    [[nodiscard]] virtual SinkResult restart() = 0;
    // The agent's TI; a sink may refuse a size it cannot take.
    [[nodiscard]] virtual SinkResult info(const AgentFileInfo& /*info*/) { return SinkResult::ok; }
};

struct UploadPlan {
    TransferName name;
    char command_type = 'B';
    // Tu: the part the host holds, either as a file (its size and check are taken when the
    // command goes, with the check method then in force) or as the two numbers.
    bool resume = false;
    std::FILE* partial = nullptr;
    uint32_t size = 0;
    uint32_t check = 0;
};

[[nodiscard]] HostOutcome host_upload(HostSession& s, const UploadPlan& plan, UploadSink& sink,
                                      TransferStats& stats);

// The host's packet or failure packet and its acknowledgement, for a script: done (the agent
// acknowledged, or sent another packet), agent_failed (it answered with its failure packet), or
// the wait's failure.
[[nodiscard]] HostOutcome host_send_simple(HostSession& s, std::string_view payload);

// The file information packet of a download.
[[nodiscard]] std::string download_info_packet(const DownloadPlan& plan);
