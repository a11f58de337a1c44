// Not built yet: stand-ins that fail, replaced when this part is written.
#include "dialogue/dialogue.h"

#include "shell/agent.h"

int16_t host_dialogue(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
int16_t link_init(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
void exchange_reset(Agent& a) { (void)a;  }
int16_t terminal_step(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
int16_t after_dle_step(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
int16_t packet_step(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
void identify_reply(Agent& a) { (void)a;  }
void dialogue_end(Agent& a, int16_t result) { (void)a; (void)result;  }
