// The link layer's records: the one packet buffer, the ten-slot send-ahead window (slots remember
// where a packet's bytes can be found again, never the bytes), the sender's and the receiver's
// state, and whether a failure packet has passed.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "codec/block_units.h"
#include "codec/check.h"

struct FileInfo;

// What PacketBuffer is first made for: the agent's own offer, BS 16.
constexpr uint16_t DEFAULT_BLOCK_BYTES = 16 * BLOCK_UNIT_BYTES;
constexpr uint16_t PACKET_BUFFER_EXTRA = 16;

// A kept packet's quoting when it goes with the table in force, not a preset of its own.
constexpr int16_t TABLE_IN_FORCE = -1;

enum class SlotKind : int16_t { data = 0, file_info = 1, text = 2, failure = 0x46 };
// Pending: a packet sent and not yet acknowledged, or one received and not yet acknowledged.
enum class SlotState : int16_t { free = 0, pending = 1 };

// The packet receiver's thirteen states (link/receiver.h); every run ends in wait_dle.
enum class RxState : int16_t {
    wait_dle = 1,
    after_dle = 2,
    sequence = 3,
    packet_bytes = 4,
    first_check = 5,
    more_check = 6,
    verify = 7,
    verify_sum = 8,
    accept = 9,
    nak = 10,
    ack = 11,
    enquire = 12,
    resend = 13,
};

// What is wrong with the packet being received: too many bytes, a control code that should have
// come quoted, or the operator's abort key during its bytes.
enum class RxFault : int16_t { none = 0, too_long = 1, raw_control = 2, abandoned = 3 };

struct SendSlot {
    SlotState state = SlotState::free;
    SlotKind kind = SlotKind::data;
    uint16_t length = 0;
    std::FILE* file = nullptr;
    uint32_t offset = 0;
    // A file information packet is built again from this record each time it goes out.
    const FileInfo* info = nullptr;
    // The few bytes of a packet that is neither file data nor file information (the '+' reply,
    // Tr, TC, Tf, Fr, a failure), so that a resend, or the transmission after a wait for room,
    // sends these bytes and not what PacketBuffer holds by then.
    // 24 holds the longest Tr: "Tr", then two ten-digit numbers, each with its space.
    static constexpr int KEPT_SIZE = 24;
    std::array<uint8_t, KEPT_SIZE> kept{};
    uint16_t kept_length = 0;
    // The check method the kept packet first went out with: a resend of the '+' reply must
    // carry the checksum the host still expects, not the method agreed in it.
    CheckMethod kept_method = CheckMethod::checksum;
    // The quote preset the kept packet first went out with, or TABLE_IN_FORCE: the '+' reply
    // goes again with every control code quoted, as a host that lost it still reads.
    int16_t kept_preset = TABLE_IN_FORCE;
};

using SendWindow = std::array<SendSlot, 10>;

struct PacketBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    uint16_t size = 0;  // block_bytes + 16 when made
    // The packet it holds: a received one sequence digit first, one to send type letter first.
    uint16_t length = 0;
};

// Whether a failure packet has passed, and which way: at most one goes in a run. Once one has,
// no NAK goes out any more and the end of the exchange drains the line.
enum class FailureState : int16_t { none = 0, sent = 1, received = 2 };

// The sender's state (link/sender.h): the window's numbers and the send-ahead in force. The
// receiver moves current_seq as it takes a host packet, and last_acked with an acknowledgement.
struct SenderState {
    int16_t current_seq = 0;
    int16_t last_acked = 0;
    // The slot whose data packet PacketBuffer holds now, or -1: a resend of it reads nothing.
    int16_t cached_seq = -1;
    int16_t send_ahead = 0;
    // Up by three for each resend round, down by one for each packet acknowledged: at 12 the
    // send-ahead stops.
    int16_t error_count = 0;
    // The slot whose packet slot_transmit sent last, or -1 once a new packet is started or a host
    // packet accepted: tells a resend while draining that the end mark has already gone out.
    int16_t transmitted_seq = -1;
    // resend_pending is sending again: current_seq walks back over packets already sent, from
    // the slot after resend_start (last_acked when the outermost round began) to resend_end
    // (current_seq then, the newest packet).
    bool resending = false;
    int16_t resend_start = 0;
    int16_t resend_end = 0;
    // The number of a new packet that waits for room behind nine outstanding (a send-ahead of
    // 8), or -1: its number has come round to last_acked's, and outstanding counts it as the
    // tenth, not as none.
    int16_t tenth_seq = -1;
};

// The receiver's state (link/receiver.h): the state to run next, the packet being received, the
// enquiries, and the counts that decide when it gives up.
struct ReceiverState {
    RxState rx_state = RxState::wait_dle;
    // How many of the packet's bytes in PacketBuffer the receiver has run its check over: it
    // checks them at the end of the packet, in one run.
    uint16_t checked_length = 0;
    int16_t check_bytes_left = 0;
    RxFault rx_error = RxFault::none;
    int16_t enq_replies = 0;
    int16_t enq_digit = 0;
    // Set as a host packet is accepted: the packet's number follows the one that slot_transmit
    // sent last. The host numbers a new packet after the latest one it holds, so it has received
    // ours, even when its acknowledgement was lost on the way.
    bool accepted_after_own = false;
    // The number of the host's latest packet taken in this exchange, or -1.
    int16_t host_seq = -1;
    // How many packets the host may send ahead (the agreed window it reads as its WS): as many
    // follow a damaged one on the line before the host hears of it.
    int16_t host_send_ahead = 0;
    // NAKs since the last packet taken in sequence, lowered by one for every two other good
    // packets (duplicates and strays).
    int16_t nak_count = 0;
    int16_t good_run = 0;
    // Of those NAKs, the ones for a damaged packet (a check that failed, a byte that should have
    // come quoted, too many bytes): a line that damages packet after packet is told apart from
    // a silent host.
    int16_t damage_naks = 0;
    // Time-outs in a row while acknowledgements are awaited; anything the host answers clears it.
    int16_t silent_waits = 0;
    // Refusals that cost no NAK: the packets that follow a refused one in the host's send-ahead,
    // sound or damaged, are lost with it and go again in the host's next round. Set by each
    // counted NAK; the host's ENQ, which starts that round, ends them.
    int16_t free_refusals = 0;
    // Since the last progress (an acknowledgement that frees a packet, or a packet accepted):
    // the resends the host asked for, and the enquiries that asked it where it stands.
    int16_t resend_rounds = 0;
    int16_t enquiries = 0;
    // The latest enquiry followed the host's NAK (it refused what it got), not a silence.
    bool host_refused = false;
    // The acknowledgement that passed several packets (a wide window) which the latest enquiry
    // checks, or -1.
    int16_t checked_ack = -1;
};

constexpr int16_t next_seq(int16_t n) {
    return n == 9 ? 0 : n + 1;
}
constexpr int16_t previous_seq(int16_t n) {
    return n == 0 ? 9 : n - 1;
}
// The packets sent or accepted after last_acked, 0 to 9, the newest included; 10 while a new
// packet waits behind nine.
constexpr int16_t outstanding(const SenderState& s) {
    const auto n = static_cast<int16_t>((s.current_seq - s.last_acked + 10) % 10);
    return n == 0 && s.current_seq == s.tenth_seq && !s.resending ? 10 : n;
}
// During a resend, how far a number lies into the round: 0 its start, up to 9 (the newest
// packet, 10 when it is a tenth that waits, its number the start's).
constexpr int16_t resend_position(const SenderState& s, int16_t seq) {
    return static_cast<int16_t>((seq - s.resend_start + 10) % 10);
}
constexpr int16_t resend_span(const SenderState& s) {
    const int16_t n = resend_position(s, s.resend_end);
    return n == 0 ? 10 : n;
}
// During a resend, whether the host has acknowledged seq already (an acknowledgement of a later
// packet of the round came while it waited to go again): it need not go.
constexpr bool acknowledged_in_resend(const SenderState& s, int16_t seq) {
    return s.resending && resend_position(s, s.last_acked) >= resend_position(s, seq);
}

// A pending data slot with neither a file nor kept bytes holds a packet received from the host:
// every packet of our own names its file, is file information, or keeps its bytes.
inline bool holds_host_packet(const SendSlot& slot) {
    return slot.state == SlotState::pending && slot.kind == SlotKind::data &&
           slot.file == nullptr && slot.kept_length == 0;
}
