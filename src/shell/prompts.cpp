// Not built yet: stand-ins that fail, replaced when this part is written.
#include "shell/prompts.h"

#include "shell/agent.h"

int16_t key_wait(Agent& a, int16_t start) { (void)a; (void)start; return static_cast<int16_t>(-1); }
int16_t ask_line(Agent& a, char* buffer, int16_t size) { (void)a; (void)buffer; (void)size; return static_cast<int16_t>(-1); }
int16_t ask_yes_no(Agent& a, const char* question) { (void)a; (void)question; return static_cast<int16_t>(-1); }
void cut_line_end(char* text) { (void)text;  }
