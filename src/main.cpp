#include <clocale>
#include <memory>

#include "platform/messages.h"
#include "platform/posix_machine.h"
#include "shell/agent.h"
#include "shell/entry.h"

int main(int argc, char** argv, char** envp) {
    // The console charset comes from the locale unless KOVCHARSET names one.
    std::setlocale(LC_CTYPE, "");
    // The messages' language from the locale too (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
    messages_open();
    PosixMachine machine;
    machine.text_edge().configure_from_environment();
    auto agent = std::make_unique<Agent>(machine);
    return exit_code(kov_run(*agent, argc, argv, envp));
}
