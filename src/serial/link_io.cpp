// Not built yet: stand-ins that fail, replaced when this part is written.
#include "serial/link_io.h"

#include "shell/agent.h"

int16_t dos_seconds(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
void dos_time(Agent& a, uint8_t hms[3]) { (void)a; (void)hms;  }
int16_t dos_key(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
int16_t link_get(Agent& a, int16_t limit_s) { (void)a; (void)limit_s; return static_cast<int16_t>(-1); }
int16_t link_get_std(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
int16_t link_get_decoded(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
void link_put_text(Agent& a, const char* text) { (void)a; (void)text;  }
void link_put_quoted(Agent& a, uint8_t byte) { (void)a; (void)byte;  }
