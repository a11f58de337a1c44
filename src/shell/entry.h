// The run: options, each layer's settings handed down, port open, log open, start message,
// dialogue, port closed, end message, log closed. The dialogue's result becomes the exit code, of
// which the caller keeps the low 8 bits. Refused options end the run before the port opens, with
// exit code 1 (or 2 without memory).
#pragma once

#include <cstdint>

struct Agent;

[[nodiscard]] int16_t kov_run(Agent& a, int argc, char** argv, char** envp);

// The process exit code of a run's result: its low 8 bits, except that a failure whose low
// bits are 0 must not read as a finished transfer.
[[nodiscard]] int exit_code(int16_t result);
