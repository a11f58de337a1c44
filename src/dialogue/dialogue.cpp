#include "dialogue/dialogue.h"

#include <new>

#include "link/failure.h"
#include "link/receiver.h"
#include "link/sender.h"
#include "serial/control_codes.h"
#include "serial/link_io.h"
#include "serial/rsraw.h"
#include "shell/agent.h"
#include "shell/output.h"
#include "transfer/commands.h"

namespace {

constexpr int16_t DRAIN_WAIT_S = 2;
constexpr uint16_t ECHO_LIMIT_GAP = 4;

}  // namespace

int16_t host_dialogue(Agent& a) {
    if (link_init(a) < 0) {
        return -1;
    }
    exchange_reset(a);
    a.dialogue.state = DialogueState::terminal;
    if ((a.options.flags & FLAG_ENQ_REPLY) != 0) {
        link_put_text(a, ENQ_REPLY);
    }
    for (;;) {
        int16_t r = 0;
        switch (a.dialogue.state) {
            case DialogueState::terminal:
                r = terminal_step(a);
                break;
            case DialogueState::after_dle:
                r = after_dle_step(a);
                break;
            case DialogueState::packet:
                r = packet_step(a);
                break;
        }
        if (r > 0) {
            if ((a.options.flags & FLAG_ONE_TRANSFER) != 0) {
                dialogue_end(a, 0);
                return 0;
            }
            r = 0;
        }
        if (r < 0) {
            dialogue_end(a, r);
            return r;
        }
    }
}

int16_t link_init(Agent& a) {
    // The other settings of Options are read where they are used; only the own transport
    // parameters are copies.
    TransportState& p = a.params;
    p.own_params[PARAM_BS] = static_cast<uint8_t>(a.options.block_units & 0xFF);
    for (int i = 0; i < 8; ++i) {
        p.own_params[PARAM_Q1 + i] = a.options.quote_mask[i];
    }
    if ((a.options.flags & FLAG_RESUME) != 0) {
        p.own_params[PARAM_DR] = 2;
        p.own_params[PARAM_UR] = 2;
        p.dr_in_force = 2;
        p.ur_in_force = 2;
    }
    a.file_info.valid = false;

    const uint16_t size = static_cast<uint16_t>(a.link.block_size + PACKET_BUFFER_EXTRA);
    a.packet.bytes.reset(new (std::nothrow) uint8_t[size]);
    if (!a.packet.bytes) {
        a.packet.size = 0;
        return -1;
    }
    a.packet.size = size;
    window_reset(a);

    // Without an echo buffer the echo does nothing; that is no failure.
    a.echo.bytes.reset(new (std::nothrow) char[a.link.block_size]);
    a.echo.write_pos = 0;
    a.echo.held = 0;
    a.echo.limit = a.echo.bytes && a.link.block_size > ECHO_LIMIT_GAP
                       ? static_cast<uint16_t>(a.link.block_size - ECHO_LIMIT_GAP)
                       : 0;
    return 0;
}

void exchange_reset(Agent& a) {
    a.params.bs_in_force = 4;
    quote_preset(a.quote, 1);
    a.check.method = 0;
    // The host's first packet after the reset carries the digit '1'.
    a.link.current_seq = 0;
    a.link.last_acked = 0;
}

int16_t terminal_step(Agent& a) {
    int16_t r = link_get_std(a);
    if (r == ENQ) {
        link_put_text(a, ENQ_REPLY);
        exchange_reset(a);
        return 0;
    }
    if (r == DLE) {
        a.dialogue.state = DialogueState::after_dle;
        return 0;
    }
    if (r == SUB) {
        r = link_get_std(a);
        if (r == 'I') {
            identify_reply(a);
            return 0;
        }
        // Not an identification request: the SUB was text, and so is what follows it, whatever
        // it is (an ENQ here is shown, not answered).
        out_host_char(a, static_cast<uint8_t>(SUB));
    }
    if (is_abort_key(r)) {
        return -2;
    }
    if (r >= 0 && r <= 0xFF) {
        out_host_char(a, static_cast<uint8_t>(r));
    }
    // A time-out or the host's abort: the terminal state waits for the host as long as it takes.
    return 0;
}

int16_t after_dle_step(Agent& a) {
    const int16_t r = link_get_std(a);
    if (r == DLE) {
        return 0;
    }
    if (r == 'B') {
        a.dialogue.state = DialogueState::packet;
        return 0;
    }
    a.dialogue.state = DialogueState::terminal;
    // A failed read right after a DLE ends the dialogue; any other pair (DLE ';', a stray
    // acknowledgement) is dropped.
    return r < 0 ? static_cast<int16_t>(-2) : static_cast<int16_t>(0);
}

int16_t packet_step(Agent& a) {
    a.dialogue.state = DialogueState::terminal;
    if (await_packet(a, RxState::sequence) < 0) {
        return 0;
    }
    for (;;) {
        // A packet without a type letter is refused like an unknown type.
        const uint8_t type = a.link.packet_length >= 2 ? a.packet.bytes[1] : 0;
        int16_t r = 0;
        if (type == '+') {
            r = transport_reply(a);
        } else if (type == 'T') {
            r = t_dispatch(a, false, nullptr);
        } else {
            send_failure(a, "NNot implemented");
            return 0;
        }
        // The host's next packet may have arrived while we waited for the acknowledgement of
        // our last one, in its place: it is carried out now, as if it had come here. A finished
        // transfer ends the dialogue here only when one transfer is all it runs.
        const bool goes_on = r == 0 || (r > 0 && (a.options.flags & FLAG_ONE_TRANSFER) == 0);
        if (!goes_on || !host_packet_pending(a)) {
            return r;
        }
    }
}

void identify_reply(Agent& a) {
    // The four digits are the sum of the bytes actually sent, NUL included (1132 for this text),
    // since that is what the host adds up to check the identification.
    uint16_t sum = 0;
    for (const char c : IDENTIFICATION) {
        const auto byte = static_cast<uint8_t>(c);
        rs_put(a, byte);
        sum = static_cast<uint16_t>(sum + byte);
    }
    // Plus 10000 and from the second digit on: four digits with leading zeros.
    char digits[8] = {};
    put_decimal(a, static_cast<uint32_t>(sum) + 10000U, digits);
    link_put_text(a, digits + 1);
    // The cursor points into this function's buffer, which is gone once it returns.
    a.link.decimal_cursor = nullptr;
    rs_put(a, CR);
}

void dialogue_end(Agent& a, int16_t result) {
    if (result < 0 && a.link.failure_state == FAILURE_NONE) {
        send_failure(a, "ATransfer cancelled");
    }
    if (a.link.failure_state != FAILURE_NONE) {
        // The host may still be sending after a failure: drop its bytes, and send XON after each
        // burst in case our flow control stopped it, until 2 seconds pass quiet after an XON.
        for (;;) {
            while (link_get(a, DRAIN_WAIT_S) >= 0) {
            }
            rs_put(a, XON);
            if (link_get(a, DRAIN_WAIT_S) < 0) {
                break;
            }
        }
    }
    a.packet.bytes.reset();
    a.packet.size = 0;
    a.names.local_path.path.reset();
    a.host_name.name.reset();
    a.file_info.name.reset();
    a.echo.bytes.reset();
    a.echo.write_pos = 0;
    a.echo.limit = 0;
}
