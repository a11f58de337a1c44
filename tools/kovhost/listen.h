// Many callers at once: kovhost serve --listen.
#pragma once

#include <functional>
#include <string>

struct ListenOptions {
    std::string address;
    unsigned max_callers = 16;
};
// Accepts callers on address ("tcp:[HOST:]PORT" or "telnet:[HOST:]PORT"), each served by
// serve_one(fd) in a process of its own; returns kovhost's exit code.
int listen_for_callers(const ListenOptions& listen, const std::function<int(int fd)>& serve_one);
