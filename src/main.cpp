#include "platform/posix_machine.h"
#include "shell/agent.h"
#include "shell/entry.h"

int main(int argc, char** argv, char** envp) {
    PosixMachine machine;
    auto agent = std::make_unique<Agent>(machine);
    return kov_run(*agent, argc, argv, envp) & 0xFF;
}
