// Not built yet: stand-ins that fail, replaced when this part is written.
#include "link/check.h"

#include "shell/agent.h"

void check_start(CheckState& c, uint8_t first) { (void)c; (void)first;  }
void check_update(CheckState& c, uint8_t byte) { (void)c; (void)byte;  }
void check_over(CheckState& c, const uint8_t* bytes, uint32_t count) { (void)c; (void)bytes; (void)count;  }
int16_t check_verify(CheckState& c, uint32_t received) { (void)c; (void)received; return static_cast<int16_t>(-1); }
int check_byte_count(CheckMethod method) { (void)method; return static_cast<int>(-1); }
int check_finish(CheckState& c, uint8_t out[4]) { (void)c; (void)out; return static_cast<int>(-1); }
