// The run: options, port open, log open, start message, dialogue, port closed, end message, log
// closed. The dialogue's result becomes the exit code, of which the caller keeps the low 8 bits.
#pragma once

#include <cstdint>

struct Agent;

[[nodiscard]] int16_t kov_run(Agent& a, int argc, char** argv, char** envp);
