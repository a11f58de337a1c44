// Not built yet: stand-ins that fail, replaced when this part is written.
#include "transfer/fields.h"

#include "shell/agent.h"

void field_begin(Agent& a, uint16_t offset) { (void)a; (void)offset;  }
int16_t field_byte(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
int32_t field_number(Agent& a) { (void)a; return static_cast<int32_t>(-1); }
