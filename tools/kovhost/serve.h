// kovhost serve: a file area for callers at plain terminals. One caller on standard input and
// output (telnet under it with --telnet, as systemd or inetd hand a connection over), on a socket
// handed over, one caller after another on a serial line, or many at once with --listen.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "serve/caller_text.h"

// The seam with the listener: these two stand outside kovhost's namespace, as listen.h does.
struct ServeOptions {
    std::string dir;          // the area, read-only
    std::string banner_path;  // the banner's text; empty: the default
    unsigned columns = 80;
    unsigned lines = 24;
    kovhost::CallerCharset charset = kovhost::CallerCharset::ascii;
    long idle_s = 300;
    long session_s = 3600;
    long wait_s = 60;
    std::string uploads;  // empty: no uploads
    bool publish_uploads = false;
    int64_t max_upload = 0;
    int64_t min_free = 0;
    long keep_partial_days = 7;

    // The line, as the driver takes it.
    std::string line;
    int socket_fd = -1;
    bool telnet = false;
    // Many callers.
    std::string listen;
    unsigned max_callers = 16;

    std::string log_path;
    bool verbose = false;
    bool help = false;
};

// One caller's whole session; returns kovhost's exit code.
int serve_caller(const ServeOptions& options, int in_fd, int out_fd, bool telnet);

namespace kovhost {

// The words after "serve": 0, or -1 with the complaint in error (in the user's language).
[[nodiscard]] int parse_serve_options(int argc, char** argv, ServeOptions& options,
                                      std::string& error);

// A signal noted in stop ends a session after telling the caller.
void serve_stop_on(const volatile std::sig_atomic_t* stop);

// The subcommand: the caller or callers the options name; kovhost's exit code.
[[nodiscard]] int run_serve(const ServeOptions& options);

}  // namespace kovhost
