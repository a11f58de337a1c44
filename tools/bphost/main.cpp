// bphost: the host side of B Plus, for the end-to-end tests, the demo and users checking a line.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "host.h"
#include "line.h"
#include "net/net_line.h"
#include "options.h"

#ifndef KOV_VERSION
// It has to be a string literal, because main joins it to the text on either side of it at compile
// time.
#define KOV_VERSION "0"
#endif

int main(int argc, char** argv) {
    // --version before the agent's command, as kov and kovterm take it.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        // The loop stops at "--", so a --version among the agent's own arguments is left for the
        // agent.
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("bphost " KOV_VERSION "\n", stdout);
            return 0;
        }
    }
    bphost::HostOptions options;
    std::string error;
    // parse_options fails in two ways: an empty error means the help was asked for, which exits
    // with 0; any other is a usage error.
    if (bphost::parse_options(argc, argv, options, error) != 0) {
        // The help asked for goes to standard output; with a complaint, to standard error.
        if (!error.empty()) std::fprintf(stderr, "bphost: %s\n", error.c_str());
        std::fputs(bphost::usage_text(), error.empty() ? stdout : stderr);
        return error.empty() ? 0 : bphost::EXIT_USAGE;
    }
    // Otherwise a write to a connection the peer has closed would kill the process by signal
    // instead of failing with an error.
    std::signal(SIGPIPE, SIG_IGN);
    bphost::LineConfig config;
    config.refuse_binary = options.refuse_binary;
    config.pace_bps = options.pace_bps;
    config.delay_ms = options.delay_ms;
    config.wire_log = options.wire_log;
    config.agent_keyboard = options.key_after >= 0;
    config.alter = options.alter;
    // Comparing with the identity map means that an --alter such as 65=65 leaves this false.
    config.alters = options.alter != bphost::unaltered_bytes();
    config.flip_rate = options.flip_rate;
    config.seed = options.seed;
    for (const bphost::Action& a : options.actions)
        if (a.kind == bphost::ActionKind::stop_reading) config.small_receive_buffer = true;
    bphost::Line line(config);
    const int64_t deadline_ms = host_now_ms() + options.max_s * 1000;
    int r = 0;
    // parse_options let through exactly one of --listen, --line and an agent command, so an empty
    // line_path here means there is a command to spawn.
    if (!options.listen.empty()) {
        r = line.listen(options.listen, deadline_ms, error);
    } else if (options.line_path.empty()) {
        r = line.spawn(options.command, options.kovline, options.keep_tty, options.agent_output,
                       error);
    } else if (parse_net_line(options.line_path.c_str()).kind != NetKind::none) {
        r = line.connect(options.line_path, error);
    } else {
        r = line.open_device(options.line_path, error);
    }
    if (r != 0) {
        std::fprintf(stderr, "bphost: %s\n", error.c_str());
        return bphost::EXIT_SETUP;
    }
    bphost::Host host(options, line);
    const int code = host.run();
    // This wait has ten seconds of its own, counted from the end of the run, whatever is left of
    // --max-s.
    line.finish(host_now_ms() + 10000);
    return code;
}
