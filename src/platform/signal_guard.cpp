/*
 * Shares one set of signal handlers among all guards. The first guard saves the old dispositions
 * and installs its own, and the last puts them back. In between, caught_signal links the handler,
 * note() and caught(): the first signal fills it, and one that finds it filled ends the process.
 */
#include "platform/signal_guard.h"

#include <signal.h>

#include <array>

#include "platform/termios_guard.h"

namespace {

constexpr std::array<int, 3> RUN_SIGNALS = {SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, 3> previous_actions{};
struct sigaction previous_sigpipe {};
int guard_users = 0;
volatile sig_atomic_t caught_signal = 0;

// Async-signal-safe: it runs in the handler.
void end_at_once(int sig) {
    // The terminals come first, as the default action leaves no later chance.
    restore_guarded_terminals();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(sig, &dfl, nullptr);
    (void)raise(sig);  // delivered when the handler returns: the signal is blocked until then
}

extern "C" void on_run_signal(int sig) {
    if (caught_signal == 0) {
        caught_signal = sig;
        return;
    }
    end_at_once(sig);
}

}  // namespace

SignalGuard::SignalGuard() {
    // A second guard installing again would save our own handler as the previous action, and the
    // original would be lost.
    if (guard_users++ > 0) return;
    caught_signal = 0;
    struct sigaction act {};
    act.sa_handler = on_run_signal;
    sigemptyset(&act.sa_mask);
    // Each one blocks the others while the handler runs, so two at once are one after the other.
    for (const int sig : RUN_SIGNALS) (void)sigaddset(&act.sa_mask, sig);
    for (size_t i = 0; i < RUN_SIGNALS.size(); ++i) {
        (void)sigaction(RUN_SIGNALS[i], &act, &previous_actions[i]);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, &previous_sigpipe);
}

SignalGuard::~SignalGuard() {
    if (--guard_users > 0) return;
    for (size_t i = 0; i < RUN_SIGNALS.size(); ++i) {
        (void)sigaction(RUN_SIGNALS[i], &previous_actions[i], nullptr);
    }
    (void)sigaction(SIGPIPE, &previous_sigpipe, nullptr);
    caught_signal = 0;
}

int SignalGuard::caught() {
    return caught_signal;
}

void SignalGuard::note(int sig) {
    sigset_t block{};
    sigset_t old{};
    sigemptyset(&block);
    // Blocked so that a real signal cannot run the handler between its test of caught_signal and
    // the store. If this is the second signal, the one raised is delivered when the old mask
    // returns.
    for (const int s : RUN_SIGNALS) (void)sigaddset(&block, s);
    (void)sigprocmask(SIG_BLOCK, &block, &old);
    on_run_signal(sig);
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
}
