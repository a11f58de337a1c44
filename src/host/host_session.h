// The host's side of one exchange with an agent: the start (ENQ, repeated while the agent is
// silent; the agent's answer; SUB 'I' and its identification; the host's text; the '+' offer and
// the agent's reply, from which the parameters in force follow as the agent computes them), and
// the start again when the agent shows that it has lost the exchange. The transfers
// (host_transfer.h) run on a session once it is open.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host_hooks.h"
#include "host/host_line.h"
#include "host/host_link.h"

// The host's own '+' offer: WS WR BS CM DQ TL Q1..Q8 DR UR FI. Two packets ahead, 2048-byte
// blocks, CRC-16, the usual quoting, resume both ways, file information.
inline const std::vector<uint8_t> HOST_DEFAULT_OFFER = {2,    2, 16, 1, 1, 0, 0x14, 0x00, 0xD4,
                                                        0x00, 0, 0,  0, 0, 2, 2,    1};

// The parameters in force after the '+' exchange, computed from the offer and the agent's
// reply as both ends compute them.
struct HostParams {
    std::vector<uint8_t> offer;
    std::array<uint8_t, 17> reply{};  // the agreed values as the reply carries them
    size_t reply_count = 0;           // parameter bytes the reply had
    bool short_offer = false;         // fewer than 13 bytes: quoting from DQ, DR UR FI kept
    int window = 0;                   // packets the host sends ahead (the reply's WR: index 0)
    int agent_window = 0;             // packets the agent sends ahead (index 1)
    size_t block_bytes = 512;         // BS x 128, at most what an agent receives
    CheckMethod method = CheckMethod::checksum;
    QuoteTable quote;
    uint8_t download_resume = 0;  // DR
    uint8_t upload_resume = 0;    // UR
    uint8_t file_info = 1;        // FI
};

struct StartSettings {
    int enq_count = 1;                // ENQs at the start (0: wait for the agent's own answer)
    int64_t enq_interval_ms = 10000;  // an ENQ again after this much silence
    long enq_tries = 8;               // ENQs again before the host gives up
    bool identify = false;
    std::vector<std::string> texts;  // the host's text, as it goes on the line
    bool plus = true;
    std::vector<uint8_t> offer = HOST_DEFAULT_OFFER;
    int max_restarts = 3;  // starts again after the agent lost the exchange
};

// Results of the start's steps.
enum class StartResult { open, no_answer, closed, refused, mismatch };

struct HostSession {
    HostSession(HostLine& line, HostHooks& hooks) : link(line, hooks) {}
    HostLink link;
    StartSettings start;
    HostParams params;
    int restarts = 0;
    bool identification_ok = true;
    // Files of 4 GiB and more are refused, as the protocol's 32-bit sizes require; a test host
    // turns this off to offer what it is told.
    bool keep_to_size_limit = true;
};

// ENQ until the agent answers with DLE '+' '+' DLE '0'; the link reset for the exchange.
[[nodiscard]] StartResult host_start(HostSession& s);
// SUB 'I' and the agent's identification, checked: the text, a NUL, the sum of its 18 bytes as
// four digits, CR. A wrong one is told (identification_ok false); only a closed line ends it.
[[nodiscard]] StartResult host_identify(HostSession& s);
// The offer, the agent's reply and its acknowledgement; the parameters in force from then on.
[[nodiscard]] StartResult host_offer(HostSession& s);
// The whole start: ENQ, the identification when asked, the texts, the offer.
[[nodiscard]] StartResult host_open(HostSession& s);
// After WAIT_RESTART: the start again, a bounded number of times. False when it is spent or
// the start failed.
[[nodiscard]] bool host_restart(HostSession& s);

// What the '+' exchange agrees, from the host's offer and the reply's bytes.
[[nodiscard]] HostParams host_params(const std::vector<uint8_t>& offer, const uint8_t* reply,
                                     size_t reply_count);
// The identification the agent sends: the text, its NUL, the four-digit sum, CR.
[[nodiscard]] std::string identification_expected();
