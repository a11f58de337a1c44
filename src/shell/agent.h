// The whole run's state in one object: the entry makes it, a test makes it afresh. Each member is
// a plain record owned by its subsystem; every operation takes the agent as its first argument.
#pragma once

#include <array>

#include "dialogue/dialogue.h"
#include "dialogue/transport_params.h"
#include "link/check.h"
#include "link/link_state.h"
#include "link/quote.h"
#include "platform/charset.h"
#include "platform/machine.h"
#include "serial/link_io.h"
#include "serial/rsraw.h"
#include "shell/options.h"
#include "shell/output.h"
#include "shell/prompts.h"
#include "transfer/commands.h"
#include "transfer/download.h"
#include "transfer/fields.h"
#include "transfer/file_info.h"
#include "transfer/names.h"
#include "transfer/progress.h"
#include "transfer/upload.h"

struct Agent {
    explicit Agent(Machine& m) : machine(m) {}
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    Machine& machine;

    // shell
    Options options;
    RunSettings settings;
    OutputState output;
    TextEdge text_edge;
    PromptState prompt;
    // The receive ring's memory; before rs_open its first byte is port_select.
    std::array<uint8_t, RING_SIZE> ring_memory{};

    // serial
    RsRaw rs;
    LinkIo io;

    // link
    CheckState check;
    QuoteTable quote;
    LinkState link;
    SendWindow window;
    PacketBuffer packet;

    // dialogue
    DialogueContext dialogue;
    TransportState params;

    // transfer
    HostFileName host_name;
    NameState names;
    FileInfo file_info;
    FieldCursor fields;
    ProgressState progress;
    EchoBuffer echo;
    UploadNames upload_names;
};
