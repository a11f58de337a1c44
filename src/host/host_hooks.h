// What a host built on the engine adds around it: the faults a test host plays (a packet damaged,
// dropped or doubled on its way out, an acknowledgement withheld, a packet refused as if it had
// come damaged, a host that stops taking anything), the moments of a transfer where a script
// acts, and the reports of what happened. Every hook has a default that does nothing, so a host
// for real callers overrides only the reports, and a test's hooks double as a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/frame_codec.h"

struct HostParams;
struct HostSlot;

// What a host's packet meets on its way out.
struct TransmitPlan {
    FrameDamage damage;  // none
    bool drop = false;   // never reaches the line
    bool twice = false;  // goes out twice in a row
};

// What becomes of a sound packet of the agent's.
enum class Arrival { take, refuse, ignore };

// A download's or an upload's file as the host names it to the agent, for the reports.
struct TransferName {
    std::string wire;   // as the packet carries it (code page 932 for a DOS agent)
    std::string label;  // as the host's user reads it
};

// The agent's file information (its TI), as it came.
struct AgentFileInfo {
    char data_type = 0;
    uint8_t compression = 0;
    int64_t size = 0;
    int64_t zone_min = 0;
    int64_t created_date = 0;
    int64_t created_seconds = 0;
    int64_t modified_date = 0;
    int64_t modified_seconds = 0;
    std::string name;  // as it came: for reports only, never a path
    bool malformed = false;
};

// packets_gone: an altered acknowledgement, found out too late to send the agent what it lacks.
enum class GiveUp { timeouts, rounds, refusals, keep_alives, packets_gone };

class HostHooks {
public:
    virtual ~HostHooks() = default;

    // ---- the line's faults ----
    // A packet about to go out; data_sent counts the data packets given to the link so far.
    virtual TransmitPlan before_transmit(int /*seq*/, const HostSlot& /*slot*/, bool /*first*/,
                                         long /*data_sent*/) {
        return {};
    }
    // An acknowledgement about to go out (primary: of a packet taken, counted in acks_sent);
    // false keeps it off the line.
    virtual bool before_ack(int /*seq*/, bool /*primary*/, long /*acks_sent*/) { return true; }
    // A sound packet from the agent.
    virtual Arrival on_arrival(int /*seq*/, const uint8_t* /*bytes*/, size_t /*length*/) {
        return Arrival::take;
    }
    // A host that takes nothing more and acknowledges nothing, but answers enquiries.
    [[nodiscard]] virtual bool frozen() const { return false; }

    // ---- a transfer's moments ----
    // Before data packet number packets + 1 of a download: false stops the download there
    // (every packet acknowledged), for a script to go on.
    virtual bool before_data(long /*packets*/) { return true; }
    // Before TC, after the last data packet: false stops there as well.
    virtual bool before_end(long /*packets*/) { return true; }
    // After each data packet sent or received.
    virtual void after_data(long /*packets*/) {}
    // A packet of the agent's taken in an upload, number `taken` of the upload (from 1), its
    // failure packet aside: true when the host answers it in a way of its own, and the packet is
    // then neither used nor acknowledged.
    virtual bool answered_instead(int /*seq*/, long /*taken*/) { return false; }

    // ---- reports ----
    [[nodiscard]] virtual bool tracing() const { return false; }
    virtual void trace(const std::string& /*what*/) {}
    virtual void agent_failure(std::string_view /*code_and_text*/) {}
    virtual void gave_up(GiveUp /*why*/, long /*count*/) {}
    virtual void enq_answered() {}
    virtual void no_answer(bool /*line_closed*/) {}
    virtual void identification(bool /*ok*/, std::string_view /*got*/, unsigned /*sum*/) {}
    virtual void agreed(const HostParams& /*params*/) {}
    // A packet of the agent's that has no place where it came.
    virtual void unexpected(std::string_view /*where*/, std::string_view /*packet*/) {}
    virtual void exchange_restarted(int /*count*/) {}
    virtual void resume_answered(const TransferName& /*name*/, bool /*matched*/, int64_t /*size*/,
                                 int64_t /*check*/) {}
    virtual void download_done(const TransferName& /*name*/, int64_t /*sent*/, int64_t /*offset*/,
                               long /*packets*/) {}
    virtual void upload_resume_asked(const TransferName& /*name*/, uint32_t /*size*/,
                                     uint32_t /*check*/) {}
    virtual void upload_resume_refused(const TransferName& /*name*/) {}
    virtual void upload_restarted(const TransferName& /*name*/) {}
    virtual void upload_info(const TransferName& /*name*/, const AgentFileInfo& /*info*/) {}
    virtual void upload_done(const TransferName& /*name*/, int64_t /*received*/, long /*packets*/,
                             bool /*resumed*/, int64_t /*resumed_at*/) {}
    virtual void file_error(const TransferName& /*name*/, std::string_view /*what*/) {}
};
