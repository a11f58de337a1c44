// The serial layer's records: the machine it drives, the rsraw driver's state and the memory of
// its receive ring, the byte layer's state, the prompts' second, and the console sink that its
// messages (and every layer's above) go to. The layers above hold a reference to it.
#pragma once

#include <array>
#include <cstdint>

#include "platform/console_sink.h"
#include "platform/machine.h"
#include "serial/link_io.h"
#include "serial/prompts.h"
#include "serial/rsraw.h"

struct SerialContext {
    SerialContext(Machine& m, ConsoleSink& c) : machine(m), console(c) {}
    SerialContext(const SerialContext&) = delete;
    SerialContext& operator=(const SerialContext&) = delete;

    Machine& machine;
    ConsoleSink& console;
    RsRaw rs;
    LinkIo io;
    PromptState prompt;
    // The receive ring's memory, for the whole run.
    std::array<uint8_t, RING_SIZE> ring_memory{};
};
