// Not built yet: stand-ins that fail, replaced when this part is written.
#include "link/receiver.h"

#include "shell/agent.h"

const char* to_string(RxState s) { (void)s; return nullptr; }
int16_t packet_receive(Agent& a, ReceiveMode mode) { (void)a; (void)mode; return static_cast<int16_t>(-1); }
int16_t await_packet(Agent& a, int16_t first_state) { (void)a; (void)first_state; return static_cast<int16_t>(-1); }
