// Not built yet: stand-ins that fail, replaced when this part is written.
#include "link/sender.h"

#include "shell/agent.h"

int16_t slot_transmit(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
void window_reset(Agent& a) { (void)a;  }
void send_ack(Agent& a, int16_t seq) { (void)a; (void)seq;  }
void release_acked(Agent& a, int16_t seq) { (void)a; (void)seq;  }
int16_t window_drain(Agent& a, int16_t limit) { (void)a; (void)limit; return static_cast<int16_t>(-1); }
int16_t packet_send_current(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
int16_t packet_send(Agent& a, uint16_t length) { (void)a; (void)length; return static_cast<int16_t>(-1); }
int16_t send_text(Agent& a, const char* text) { (void)a; (void)text; return static_cast<int16_t>(-1); }
int16_t send_file_info(Agent& a, int16_t resend) { (void)a; (void)resend; return static_cast<int16_t>(-1); }
int16_t resend_pending(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
void keep_packet_bytes(Agent& a, uint16_t length) { (void)a; (void)length;  }
void put_digits(Agent& a, uint32_t n) { (void)a; (void)n;  }
void put_decimal(Agent& a, uint32_t n, char* place) { (void)a; (void)n; (void)place;  }
void put_decimal_sp(Agent& a, uint32_t n, char* place) { (void)a; (void)n; (void)place;  }
