// SIGINT, SIGTERM and SIGHUP while kov runs: the first one is only noted in the handler, and the
// agent meets it at its next wait as it would meet the operator's abort key (it tells the host,
// restores the line and exits with 128 + the signal's number). A second one restores every
// guarded terminal and takes the signal's default action at once, for a run that no wait reaches.
// SIGPIPE is ignored: a closed line is seen as EPIPE. The dispositions found come back, and the
// noted signal is forgotten, when the last guard goes.
#pragma once

class SignalGuard {
public:
    SignalGuard();
    ~SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

    // The first signal noted, or 0.
    [[nodiscard]] static int caught();
    // A signal that came in another form (the line's interrupt key): noted as the handler does,
    // and a second one ends the run as a second signal does.
    static void note(int sig);
};
