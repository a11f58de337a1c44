// Not built yet: stand-ins that fail, replaced when this part is written.
#include "transfer/names.h"

#include "shell/agent.h"

int16_t build_local_path(Agent& a, const char* name, NameOrigin origin) { (void)a; (void)name; (void)origin; return static_cast<int16_t>(-1); }
int16_t collision_check(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
std::FILE* open_local(Agent& a, const char* mode) { (void)a; (void)mode; return nullptr; }
std::FILE* open_temp_file(Agent& a) { (void)a; return nullptr; }
int16_t ask_replace_same_name(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
void offer_delete_partial(Agent& a) { (void)a;  }
void say_cannot_open(Agent& a) { (void)a;  }
int16_t ask_file_name(Agent& a, char* buffer) { (void)a; (void)buffer; return static_cast<int16_t>(-1); }
