// Not built yet: stand-ins that fail, replaced when this part is written.
#include "link/failure.h"

#include "shell/agent.h"

void send_failure(Agent& a, const char* text) { (void)a; (void)text;  }
