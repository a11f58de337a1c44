// Not built yet: stand-ins that fail, replaced when this part is written.
#include "dialogue/transport_params.h"

#include "shell/agent.h"

int16_t transport_reply(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
int16_t negotiate(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
void show_params(Agent& a, const char* label, const uint8_t* set, int16_t count) { (void)a; (void)label; (void)set; (void)count;  }
