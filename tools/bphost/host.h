// bphost's host: the host engine (src/host/) with the scripted actions run on it in order, and
// the seeded faults of a noisy or faulty line as the engine's hooks: data packets damaged both
// ways, one packet corrupted, dropped or doubled, an acknowledgement dropped, a host that stops
// acknowledging, a failure packet or a stall in the middle of a download, the agent signalled or
// its key typed, a host packet in the middle of an upload; and around the engine, on the line
// itself, telnet commands, a host that stops reading and a flood once the script is over. The
// reports of what happened go to standard error, in the words the tests read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "host/host_fields.h"
#include "host/host_hooks.h"
#include "host/host_session.h"
#include "host/host_transfer.h"
#include "line.h"
#include "options.h"

namespace bphost {

using File = HostFile;

class Host : public HostHooks {
public:
    Host(const HostOptions& options, Line& line);
    // The whole run; the exit code.
    int run();

    // The engine's hooks: bphost's faults.
    TransmitPlan before_transmit(int seq, const HostSlot& slot, bool first,
                                 long data_sent) override;
    bool before_ack(int seq, bool primary, long acks_sent) override;
    Arrival on_arrival(int seq, const uint8_t* bytes, size_t length) override;
    [[nodiscard]] bool frozen() const override;
    bool before_data(long packets) override;
    bool before_end(long packets) override;
    void after_data(long packets) override { signal_if_due(packets); }
    bool answered_instead(int seq, long taken) override;

    // The engine's reports.
    [[nodiscard]] bool tracing() const override { return o_.verbose; }
    void trace(const std::string& what) override;
    void agent_failure(std::string_view text) override;
    void gave_up(GiveUp why, long count) override;
    void enq_answered() override;
    void no_answer(bool line_closed) override;
    void identification(bool ok, std::string_view got, unsigned sum) override;
    void agreed(const HostParams& params) override;
    void unexpected(std::string_view where, std::string_view packet) override;
    void exchange_restarted(int count) override;
    void resume_answered(const TransferName& name, bool matched, int64_t size,
                         int64_t check) override;
    void download_done(const TransferName& name, int64_t sent, int64_t offset,
                       long packets) override;
    void upload_resume_asked(const TransferName& name, uint32_t size, uint32_t check) override;
    void upload_resume_refused(const TransferName& name) override;
    void upload_restarted(const TransferName& name) override;
    void upload_info(const TransferName& name, const AgentFileInfo& info) override;
    void upload_done(const TransferName& name, int64_t received, long packets, bool resumed,
                     int64_t resumed_at) override;
    void file_error(const TransferName& name, std::string_view what) override;

private:
    // How an action ended.
    enum class Outcome { done, agent_failed, lost };

    bool open_exchange(bool& gave_up);
    bool run_actions(bool& gave_up);
    void report_counts();
    Outcome run_action(const Action& a);
    Outcome exchange_again(const Action& a);
    Outcome outcome_of(HostOutcome o);
    Outcome download(const Action& a);
    Outcome send_failure();
    void signal_if_due(long packets);
    Outcome upload(const Action& a);
    [[nodiscard]] File open_upload_sink();
    void compare_upload(const Action& a, std::FILE* sink);
    Outcome send_simple(const std::string& payload);
    void send_endless_subnegotiation(uint32_t text_bytes);
    void send_telnet_requests(uint32_t count);
    void serve_until_exit();
    void report_line_faults();

    [[nodiscard]] bool noise_hits(uint64_t& state);
    [[nodiscard]] FrameDamage choose_damage(const HostSlot& slot);

    void report(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void set_fault(int code);

    const HostOptions& o_;
    Line& line_;
    HostSession session_;
    static constexpr size_t STREAM_BUFFER_SIZE = 65536;
    std::unique_ptr<char[]> stream_buffer_ = std::make_unique<char[]>(STREAM_BUFFER_SIZE);
    bool signalled_ = false;  // --signal-after has been done
    bool key_typed_ = false;  // --key-after has been done
    long stopped_after_ = 0;  // data packets before --fail-after stopped a download
    int fault_ = 0;
    uint64_t random_ = 0;
    int upload_count_ = 0;
    // The upload being received: where a resume began and what stands in front of its bytes.
    struct UploadRun {
        int64_t resume_at = 0;
        int64_t prefix = 0;  // bytes of the partial file put in front of the received ones
        bool resumed = false;
    } run_;
    // One generator per direction, so that each direction's damage depends only on its own
    // count of packets, not on how the two directions interleave.
    uint64_t tx_noise_ = 0;
    uint64_t rx_noise_ = 0;
    uint64_t damage_threshold_ = 0;  // a 32-bit draw below it damages the packet
    long damaged_sent_ = 0;
    long damaged_received_ = 0;
    long telnet_requests_ = 0;
};

}  // namespace bphost
