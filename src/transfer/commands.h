// Transfer commands: the host's 'T' packets that reach the dispatch loop, no download running.
// TD, TU and Tu start a transfer and run it to its result, TI is taken, every other letter is
// refused; inside a download its own dispatch takes them (download_dispatch). Each command is
// acknowledged where the step it starts says so, never on receipt.
#pragma once

#include <cstdint>

#include "transfer/transfer_result.h"

struct TransferContext;

[[nodiscard]] int16_t t_dispatch(TransferContext& t);
