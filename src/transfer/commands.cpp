// Not built yet: stand-ins that fail, replaced when this part is written.
#include "transfer/commands.h"

#include "shell/agent.h"

int16_t store_host_name(Agent& a, const uint8_t* text, int32_t length) { (void)a; (void)text; (void)length; return static_cast<int16_t>(-1); }
int16_t t_dispatch(Agent& a, bool in_download, std::FILE* file) { (void)a; (void)in_download; (void)file; return static_cast<int16_t>(-1); }
