// The one retry on EINTR, in the lowest library that makes system calls: the network connect
// uses it, and so do the platform, the host and kovterm above it.
#pragma once

#include <cerrno>

// Runs a system call again while it fails with EINTR.
template <typename Call>
auto retry_eintr(Call call) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}
