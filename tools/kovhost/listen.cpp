// A stand-in until the listener is built: --listen is refused.
#include "listen.h"

#include <cstdio>

int listen_for_callers(const ListenOptions& /*listen*/,
                       const std::function<int(int fd)>& /*serve_one*/) {
    std::fputs("--listen is not built yet\n", stderr);
    return 1;
}
