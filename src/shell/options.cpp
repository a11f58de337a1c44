// Not built yet: stand-ins that fail, replaced when this part is written.
#include "shell/options.h"

#include "shell/agent.h"

int16_t message_level(const Agent& a) { (void)a; return static_cast<int16_t>(-1); }
int16_t parse_env(Agent& a, char** envp) { (void)a; (void)envp; return static_cast<int16_t>(-1); }
int16_t parse_args(Agent& a, int argc, char** argv) { (void)a; (void)argc; (void)argv; return static_cast<int16_t>(-1); }
int16_t parse_options(Agent& a, const char* text) { (void)a; (void)text; return static_cast<int16_t>(-1); }
uint16_t match_number(Agent& a, const char* text) { (void)a; (void)text; return static_cast<uint16_t>(-1); }
int16_t word_compare(const char* a, const char* b) { (void)a; (void)b; return static_cast<int16_t>(-1); }
int16_t take_log_name(Agent& a, const char* at_equals) { (void)a; (void)at_equals; return static_cast<int16_t>(-1); }
int16_t add_file_name(Agent& a, const char* text) { (void)a; (void)text; return static_cast<int16_t>(-1); }
