// The packet receiver over arbitrary host bytes, in both modes, as its callers run it: the
// dispatch loop's and the download's await_packet, the sender's window_drain, or packet_receive
// itself, call after call until the line is dead.
//
// Input: four settings bytes, then the host's bytes.
//   0: bits 0-1 check method, 2-3 quote preset, 4 sending mode, 5 first state 3 (after DLE 'B')
//      instead of 1, 6 through the caller (await_packet or window_drain) instead of
//      packet_receive, 7 message level 2 instead of 0
//   1: block size 16 x n (0: 2048)
//   2: the sequence number the receiver starts at
//   3: bits 0-1 send_ahead 0, 1, 2 or 8 (the host's agreed send-ahead the same), 2-3 packets
//      pending in sending mode (a text, a file information, data packets read back from a
//      file; 3 with a send-ahead of 8 is a full window of nine), 4 a failure packet has passed,
//      5-7 NAKs so far x 2
#include <cstdio>
#include <memory>

#include "fuzz_support.h"
#include "link/failure.h"
#include "link/receiver.h"
#include "link/sender.h"
#include "shell/agent.h"
#include "support/agent_rig.h"

namespace {

constexpr int MAX_CALLS = 4096;

// The results the receiver may give, whichever state it ends in.
// A host packet is taken in either mode (the host may send one while the agent waits for its
// acknowledgements).
bool known_result(int16_t r) {
    if (r == 1 || r == 0 || r == -1 || r == RX_ABANDONED || r == RX_TOO_MANY_NAKS) return true;
    if (r == LINK_HOST_ABORT) return true;
    // The sim gives no key; a dead line gives the abort key's value.
    return r == LINK_ABORT_KEY;
}

void check_state(const Agent& a) {
    const SenderState& tx = a.link.sender;
    const ReceiverState& rx = a.link.receiver;
    FUZZ_CHECK(tx.current_seq >= 0 && tx.current_seq <= 9);
    FUZZ_CHECK(tx.last_acked >= 0 && tx.last_acked <= 9);
    FUZZ_CHECK(rx.rx_state >= RxState::wait_dle && rx.rx_state <= RxState::resend);
    // At most block_bytes + 3 stored bytes, and the NUL a failure packet's text gets.
    FUZZ_CHECK(a.link.packet.length <= a.link.block_bytes + 4u);
    FUZZ_CHECK(a.link.packet.length <= a.link.packet.size);
    FUZZ_CHECK(rx.nak_count >= 0);
    FUZZ_CHECK(rx.damage_naks >= 0);
    FUZZ_CHECK(rx.free_refusals >= 0 && rx.free_refusals <= 8);
    FUZZ_CHECK(rx.enq_replies >= 0 && rx.enq_replies <= 2);
}

// A packet accepted for the caller: its digit first, its slot pending, and the callers see it as
// waiting to be taken (a packet that none of them sees is never answered).
void check_accepted(const Agent& a) {
    const int16_t seq = a.link.sender.current_seq;
    FUZZ_CHECK(a.link.packet.length >= 1);
    FUZZ_CHECK(a.link.packet.bytes[0] == '0' + seq);
    FUZZ_CHECK(a.link.window[seq].state == SlotState::pending);
    FUZZ_CHECK(host_packet_pending(a.link));
}

// The caller takes the accepted packet, as the dispatch loop and the download do.
void take(Agent& a) {
    check_accepted(a);
    send_ack(a.link, a.link.sender.current_seq);
}

// Packets of the agent's own, sent before the host's bytes come, as the dialogue and the upload
// leave them: a text, a file information, a data packet that a resend reads back from its file.
void send_pending(Agent& a, int count, std::FILE* data_file) {
    for (int i = 0; i < count; ++i) {
        if (i == 0) {
            (void)send_text(a.link, "TC");
        } else if (i == 1) {
            (void)send_file_info(a.link, a.transfer.file_info, 0);
        } else {
            a.link.sender.current_seq = next_seq(a.link.sender.current_seq);
            SendSlot& slot = a.link.window[a.link.sender.current_seq];
            slot.kind = SlotKind::data;
            slot.file = data_file;
            slot.offset = 0;
            a.link.sender.cached_seq = -1;
            // No more data than a block holds, as the upload sends.
            const uint16_t data = a.link.block_bytes < 32 ? a.link.block_bytes : 32;
            (void)packet_send(a.link, static_cast<uint16_t>(1 + data));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t modes = in.take();
    const uint8_t block = in.take();
    const uint8_t seq = in.take();
    const uint8_t window = in.take();

    test_support::AgentRig rig;
    SimMachine& m = rig.m;
    fuzz::HostLine host(m);
    Agent& a = rig.a;
    // PacketBuffer is made for the block size, as the dialogue makes it.
    a.link.block_bytes = block == 0 ? DEFAULT_BLOCK_BYTES : static_cast<uint16_t>(block * 16);
    FUZZ_CHECK(rig.begin() == 0);

    a.link.check.method = check_method_from_number(modes & 3);
    quote_preset(a.link.quote, static_cast<int16_t>((modes >> 2) & 3));
    const ReceiveMode mode = (modes & 0x10) != 0 ? ReceiveMode::sending : ReceiveMode::receiving;
    const RxState first_state = (modes & 0x20) != 0 ? RxState::sequence : RxState::wait_dle;
    const bool through_caller = (modes & 0x40) != 0;
    a.shell.options.message_bits = (modes & 0x80) != 0 ? 2 : 0;

    a.link.sender.current_seq = a.link.sender.last_acked = static_cast<int16_t>(seq % 10);
    constexpr int16_t AHEAD[4] = {0, 1, 2, 8};
    a.link.sender.send_ahead = AHEAD[window & 3];
    a.link.receiver.host_send_ahead = a.link.sender.send_ahead;
    a.link.failure_state = (window & 0x10) != 0 ? FailureState::sent : FailureState::none;
    a.link.receiver.nak_count = static_cast<int16_t>((window >> 5) * 2);

    std::FILE* data_file = std::tmpfile();
    FUZZ_CHECK(data_file != nullptr);
    for (int i = 0; i < 64; ++i) std::fputc('a' + i % 26, data_file);
    std::fflush(data_file);
    if (mode == ReceiveMode::sending) {
        // No more than the window takes, so that nothing waits before the host's bytes come.
        int pending = (window >> 2) & 3;
        if (pending == 3 && a.link.sender.send_ahead == 8) pending = 9;
        if (pending > a.link.sender.send_ahead + 1) pending = a.link.sender.send_ahead + 1;
        send_pending(a, pending, data_file);
    }
    std::string sent = m.take_sent();

    host.send(in.rest(), in.rest_size());
    for (int call = 0; call < MAX_CALLS; ++call) {
        const bool dead = m.line_closed();
        int16_t r = 0;
        if (mode == ReceiveMode::receiving && through_caller) {
            r = await_packet(a.link, call == 0 ? first_state : RxState::wait_dle);
            FUZZ_CHECK(r == 0 || r == -1);
            check_state(a);
            if (r == 0) take(a);
        } else if (mode == ReceiveMode::sending && through_caller &&
                   outstanding(a.link.sender) > 0) {
            r = window_drain(a.link, 0);
            FUZZ_CHECK(known_result(r));
            check_state(a);
            // Drained, or ended by a host packet that waits to be taken, the next after ours.
            if (r == 0) FUZZ_CHECK(outstanding(a.link.sender) == 0);
            if (r == 1) {
                FUZZ_CHECK(outstanding(a.link.sender) == 1);
                take(a);
            }
        } else {
            a.link.receiver.rx_state = call == 0 ? first_state : RxState::wait_dle;
            r = packet_receive(a.link, mode);
            FUZZ_CHECK(known_result(r));
            check_state(a);
            if (r == 1) take(a);
        }
        // A failed call ends the caller's transfer: a host packet it leaves pending is refused by
        // the failure packet that follows (or one that has passed already), never taken.
        if (r < 0 && host_packet_pending(a.link)) {
            send_failure(a.link, "ATransfer cancelled");
            window_reset(a.link);
        }
        // Nothing accepted is left behind untaken.
        if (r >= 0) FUZZ_CHECK(!host_packet_pending(a.link));
        sent += m.take_sent();
        if (fuzz::tracing()) std::fprintf(stderr, "call %d: %d\n", call, r);
        if (dead && r < 0) break;
    }
    rs_close(a.serial);
    fuzz::trace_run(m, sent, 0);
    std::fclose(data_file);
    return 0;
}
