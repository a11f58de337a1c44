// Not built yet: stand-ins that fail, replaced when this part is written.
#include "shell/entry.h"

#include "shell/agent.h"

int16_t kov_run(Agent& a, int argc, char** argv, char** envp) { (void)a; (void)argc; (void)argv; (void)envp; return static_cast<int16_t>(-1); }
