// Not built yet: stand-ins that fail, replaced when this part is written.
#include "serial/rsraw.h"

#include "shell/agent.h"

void rs_open(Agent& a, uint8_t* memory, uint16_t size) { (void)a; (void)memory; (void)size;  }
void rs_close(Agent& a) { (void)a;  }
void rs_isr(void* agent) { (void)agent;  }
void rs_reset_buffer(Agent& a) { (void)a;  }
int16_t rs_rx_count(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
uint8_t rs_get(Agent& a) { (void)a; return static_cast<uint8_t>(-1); }
void rs_put(Agent& a, uint8_t byte) { (void)a; (void)byte;  }
void rs_hold(Agent& a) { (void)a;  }
void rs_release(Agent& a) { (void)a;  }
