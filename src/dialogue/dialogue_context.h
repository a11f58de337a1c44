// The dialogue's records: the transfer context it dispatches to (and through it the link), the
// settings it takes from the run's options, the state of the dispatch loop, and the transport
// parameters (the agent's own, the defaults and the agreed ones).
#pragma once

#include <cstdint>

#include "codec/quote.h"
#include "dialogue/dialogue.h"
#include "dialogue/transport_params.h"
#include "transfer/transfer_context.h"

struct DialogueSettings {
    bool enq_reply = true;     // off with option e: no ENQ reply before the host's ENQ
    bool one_transfer = true;  // off with option c: one finished transfer ends the dialogue
    bool resume = false;       // option r: resumes are offered and allowed
    uint8_t block_units = 16;  // option w or a speed: BS of the agent's own parameters
    QuoteMask quote_mask{0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00};  // option k
    // KOVWAIT: how long the terminal state waits for a packet from the host (the first byte, at
    // the start) when no key can end the wait; 0 waits for ever.
    int16_t first_byte_wait_s = FIRST_BYTE_WAIT_S;
    uint8_t window_offer = WINDOW_OFFER_MAX;  // KOVWINDOW: WS and WR of the own parameters
};

struct DialogueContext {
    explicit DialogueContext(TransferContext& t) : transfer(t), link(t.link), console(t.console) {}
    DialogueContext(const DialogueContext&) = delete;
    DialogueContext& operator=(const DialogueContext&) = delete;

    TransferContext& transfer;
    LinkContext& link;
    ConsoleSink& console;
    DialogueSettings settings;
    DialogueState state = DialogueState::terminal;
    // The end has begun (the failure packet, the drain, the release): no packet is taken any
    // more, and one left unanswered stays so.
    bool ending = false;
    // When the terminal state's bound starts: the start, the last packet or transfer (the DOS
    // clock's seconds of the day).
    int32_t packet_mark_s = 0;
    TransportState params;
};
