// kovhost: the host's side of B Plus for real callers, as BBS packages run an external protocol.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "driver.h"
#include "options.h"
#include "platform/charset.h"
#include "platform/messages.h"
#include "serve.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int sig) {
    g_stop = sig;
}

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the wait in poll() ends
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit is a failed write, said so, not the end of the run.
    std::signal(SIGXFSZ, SIG_IGN);
}

void show(const std::string& utf8, std::FILE* to) {
    TextEdge edge;
    edge.configure_from_environment();
    const std::string text = edge.to_console(utf8);
    std::fwrite(text.data(), 1, text.size(), to);
}

}  // namespace

namespace {

int serve_main(int argc, char** argv) {
    ServeOptions options;
    std::string error;
    if (kovhost::parse_serve_options(argc, argv, options, error) != 0) {
        show("kovhost: " + error + "\n" + _("kovhost --help で使い方を表示します") + "\n", stderr);
        return static_cast<int>(kovhost::Cause::usage);
    }
    if (options.help) {
        show(kovhost::usage_text(), stdout);
        return 0;
    }
    catch_signals();
    kovhost::serve_stop_on(&g_stop);
    return kovhost::run_serve(options);
}

}  // namespace

int main(int argc, char** argv) {
    messages_open();
    if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return serve_main(argc, argv);
    kovhost::KovhostOptions options;
    std::string error;
    if (kovhost::parse_options(argc, argv, options, error) != 0) {
        show("kovhost: " + error + "\n" + _("kovhost --help で使い方を表示します") + "\n", stderr);
        return static_cast<int>(kovhost::Cause::usage);
    }
    // Asked for at a prompt, where no line is open: on standard output, as the other tools'.
    if (options.help) {
        show(kovhost::usage_text(), stdout);
        return 0;
    }
    if (options.version) {
        show(std::string("kovhost ") + KOVHOST_VERSION + "\n", stdout);
        return 0;
    }
    catch_signals();
    return kovhost::run(options, &g_stop);
}
