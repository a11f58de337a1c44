// The driver mode: one caller on one line, as a BBS runs an external protocol. send offers each
// file in turn as a download, under its DOS name; receive asks the caller to upload each name
// into the directory, by way of NAME.part. Each file's result goes to the messages and to the
// DSZLOG line; the exit code is 0 only when every file went whole, else the code of the first
// failure's cause.
#pragma once

#include <csignal>

#include "options.h"

namespace kovhost {

// The causes a run ends with, as exit codes.
enum class Cause : int {
    none = 0,
    usage = 1,
    local_file = 2,  // a file to send cannot be read, is no regular file or is 4 GiB or more
    line = 3,        // the line cannot be opened
    no_answer = 4,   // the caller never answered ENQ, or the start failed
    exists = 5,      // receive: a file of that name exists, and --rename was not given
    refused = 6,     // the caller's failure packet (file not found, cannot create, abort ...)
    write = 7,       // receive: the disk is full, a write failed, or --max-bytes was passed
    lost = 8,        // the line closed, or the caller stopped answering, in the middle
    protocol = 9,    // the caller sent what has no place in the exchange
};

// The whole run; the exit code. A signal noted in stop ends it after telling the caller.
[[nodiscard]] int run(const KovhostOptions& options, const volatile std::sig_atomic_t* stop);

}  // namespace kovhost
