// One agent for a test, made as the entry makes it and set up by the real initialisation: open()
// hands the options down to the layers (hand_down_settings) and opens the port (rs_open), as the
// entry does; begin() runs what the dialogue runs at its start (dialogue_begin: PacketBuffer, the
// emptied window, the transfers' buffers, the exchange reset). What a test sets in the options
// before open() reaches every layer as in a run; after it, a test sets the layer's own settings.
// Whatever was opened is closed when the rig goes.
#pragma once

#include <clocale>
#include <cstdint>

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

}  // namespace test_support
