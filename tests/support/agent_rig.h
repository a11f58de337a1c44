// One agent for a test, made as the entry makes it and set up by the real initialisation: the one
// rig every test bench builds on. open() hands the options down to the layers
// (hand_down_settings) and opens the port (rs_open), as the entry does; open_link() makes what
// the link layer starts with (link_open: PacketBuffer for the block size, the emptied window)
// under the quoting an exchange starts with; begin() runs what the dialogue runs at its start
// (dialogue_begin: the same, the transfers' buffers, the exchange reset). What a test sets in the
// options before open() reaches every layer as in a run; after it, a test sets the layer's own
// settings. Whatever was opened is closed when the rig goes.
#pragma once

#include <clocale>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "codec/quote.h"
#include "dialogue/dialogue.h"
#include "link/link_context.h"
#include "platform/sim_machine.h"
#include "serial/rsraw.h"
#include "shell/agent.h"
#include "transfer/transfer_context.h"

namespace test_support {

template <class M = SimMachine>
class BasicAgentRig {
public:
    // The messages in the source's language, Japanese, whatever the test's environment asks.
    BasicAgentRig() { std::setlocale(LC_MESSAGES, "C"); }
    ~BasicAgentRig() { close(); }
    BasicAgentRig(const BasicAgentRig&) = delete;
    BasicAgentRig& operator=(const BasicAgentRig&) = delete;

    // The options handed down and the port opened (for the sim, its line attached there).
    void open(uint8_t port_select = 0) {
        hand_down_settings(a);
        if constexpr (requires { m.attach_line(0); }) m.attach_line(port_select);
        rs_open(a.serial, port_select);
        opened_ = true;
    }

    // open() unless done, then the link's start: PacketBuffer and the emptied window (the result
    // of link_open), and preset 1 quoting, as the exchange's reset leaves it.
    int16_t open_link() {
        if (!opened_) open();
        quote_preset(a.link.quote, 1);
        return link_open(a.link);
    }

    // open() unless done, then the dialogue's start; the result of dialogue_begin.
    int16_t begin() {
        if (!opened_) open();
        begun_ = true;
        return dialogue_begin(a.dialogue);
    }

    // The buffers released and the port put back, as the end of a run does.
    void close() {
        if (begun_) {
            link_close(a.link);
            transfer_end(a.transfer);
            begun_ = false;
        }
        if (opened_) {
            rs_close(a.serial);
            opened_ = false;
        }
    }

    M m;
    Agent a{m};

private:
    bool opened_ = false;
    bool begun_ = false;
};

using AgentRig = BasicAgentRig<>;

// A packet from the host as the receiver leaves it: its bytes (sequence digit first) in a
// PacketBuffer of their size and the 16 bytes beyond.
inline void hold_received(Agent& a, std::string_view bytes) {
    a.link.packet.size = static_cast<uint16_t>(bytes.size() + PACKET_BUFFER_EXTRA);
    a.link.packet.bytes = std::make_unique<uint8_t[]>(a.link.packet.size);
    std::memcpy(a.link.packet.bytes.get(), bytes.data(), bytes.size());
    a.link.packet.length = static_cast<uint16_t>(bytes.size());
}

}  // namespace test_support
